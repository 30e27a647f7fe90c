// audio/wav_test_bytes.h
// Byte builders for WAV fixtures in the audio tests: little-endian fields,
// chunks and whole RIFF files, written out by hand so that the tests do not
// lean on the code they check. Test-only; header-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::audio_contract::wav::test_bytes {

inline std::string le16(std::uint16_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}

inline std::string le32(std::uint32_t v) {
  return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16));
}

inline std::uint32_t u32_at(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

inline std::uint16_t u16_at(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

// A chunk: id, size field (the body's length unless given), body, and a pad
// byte after a body of odd length.
inline std::string chunk(std::string_view id, const std::string& body,
                         std::optional<std::uint32_t> size = std::nullopt) {
  std::string out(id);
  out += le32(size.value_or(static_cast<std::uint32_t>(body.size())));
  out += body;
  if (body.size() % 2 == 1) out += '\0';
  return out;
}

// The 16-byte body of a plain "fmt " chunk.
inline std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                            std::uint16_t bits) {
  return le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
         le16(static_cast<std::uint16_t>(channels * bits / 8)) + le16(bits);
}

// The 40-byte body of an extensible "fmt " chunk whose sub-format GUID starts
// with `sub_format`.
inline std::string extensible_fmt_body(std::uint16_t channels, std::uint32_t rate,
                                       std::uint16_t bits, std::uint8_t sub_format) {
  std::string body = fmt_body(65534, channels, rate, bits);
  body += le16(22) + le16(bits) + le32(channels == 2 ? 3 : 4);
  // The rest of the GUID ...-0000-0010-8000-00aa00389b71 after the tag.
  const std::string guid_tail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  body += le16(sub_format) + guid_tail;
  return body;
}

// "RIFF", the RIFF size (the real one unless given), "WAVE", then `chunks`.
inline std::string riff(const std::string& chunks,
                        std::optional<std::uint32_t> riff_size = std::nullopt) {
  return "RIFF" + le32(riff_size.value_or(static_cast<std::uint32_t>(chunks.size() + 4))) + "WAVE" +
         chunks;
}

// A canonical 44-byte-header file of integer PCM holding `samples` bytes; the
// data size field says `declared` when given.
inline std::string pcm_file(std::uint16_t channels, std::uint32_t rate, const std::string& samples,
                            std::optional<std::uint32_t> declared = std::nullopt) {
  const std::uint32_t data = declared.value_or(static_cast<std::uint32_t>(samples.size()));
  return "RIFF" + le32(data + 36) + "WAVE" + chunk("fmt ", fmt_body(1, channels, rate, 16)) +
         "data" + le32(data) + samples;
}

// `n` bytes of a recognisable non-zero pattern, standing in for samples.
inline std::string sample_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(1 + i % 251);
  return out;
}

}  // namespace kavro::audio_contract::wav::test_bytes
