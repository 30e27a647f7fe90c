// feishu/frame_codec.cpp
// Protobuf wire format for PbbFrame, and the bounded fragment cache.
// Pure functions plus a single-owner cache; no locks.
#include "feishu/frame_codec.h"

#include <algorithm>
#include <limits>

namespace kavro::feishu {
namespace {

// Encodes and decodes PbbFrame in the protobuf wire format by hand, and reassembles fragmented
// payloads in a size-bounded cache. ProtobufReader moves a position over a borrowed byte view.
// decode_frame and decode_header loop: they read a tag varint, dispatch on the field number and
// hand unknown fields to skip_field, so any read error returns straight up and rejects the whole
// frame. encode_frame writes one-byte tags followed by varints or length-delimited bodies, and
// nests each header as its own embedded message. FragmentCache keeps a slot vector per message id
// plus a running byte total, and every removal goes through erase so the total stays in step.
constexpr char kTruncatedVarint[] = "truncated protobuf varint";
constexpr char kVarintTooLong[] = "protobuf varint too long";
constexpr char kTruncatedField[] = "truncated protobuf field";

// Lowercases only A to Z, so bytes outside ASCII must match exactly; strings of different lengths
// never match.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// Low seven bits first, with the high bit set on every byte but the last; for example 300 is
// written as 0xAC 0x02.
void write_varint(std::string &out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A repeated field 1 or 2 overwrites the earlier one, and an absent field yields an empty string;
// the views point into `bytes` until utf8_lossy copies them.
Result<std::pair<std::string, std::string>> decode_header(std::string_view bytes) {
  ProtobufReader reader(bytes);
  std::string_view key, value;
  while (!reader.at_end()) {
    KAVRO_ASSIGN_OR_RETURN(uint64_t tag, reader.read_varint());
    // The low three bits are the wire type, which the key and value fields ignore.
    uint64_t field = tag >> 3;
    if (field == 1 || field == 2) {  // read as text whatever the wire type says
      KAVRO_ASSIGN_OR_RETURN(std::string_view text, reader.read_length_delimited());
      (field == 1 ? key : value) = text;
    } else {
      KAVRO_RETURN_IF_ERROR(skip_field(reader, tag));
    }
  }
  return std::make_pair(utf8_lossy(key), utf8_lossy(value));
}

}  // namespace

// Scans in insertion order, so with duplicate keys the earliest wins; the returned view points
// into this frame's strings and goes stale once `headers` changes.
std::optional<std::string_view> PbbFrame::header(std::string_view key) const {
  for (const auto &[k, v] : headers) {
    if (ascii_iequal(k, key)) return std::string_view(v);
  }
  return std::nullopt;
}

// Adds seven bits per byte for at most ten bytes; pos_ advances past every byte consumed, even
// when an error follows.
Result<uint64_t> ProtobufReader::read_varint() {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= bytes_.size()) return InvalidArgument(kTruncatedVarint);
    auto byte = static_cast<uint8_t>(bytes_[pos_++]);
    // Nine bytes already supply bits 0 to 62, so the tenth byte can only add bit 63; a
    // continuation bit there is an error, while its other bits are silently dropped.
    if (i == 9) {
      if (byte & 0x80) return InvalidArgument(kVarintTooLong);
      value |= static_cast<uint64_t>(byte & 1) << 63;
      return value;
    }
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if (!(byte & 0x80)) return value;
  }
  return value;  // not reached
}

