// manifest/semver.h
// Semantic versions as the program reports them: "1.1.13", "2.0.0-beta.1",
// "1.0.0-rc.1+build.5". Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kavro::manifest {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // without the "-"; empty when none
  std::string build;  // without the "+"; empty when none
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Strict semantic-version 2.0 text: three numbers without leading zeros, an
// optional pre-release and an optional build-metadata part.
Result<SemVer> parse_semver(std::string_view text);

// "major.minor.patch", then "-pre" and "+build" when present.
std::string format_semver(const SemVer& version);

}  // namespace kavro::manifest
