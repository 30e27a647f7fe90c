// testing/require_tools.cpp
#include "testing/require_tools.h"

#include <cstdlib>

#include "base/process.h"

namespace kavro::testing {
namespace fs = std::filesystem;

bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::optional<fs::path> find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  Result<fs::path> found =
      find_in_search_path(name, path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  if (!found.ok()) return std::nullopt;
  return *found;
}

std::optional<std::string> first_missing_program(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (!find_program(name)) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace kavro::testing
