// testing/require_tools.cpp
#include "testing/require_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kavro::testing {
namespace fs = std::filesystem;

bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::optional<fs::path> find_program(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (folder.empty() || folder.front() != '/') continue;
    fs::path candidate = fs::path(folder) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> first_missing_program(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (!find_program(name)) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace kavro::testing
