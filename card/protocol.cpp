// card/protocol.cpp
#include "card/protocol.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/path_text.h"

namespace kavro::card {
namespace {

// parse_control_response reads only this many leading bytes. A longer notification is cut to this
// length, not refused.
constexpr size_t kMaxControlFrame = 2048;

// Returns a view of b from `from` for up to `len` bytes, clipped to the buffer. A start at or past
// the end gives an empty view, so offsets taken from received bytes cannot read outside b.
std::string_view view(const Bytes &b, size_t from = 0, size_t len = std::string_view::npos) {
  if (from >= b.size()) return {};
  return std::string_view(reinterpret_cast<const char *>(b.data()) + from,
                          std::min(len, b.size() - from));
}

// Joins the fields with '#' and wraps them with control_frame. For example, {"record","1","2","1"}
// becomes "*APP#record#1#2#1#".
Bytes frame_of(std::initializer_list<std::string> fields) {
  std::string body;
  bool first = true;
  for (const std::string &f : fields) {
    if (!first) body += '#';
    body += f;
    first = false;
  }
  return control_frame(body);
}

// Unsigned decimal with one optional leading "+", at most `max`.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks for overflow before multiplying: value*10+digit stays within max exactly when value
    // <= (max-digit)/10 under integer division. For example, with max 255 and digit 6, (255-6)/10
    // = 24, so 24 is accepted (246) and 25 is refused (256).
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A frame shorter than the prefix never matches, which keeps memcmp inside the frame.
bool starts_with(const Bytes &frame, std::string_view prefix) {
  return frame.size() >= prefix.size() &&
         std::memcmp(frame.data(), prefix.data(), prefix.size()) == 0;
}

bool is_login_answer(const Bytes &frame) {
  return starts_with(frame, "*DEV#sdkkey#") || starts_with(frame, "*DEV#appkey#");
}

bool is_stream_header(const Bytes &frame) { return starts_with(frame, "*DEV#stream#"); }

Bytes control_frame(std::string_view body) {
  std::string text = "*APP#";
  text.append(body);
  text.push_back('#');
  return to_bytes(text);
}

// Up to version 20, the code goes as text of any length followed by '#'. From version 21, it is
// cut or zero-padded to exactly 16 raw bytes with no closing '#', so the frame is always 12 + 16 =
// 28 bytes.
Bytes auth_frame(uint8_t protocol_version, std::string_view code) {
  if (protocol_version <= 20) return frame_of({"sdkkey", std::string(code)});
  Bytes out = to_bytes("*APP#appkey#");
  Bytes key(16, 0);
  std::copy_n(code.begin(), std::min<size_t>(16, code.size()), key.begin());
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

Bytes record_frame(int op, int mode, int third) {
  return frame_of({"record", std::to_string(op), std::to_string(mode), std::to_string(third)});
}

Bytes list_page_frame(int64_t page) { return frame_of({"listreq", std::to_string(page), "1"}); }

Bytes delete_file_frame(int64_t sn, std::string_view name) {
  return frame_of({"delfile", std::to_string(sn), std::string(name)});
}

// After the command word come: 1 for request, the serial, 0, the auto-delete flag, and 0. The
// cancel frame below differs only in the leading 0 and in always sending 0 for auto-delete.
Bytes ble_file_request_frame(bool filect, int64_t sn, bool auto_delete) {
  return frame_of(
      {filect ? "filect" : "opusfile", "1", std::to_string(sn), "0", auto_delete ? "1" : "0", "0"});
}

Bytes ble_file_cancel_frame(bool filect, int64_t sn) {
  return frame_of({filect ? "filect" : "opusfile", "0", std::to_string(sn), "0", "0", "0"});
}

std::optional<int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A negative magnitude may reach 2^63 so that INT64_MIN parses; a positive one stops at
  // INT64_MAX.
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A '+' left after the sign ("-+1", "++1") is refused here, because parse_unsigned would
  // otherwise skip one more '+'.
  std::optional<uint64_t> magnitude =
      text.empty() || text.front() == '+' ? std::nullopt : parse_unsigned(text, limit);
  if (!magnitude) return std::nullopt;
  // 0 - magnitude wraps in uint64, and the cast gives the negative value. For a magnitude of 2^63
  // this yields INT64_MIN with no signed arithmetic.
  if (negative) return static_cast<int64_t>(0 - *magnitude);
  return static_cast<int64_t>(*magnitude);
}

std::optional<int64_t> ControlResponse::number(size_t i) const {
  if (i >= fields.size()) return std::nullopt;
  return parse_i64(fields[i]);
}

std::optional<std::string> ControlResponse::text(size_t i) const {
  if (i >= fields.size()) return std::nullopt;
  return fields[i];
}

std::optional<ControlResponse> parse_control_response(const Bytes &frame) {
  // Frames of four bytes or fewer, or frames not starting "*DEV#", give nothing.
  if (frame.size() <= 4 || !starts_with(frame, "*DEV#")) return std::nullopt;
  const std::string text = utf8_lossy(view(frame, 0, kMaxControlFrame));
  ControlResponse out;
  size_t start = 0;
  // The `<=` keeps the piece after the last '#', so a frame without a closing '#' still yields its
  // final field. Empty pieces are dropped, so "*DEV#battery#80##75#" gives four fields, with 75 at
  // index 3.
  while (start <= text.size()) {
    size_t end = text.find('#', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // The frame needs at least "*DEV" and a key. "*DEV#" alone splits into one field and is refused.
  if (out.fields.size() < 2) return std::nullopt;
  out.key = out.fields[1];
  return out;
}

std::optional<StreamInfo> parse_stream_code(const std::optional<std::string> &code_field,
                                            std::optional<int64_t> channels_field) {
  if (!code_field) return std::nullopt;
  std::optional<uint64_t> code = parse_unsigned(*code_field, std::numeric_limits<uint32_t>::max());
  if (!code) return std::nullopt;
  StreamInfo info;
  // Codes 0 to 2 are the short form: an index into kRates, with frame 80. It is two channels when
  // the channels field is absent or equals 1, and one channel for any other value; for example,
  // code 2 with channels 0 gives 24000 Hz mono.
  if (*code <= 2) {
    static constexpr uint32_t kRates[] = {8000, 16000, 24000};
    info.sample_rate_hz = kRates[*code];
    info.frame_size = 80;
    info.channels = !channels_field || *channels_field == 1 ? 2 : 1;
    return info;
  }
  // Larger codes pack fields: bits 26-31 hold the rate in kHz, bits 23-25 a channel code, and bits
  // 16-22 the frame size. For example, (24<<26)|(2<<23)|(60<<16) gives 24000 Hz, two channels,
  // frame 60. A rate of 0 becomes 16000, a channel code of 0 or 1 gives mono, and a frame below 20
  // becomes 80.
  const uint32_t bits = static_cast<uint32_t>(*code);
  const uint32_t rate_khz = (bits >> 26) & 0x3f;
  const uint32_t channel_code = (bits >> 23) & 0x7;
  const uint32_t frame = (bits >> 16) & 0x7f;
  info.sample_rate_hz = rate_khz == 0 ? 16000 : rate_khz * 1000;
  info.channels = channel_code <= 1 ? 1 : 2;
  info.frame_size = frame < 20 ? 80 : frame;
  return info;
}

std::optional<RecordStateUpdate> parse_record_response(const ControlResponse &r) {
  const std::optional<int64_t> status = r.number(2);
  // Status 0 to 3 maps to text, and 1 and 3 both read as "recording". Anything else, or a missing
  // field, refuses the whole answer.
  if (!status || *status < 0 || *status > 3) return std::nullopt;
  static constexpr const char *kStatus[] = {"idle", "recording", "paused", "recording"};
  RecordStateUpdate out;
  out.status = kStatus[*status];
  const std::optional<int64_t> mode = r.number(3);
  // An absent mode field means meeting. A present field outside 0 to 2 leaves mode empty.
  if (!mode) {
    out.mode = RecordMode::kMeeting;
  } else if (*mode >= 0 && *mode <= 2) {
    out.mode = static_cast<RecordMode>(*mode);
  }
  out.stream = parse_stream_code(r.text(4), r.number(5));
  // A negative or unparsable duration is left out rather than failing the answer.
  if (std::optional<int64_t> d = r.number(6); d && *d >= 0) out.duration_ms = *d;
  out.file_sn = r.number(7);
  out.file_name = r.text(8);
  return out;
}

Status parse_delete_response(const ControlResponse &r) {
  const std::optional<int64_t> status = r.number(2);
  if (!status) return Error("delete response missing status");
  if (*status != 0) return Error("device rejected delete (status " + std::to_string(*status) + ")");
  return Status::Ok();
}

// Looks for the "NvEasy" marker anywhere in the payload. From the marker at m, bytes m+7..m+10 are
// the big-endian feature bits and m+11 is the protocol version. The byte at m+6 is not read.
std::optional<AdvertisementFacts> parse_advertisement(const Bytes &p) {
  if (p.size() < 6) return std::nullopt;
  const std::string_view all = view(p);
  const size_t m = all.find("NvEasy");
  if (m == std::string_view::npos) return std::nullopt;
  if (p.size() < m + 12) return std::nullopt;
  AdvertisementFacts facts;
  facts.protocol_version = p[m + 11];
  facts.feature_bits = (uint32_t{p[m + 7]} << 24) | (uint32_t{p[m + 8]} << 16) |
                       (uint32_t{p[m + 9]} << 8) | uint32_t{p[m + 10]};
  // Version 21 and later also require the tag "NV" at m+14, and take the two bytes at m+12 as the
  // SKU.
  if (facts.protocol_version >= 21) {
    if (p.size() < m + 16 || view(p, m + 14, 2) != "NV") return std::nullopt;
  }
  // The device code is always the first three payload bytes; when the marker starts at 0, it is
  // "NvE". Any byte outside printable ASCII refuses the advertisement, including the replacement
  // bytes utf8_lossy produces for invalid input.
  facts.device_code = utf8_lossy(view(p, 0, 3));
  for (unsigned char c : facts.device_code) {
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  }
  if (facts.protocol_version >= 21) facts.sku = utf8_lossy(view(p, m + 12, 2));
  return facts;
}

std::optional<DiscoveredDevice> properties_to_device(const std::string &id,
                                                     const AdvertisedProperties &properties) {
  if (properties.manufacturer_data.empty()) return std::nullopt;
  // Only the entry with the lowest company id is tried, in map order. A non-card entry there makes
  // the whole peripheral not a card.
  std::optional<AdvertisementFacts> facts =
      parse_advertisement(properties.manufacturer_data.begin()->second);
  if (!facts) return std::nullopt;
  DiscoveredDevice d;
  d.id = id;
  d.name = properties.local_name.value_or(facts->device_code);
  d.rssi = properties.rssi;
  d.device_code = facts->device_code;
  d.protocol_version = facts->protocol_version;
  d.sku = facts->sku;
  // Feature bit 31 means storage and bit 29 means meeting recording; for example, 0xA0000000 sets
  // both.
  d.has_storage = (facts->feature_bits >> 31) & 1;
  d.has_meeting_recording = (facts->feature_bits >> 29) & 1;
  return d;
}

std::optional<Bytes> StreamReassembler::feed(const Bytes &piece) {
  // A header piece always restarts assembly and drops any partial chunk. The four '#' are searched
  // for in the first 64 bytes only. In "*DEV#stream#6#3#ab", the total "6" lies between the second
  // and third '#', and the frame size "3" between the third and fourth.
  if (piece.size() > 11 && is_stream_header(piece)) {
    size_t hashes[4];
    int found = 0;
    for (size_t i = 0; i < std::min<size_t>(64, piece.size()) && found < 4; ++i) {
      if (piece[i] == '#') hashes[found++] = i;
    }
    std::optional<uint64_t> total, frame;
    if (found == 4) {
      total = parse_unsigned(view(piece, hashes[1] + 1, hashes[2] - hashes[1] - 1), UINT32_MAX);
      frame = parse_unsigned(view(piece, hashes[2] + 1, hashes[3] - hashes[2] - 1), UINT32_MAX);
    }
    // The total must be 1..kMaxChunk and a multiple of the frame size. Otherwise the reassembler
    // closes, and continuations are dropped until the next valid header.
    if (!total || !frame || *total < 1 || *total > kMaxChunk || *frame < 1 ||
        *total % *frame != 0) {
      reset();
      return std::nullopt;
    }
    buffer_.assign(piece.begin() + static_cast<std::ptrdiff_t>(hashes[3] + 1), piece.end());
    expected_ = static_cast<uint32_t>(*total);
    frame_size_ = static_cast<uint32_t>(*frame);
    // A header whose payload already reaches the total is returned at once, with nothing left
    // open.
    if (buffer_.size() >= expected_) {
      Bytes done = std::move(buffer_);
      reset();
      return done;
    }
    return std::nullopt;
  }
  // A continuation with no open chunk is ignored.
  if (expected_ == 0) return std::nullopt;
  // A piece that would pass the total drops the whole chunk. For example, after a total of 4, a
  // 5-byte piece resets the reassembler.
  if (buffer_.size() + piece.size() > expected_) {
    reset();
    return std::nullopt;
  }
  buffer_.insert(buffer_.end(), piece.begin(), piece.end());
  if (buffer_.size() == expected_) {
    Bytes done = std::move(buffer_);
    reset();
    return done;
  }
  return std::nullopt;
}

}  // namespace kavro::card
