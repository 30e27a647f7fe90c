// card/transcribe_source.h
// Turns a downloaded card file "{name}-{sn}.opus" in the card's content folder
// into "{name}-{sn}.wav" beside it (16 kHz mono), replacing an older WAV, and
// answers the WAV's path as text. Needs no connected card. Blocking file work:
// call it from the blocking pool. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/app_paths.h"
#include "base/status.h"

namespace kavro::card {

// Failures: "invalid file name: {name}", the content folder's error,
// "read opus: {cause}", "decoder init: {cause}", "write wav: {cause}".
Result<std::string> transcribe_source(const AppPaths& app, const std::string& name, int64_t sn,
                                      int64_t frame_bytes);

}  // namespace kavro::card
