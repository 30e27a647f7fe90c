// shell/app_info.cpp
#include "shell/app_info.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/app_paths.h"
#include "manifest/app_config.h"
#include "manifest/semver.h"

namespace kavro::shell {
namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::optional<std::string> accept_build_number(std::string_view candidate) {
  while (!candidate.empty() && is_space(candidate.front())) candidate.remove_prefix(1);
  while (!candidate.empty() && is_space(candidate.back())) candidate.remove_suffix(1);
  if (candidate.empty() || candidate.size() > 16) return std::nullopt;
  for (char c : candidate) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(candidate);
}

std::optional<std::string> build_number_from_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  if (!in.good() && !in.eof()) return std::nullopt;
  if (!valid_utf8(content)) return std::nullopt;
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("build=", 0) == 0) return accept_build_number(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

std::optional<std::string> bundle_build_number() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return build_number_from_file(private_files_dir(exe) / kBuildInfoFileName);
}

SandboxProbe process_sandbox_probe() {
  return {
      .has_env = [](const char* name) { return std::getenv(name) != nullptr; },
      .file_exists = [](const char* path) { return ::access(path, F_OK) == 0; },
  };
}

bool running_sandboxed(const SandboxProbe& probe) {
  // The App Sandbox's variable alone is never set on Linux: a program
  // running in a Flatpak or Snap sandbox would read as unsandboxed, a
  // plainly wrong answer. Those sandboxes are told by their own marks.
  return probe.file_exists("/.flatpak-info") || probe.has_env("SNAP") ||
         probe.has_env("APP_SANDBOX_CONTAINER_ID");
}

Json app_info(const std::optional<std::string>& build, bool sandboxed, const std::string& version) {
  Json info = Json::object();  // members kept in ascending key order
  info["build"] = build ? Json(*build) : Json(nullptr);
  info["platform"] = "linux";
  info["sandboxed"] = sandboxed;
  info["version"] = version;
  return info;
}

Result<Json> get_app_info(framework::App&) {
  Result<manifest::SemVer> version = manifest::parse_semver(manifest::kVersion);
  const std::string text = version.ok() ? manifest::format_semver(*version) : manifest::kVersion;
  return app_info(bundle_build_number(), running_sandboxed(process_sandbox_probe()), text);
}

}  // namespace kavro::shell
