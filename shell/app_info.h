// shell/app_info.h
// The command `get_app_info`: which build of kavro-desk runs and in what
// setting, as {"build", "platform", "sandboxed", "version"} in ascending key
// order. Computed fresh on every call; no state, safe from any thread.
//
// The build number comes from the file "build-info" beside the executable,
// whose line "build=<number>" the build writes; a missing or unacceptable
// number answers null.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/status.h"
#include "framework/app.h"

namespace kavro::shell {

// Name of the build-info file beside the executable.
inline constexpr char kBuildInfoFileName[] = "build-info";

// The candidate with surrounding white space removed, when it is 1 to 16
// bytes of ASCII letters, digits, "." and "-"; nothing otherwise.
std::optional<std::string> accept_build_number(std::string_view candidate);

// The accepted number of the first "build=" line of `file`; nothing when the
// file is unreadable, not UTF-8 text, has no such line or the value is not
// acceptable.
std::optional<std::string> build_number_from_file(const std::filesystem::path& file);

// build_number_from_file() of the build-info file beside the running
// executable.
std::optional<std::string> bundle_build_number();

// What tells that the program runs in a sandbox: an environment variable's
// presence (whatever its value, an empty one too) and a file's existence.
struct SandboxProbe {
  std::function<bool(const char* name)> has_env;
  std::function<bool(const char* path)> file_exists;
};

// The probe of this process: its environment and its file system.
SandboxProbe process_sandbox_probe();

// True inside a Flatpak sandbox ("/.flatpak-info"), a Snap ("SNAP") or
// macOS's App Sandbox ("APP_SANDBOX_CONTAINER_ID").
bool running_sandboxed(const SandboxProbe& probe);

// The answer object from its parts.
Json app_info(const std::optional<std::string>& build, bool sandboxed, const std::string& version);

// Command body: never fails.
Result<Json> get_app_info(framework::App& app);

}  // namespace kavro::shell
