// shell/diagnostics.h
// The diagnostics report: a folder `reports/report-<seconds>` in the
// application-data folder with the page's Markdown text as "report.md",
// copies of the staged screenshots the page names, and, when asked, copies of
// the log files with the user's home folder masked as "~". Nothing is sent
// anywhere. Two reports in the same second each get a folder of their own
// ("report-<seconds>-2", "-3", ...), so neither overwrites the other.
//
//   ReportRequest request{markdown, {"3f2a....png"}, true};
//   KAVRO_ASSIGN_OR_RETURN(OrderedJson answer,
//                          diagnostics_prepare_report(paths, clock, home_folder_text(), request));
//   // {"dir": ".../reports/report-1741338303"}
//
// Threading: blocking file work, any thread, no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::shell {

struct ReportRequest {
  std::string markdown;
  std::vector<std::string> attachments;  // staged images: paths or bare names
  bool include_logs = false;
};

// A name an attachment may have: 1 to 128 bytes of ASCII letters, digits,
// ".", "_" and "-", and not one of the report's own entries ("report.md",
// "logs").
bool is_accepted_attachment_name(std::string_view name);

// The final component of a path given as text: nothing for "", "/", "." or a
// path that ends in "..".
std::optional<std::string> final_component(std::string_view path);

// Every occurrence of `home` (without trailing slashes) replaced by "~"; the
// text unchanged when `home` is absent, empty or the root folder.
std::string mask_home(std::string_view text, const std::optional<std::string>& home);

// The user's home folder ($HOME, else the password database) as text;
// nothing when unknown or not valid UTF-8.
std::optional<std::string> home_folder_text();

// `diagnostics_prepare_report`: answers {"dir": <report folder>}. Failures:
// the application-data folder's own error text; "create report dir: ";
// "write report.md: "; the staging folder's own error text; with logs,
// "resolve log dir: " and "create logs dir: ". An attachment that cannot go
// with the report is refused before anything is written, as "attachment
// <entry>: <why>": a name that is not accepted, a path outside the staging
// folder, no staged file of that name, not a regular file (links included),
// or unreadable.
Result<OrderedJson> diagnostics_prepare_report(const AppPaths& paths, const Clock& clock,
                                               const std::optional<std::string>& home,
                                               const ReportRequest& request);

}  // namespace kavro::shell
