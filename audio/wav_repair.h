// audio/wav_repair.h
// Repairs, in place, the two broken headers an interrupted capture can leave on
// a WAV track: a header of 44 zero bytes and sizes that no longer match the
// file's length. Only the first 44 bytes are ever written; no file is created,
// truncated, renamed or removed. Plain blocking I/O on the calling thread.
//
//   if (auto rebuilt = wav::rebuild_zeroed_header(path, expected); rebuilt.ok() && !*rebuilt)
//     wav::repair_if_stale(path);
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "audio/wav_inspect.h"
#include "base/status.h"

namespace kavro::audio_contract::wav {

inline constexpr std::size_t kHeaderSize = 44;

// The canonical 44-byte header for `format` with `data_size` sample bytes; the
// size fields saturate at 4294967295.
std::array<unsigned char, kHeaderSize> canonical_header(const WavFormat& format,
                                                        std::uint64_t data_size);

// Writes the canonical header for `format`, sized from the file's length, over
// the first 44 bytes of the existing file and flushes it to stable storage.
Status repair_header(const std::filesystem::path& path, const WavFormat& format);

// Rewrites the sizes of an integer PCM file whose data starts at byte 44 and
// whose declared data size does not match its length. True when it wrote.
Result<bool> repair_if_stale(const std::filesystem::path& path);

// Writes a header from `expected` over a header of 44 zero bytes. True when it
// wrote; false when the file is shorter than 44 bytes or its header is not all
// zero.
Result<bool> rebuild_zeroed_header(const std::filesystem::path& path, const WavFormat& expected);

}  // namespace kavro::audio_contract::wav
