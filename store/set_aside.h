// store/set_aside.h
// Damaged files set aside: a store or settings file that the program cannot
// have written (it does not read, or holds what none of its writers write) is
// renamed to "<file name>.corrupt-<local %Y%m%d-%H%M%S>" in its own folder
// ("-2", "-3", ... added for further copies within that second), where
// nothing reads it again and nothing of it is lost. The copies can be
// found again: a settings command names the one its defaults come from.
// Each set-aside is also counted in a record of the program's own beside the
// file (".<file name>.set-asides"), which outlives the copies when the user
// removes them. The syncs of this version decide nothing by it (a deletion
// is the user's act on record, store/deletion_acts.h); they keep passing the
// count on in their own files for earlier versions, which compare it.
// Free functions, safe from any thread; no state.
//
//   Result<fs::path> copy = store::set_aside(file, clock);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::store {

// The member of a settings command's answer that names the damaged settings
// file the defaults in force were reset from ("<file>.corrupt-<stamp>").
inline constexpr char kDamagedCopyMember[] = "damagedCopy";

// Renames `file` to its set-aside name (the word "store" stands for a path
// without a file name), the first of the stamp, stamp-2, stamp-3, ... that
// is free; nothing is ever replaced. The set-aside is counted first (see
// set_aside_count), and no copy is made when it cannot be. Answers the
// copy's path, or the system's failure (the file then stays where it is).
Result<std::filesystem::path> set_aside(const std::filesystem::path& file, const Clock& clock);

// How often `file` was set aside, by the record beside it: one line per
// set-aside (its local stamp), only ever added to; 0 when there is no
// record. Fails, with the system's text, when the record cannot be read.
// A count may run ahead of the copies made (a crash, or a rename that
// failed, after the count), never behind them.
Result<std::uint64_t> set_aside_count(const std::filesystem::path& file);

// The names of the set-aside copies of `file` in its folder; none when the
// folder cannot be read.
std::set<std::string> set_aside_copies(const std::filesystem::path& file);

// The newest set-aside copy of a settings file (by stamp, then by its
// number within the second) while the file itself is missing: the settings
// in force are then the defaults because the file was set aside, and stay so
// until they are saved again. None otherwise.
std::optional<std::filesystem::path> defaults_since_set_aside(const std::filesystem::path& file);

// The member of a settings command's answer that says the settings file
// does not read and could not be set aside (its folder is read-only, say):
// {"path": the file, "reason": why it does not read, "copyError": why no
// copy could be made}. The defaults are in force while it stays so.
inline constexpr char kUnreadableMember[] = "unreadable";

// A damaged settings file that stays where it is: no copy could be made.
struct UnreadableSettings {
  std::filesystem::path file;
  std::string reason;      // why it does not read
  std::string copy_error;  // why the set-aside failed
};
// The kUnreadableMember value: {"copyError", "path", "reason"}.
Json to_json(const UnreadableSettings& unreadable);

// A settings file (`what` names it for the log, e.g. "WebDAV settings") that
// does not read: set aside and logged with the reason and the copy's path.
// The caller goes on with the defaults. When the copy cannot be made the file
// stays, and the answer says so for the settings command to pass on (before,
// only the log told that the settings in force were the defaults).
std::optional<UnreadableSettings> set_aside_settings(const std::filesystem::path& file,
                                                     const std::string& what,
                                                     const std::string& reason, const Clock& clock);

}  // namespace kavro::store