Result<std::string_view> ProtobufReader::read_bytes(uint64_t n) {
  // Compares against the remaining count instead of computing pos_ + n, so a huge n cannot
  // overflow; pos_ never passes the end, so the subtraction cannot wrap.
  if (n > bytes_.size() - pos_) return InvalidArgument(kTruncatedField);
  std::string_view out = bytes_.substr(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return out;
}

Result<std::string_view> ProtobufReader::read_length_delimited() {
  // The length is a full 64-bit varint; read_bytes rejects any length beyond what remains.
  KAVRO_ASSIGN_OR_RETURN(uint64_t n, read_varint());
  return read_bytes(n);
}

// Only wire types 0, 1, 2 and 5 can be skipped; the error text carries the wire type number.
Status skip_field(ProtobufReader &reader, uint64_t tag) {
  switch (tag & 7) {
    case 0:
      return reader.read_varint().status();
    case 1:
      return reader.read_bytes(8).status();
    case 5:
      return reader.read_bytes(4).status();
    case 2:
      return reader.read_length_delimited().status();
    default:
      return InvalidArgument("unsupported protobuf wire type " + std::to_string(tag & 7));
  }
}

void write_length_delimited(std::string &out, uint32_t field, std::string_view bytes) {
  // Tag is field * 8 + 2 in one byte, which holds only while field is below 16; this file uses
  // fields 1, 2, 5 and 8.
  out.push_back(static_cast<char>(field * 8 + 2));
  write_varint(out, bytes.size());
  out.append(bytes);
}

// Fields 1 to 4 are written even when zero, so a default frame still encodes to eight bytes.
std::string encode_frame(const PbbFrame &frame) {
  std::string out;
  out.reserve(32 + frame.payload.size());
  // 0x08, 0x10, 0x18 and 0x20 are fields 1 to 4 with wire type 0.
  out.push_back(0x08);
  write_varint(out, frame.seq_id);
  out.push_back(0x10);
  write_varint(out, frame.log_id);
  // Sign-extended, as protobuf writes a negative int32.
  out.push_back(0x18);
  // For example service -2 becomes 0xFFFFFFFFFFFFFFFE, which takes ten varint bytes.
  write_varint(out, static_cast<uint64_t>(static_cast<int64_t>(frame.service)));
  out.push_back(0x20);
  write_varint(out, static_cast<uint64_t>(static_cast<int64_t>(frame.method)));
  // Each header is built in its own buffer first because its length must precede it in `out`.
  for (const auto &[key, value] : frame.headers) {
    std::string header;
    write_length_delimited(header, 1, key);
    write_length_delimited(header, 2, value);
    write_length_delimited(out, 5, header);
  }
  // An empty payload is left out, and decoding then leaves payload empty, so such frames still
  // round-trip equal.
  if (!frame.payload.empty()) write_length_delimited(out, 8, frame.payload);
  return out;
}

// Fields 1 to 4 are read as varints and fields 5 and 8 as length-delimited, whatever wire type the
// tag gives; later scalars and payloads replace earlier ones, while each field 5 appends a header.
Result<PbbFrame> decode_frame(std::string_view bytes) {
  PbbFrame frame;
  ProtobufReader reader(bytes);
  while (!reader.at_end()) {
    KAVRO_ASSIGN_OR_RETURN(uint64_t tag, reader.read_varint());
    switch (tag >> 3) {
      case 1: {
        KAVRO_ASSIGN_OR_RETURN(frame.seq_id, reader.read_varint());
        break;
      }
      case 2: {
        KAVRO_ASSIGN_OR_RETURN(frame.log_id, reader.read_varint());
        break;
      }
      case 3: {
        KAVRO_ASSIGN_OR_RETURN(uint64_t v, reader.read_varint());
        // Keeping only the low 32 bits undoes the sign extension from encode_frame:
        // 0xFFFFFFFFFFFFFFFE comes back as -2.
        frame.service = static_cast<int32_t>(static_cast<uint32_t>(v));
        break;
      }
      case 4: {
        KAVRO_ASSIGN_OR_RETURN(uint64_t v, reader.read_varint());
        frame.method = static_cast<int32_t>(static_cast<uint32_t>(v));
        break;
      }
      case 5: {
        KAVRO_ASSIGN_OR_RETURN(std::string_view embedded, reader.read_length_delimited());
        // An error inside one header fails the whole frame.
        KAVRO_ASSIGN_OR_RETURN(auto header, decode_header(embedded));
        frame.headers.push_back(std::move(header));
        break;
      }
      case 8: {
        KAVRO_ASSIGN_OR_RETURN(std::string_view payload, reader.read_length_delimited());
        frame.payload.assign(payload);
        break;
      }
      default:
        KAVRO_RETURN_IF_ERROR(skip_field(reader, tag));
    }
  }
  return frame;
}

// A control frame (method left 0) with zero ids and the single header "type: ping".
PbbFrame ping_frame(int32_t service) {
  PbbFrame frame;
  frame.service = service;
  frame.headers = {{"type", "ping"}};
  return frame;
}

// Copies the ids, service and all received headers, marks the frame as data (method 1), then
// appends biz_rt "0" and a fixed JSON payload.
PbbFrame ack_frame(const PbbFrame &received) {
  PbbFrame frame;
  frame.seq_id = received.seq_id;
  frame.log_id = received.log_id;
  frame.service = received.service;
  frame.method = 1;
  frame.headers = received.headers;
  frame.headers.emplace_back("biz_rt", "0");
  frame.payload = R"({"code":200})";
  return frame;
}

// Strips at most one leading plus, then accepts ASCII digits only. The check before each
// multiply-add rejects overflow: with prefix 1844674407370955161, digit 5 still fits, because (max
// - 5) / 10 equals that prefix, but digit 6 does not.
std::optional<uint64_t> parse_header_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// ASCII and well-formed sequences are copied as they are; each ill-formed sequence becomes the
// three bytes EF BF BD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  while (i < s.size()) {
    uint8_t b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t need = 0;
    // Narrower second-byte ranges reject overlong forms (E0, F0), UTF-16 surrogates (ED) and code
    // points above U+10FFFF (F4); lead bytes 80 to C1 and F5 to FF leave need at 0.
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Take the longest valid prefix of the sequence; an incomplete one is one
    // replacement character (the maximal-subpart rule).
    size_t len = 1;
    // With need 0 the loop does not run, so len stays 1 and that lone byte is replaced.
    bool complete = need > 0;
    for (size_t k = 1; k <= need; ++k) {
      // Input that ends mid-sequence ends it there: E4 B8 at the end gives len 2 and a single
      // replacement.
      if (i + k >= s.size()) {
        complete = false;
        break;
      }
      uint8_t c = byte(i + k);
      uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      // A byte outside the range is not consumed and starts the next sequence. So ED A0 80 gives
      // three replacements: ED alone, then A0 and 80, each an invalid lead byte.
      if (c < min || c > max) {
        complete = false;
        break;
      }
      ++len;
    }
    if (complete) {
      out.append(s.substr(i, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += len;
  }
  return out;
}

// Adds one fragment to its message's assembly within the count, assembly and byte bounds, and
// returns the joined payload when the last slot fills.
std::optional<std::string> FragmentCache::push(const std::string &message_id, uint64_t sum,
                                               uint64_t seq, std::string_view payload) {
  // Rejected before any allocation, so a huge announced count never sizes a vector; any existing
  // assembly for this id is left untouched.
  if (sum > kMaxFragments) return std::nullopt;
  const auto now = clock_.steady_now();
  auto it = assemblies_.find(message_id);
  if (it == assemblies_.end()) {
    // Makes room for the new id by evicting the least recently touched others; drop_oldest returns
    // false once nothing else remains.
    while (assemblies_.size() >= kMaxAssemblies && drop_oldest(message_id)) {
    }
    Assembly fresh;
    // A sum of 0 gets one slot. The slot count is fixed by the first fragment, and the `sum` of
    // later fragments is ignored.
    fresh.parts.resize(std::max<uint64_t>(sum, 1));
    it = assemblies_.emplace(message_id, std::move(fresh)).first;
  }
  Assembly &assembly = it->second;
  assembly.updated_at = now;
  // An out-of-range seq stores nothing but still refreshes updated_at and runs the completion
  // check.
  if (seq < assembly.parts.size()) {
    std::optional<std::string> &slot = assembly.parts[seq];
    // A repeated seq replaces the earlier fragment; its bytes are released before the budget check
    // so they are not counted twice.
    size_t old = slot ? slot->size() : 0;
    assembly.bytes -= old;
    bytes_ -= old;
    slot.reset();
    // Evicts other assemblies until the payload fits; the current one is never chosen.
    while (bytes_ + payload.size() > kMaxBytes && drop_oldest(message_id)) {
    }
    // Giving up erases the whole assembly, including fragments already stored.
    if (bytes_ + payload.size() > kMaxBytes) {
      // This message alone would pass the limit: give it up.
      erase(it);
      return std::nullopt;
    }
    slot.emplace(payload);
    assembly.bytes += payload.size();
    bytes_ += payload.size();
  }
  // Any empty slot keeps the assembly and returns nothing yet.
  for (const auto &part : assembly.parts) {
    if (!part) return std::nullopt;
  }
  std::string joined;
  joined.reserve(assembly.bytes);
  for (const auto &part : assembly.parts) joined += *part;
  // Completion removes the assembly and subtracts its bytes from the total.
  erase(it);
  return joined;
}

// `next` is taken before erase because erasing invalidates `it`; with >=, an assembly idle for
// exactly max_age is dropped.
void FragmentCache::sweep(std::chrono::steady_clock::duration max_age) {
  const auto now = clock_.steady_now();
  for (auto it = assemblies_.begin(); it != assemblies_.end();) {
    auto next = std::next(it);
    if (now - it->second.updated_at >= max_age) erase(it);
    it = next;
  }
}

// The only place assemblies are removed, so bytes_ always equals the sum of the assemblies' bytes.
void FragmentCache::erase(std::unordered_map<std::string, Assembly>::iterator it) {
  bytes_ -= it->second.bytes;
  assemblies_.erase(it);
}

// A linear scan over every assembly; when updated_at ties, whichever the map iterates first is
// dropped.
bool FragmentCache::drop_oldest(const std::string &keep) {
  auto oldest = assemblies_.end();
  for (auto it = assemblies_.begin(); it != assemblies_.end(); ++it) {
    if (it->first == keep) continue;
    if (oldest == assemblies_.end() || it->second.updated_at < oldest->second.updated_at) {
      oldest = it;
    }
  }
  if (oldest == assemblies_.end()) return false;
  erase(oldest);
  return true;
}

}  // namespace kavro::feishu
