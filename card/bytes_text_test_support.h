// The bytes of a card packet or file as a string, for comparing in tests.
#pragma once

#include <string>

#include "card/protocol.h"

namespace kavro::card::test {

inline std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace kavro::card::test
