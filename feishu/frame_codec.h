// feishu/frame_codec.h
// The long connection's frame codec: one protobuf-encoded PbbFrame per binary
// WebSocket message (hand-written reader and writer, exact error texts), and
// the FragmentCache that reassembles event payloads split over several frames.
// The codec is pure; a FragmentCache belongs to one connection and is used
// from that connection's loop only (no lock). The cache reads time through the
// Clock it is given, which must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace kavro::feishu {

struct PbbFrame {
  uint64_t seq_id = 0;
  uint64_t log_id = 0;
  int32_t service = 0;
  int32_t method = 0;  // 0 control frame, 1 data frame
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;

  // The first header whose key equals `key` ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view key) const;

  friend bool operator==(const PbbFrame &, const PbbFrame &) = default;
};

// A cursor over a byte slice.
class ProtobufReader {
 public:
  explicit ProtobufReader(std::string_view bytes) : bytes_(bytes) {}

  // One little-endian base-128 varint; "truncated protobuf varint" or
  // "protobuf varint too long".
  Result<uint64_t> read_varint();
  // The next `n` bytes; "truncated protobuf field" when fewer remain.
  Result<std::string_view> read_bytes(uint64_t n);
  // A varint length followed by that many bytes.
  Result<std::string_view> read_length_delimited();

  bool at_end() const { return pos_ >= bytes_.size(); }
  size_t position() const { return pos_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// Skips the value of a field whose tag was just read; "unsupported protobuf
// wire type {n}" for the group and reserved wire types (3, 4, 6, 7).
Status skip_field(ProtobufReader &reader, uint64_t tag);

// Appends one length-delimited field (`field` below 16: the tag is one byte).
void write_length_delimited(std::string &out, uint32_t field, std::string_view bytes);

// The bytes of one binary message: fields 1-4 always, the headers as field 5,
// the payload as field 8 when not empty.
std::string encode_frame(const PbbFrame &frame);

// Reads a frame; any error drops the whole frame. Header texts have ill-formed
// UTF-8 replaced by U+FFFD.
Result<PbbFrame> decode_frame(std::string_view bytes);

// The frames this side sends.
PbbFrame ping_frame(int32_t service);
PbbFrame ack_frame(const PbbFrame &received);

// Decimal `sum`/`seq` header values: digits after one optional "+", within
// 64 bits; anything else is absent.
std::optional<uint64_t> parse_header_number(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Reassembly of one connection's fragmented event payloads, by message id.
// Bounded: a fragment announcing more than kMaxFragments parts is dropped, and
// at most kMaxAssemblies assemblies holding kMaxBytes of fragments are kept
// (the least recently touched go first).
class FragmentCache {
 public:
  static constexpr uint64_t kMaxFragments = 1024;
  static constexpr size_t kMaxAssemblies = 64;
  static constexpr size_t kMaxBytes = 16u << 20;

  explicit FragmentCache(const Clock &clock) : clock_(clock) {}

  // Stores fragment `seq` of `sum` (0 counts as 1); the joined payload once
  // every slot is filled (the assembly is then removed).
  std::optional<std::string> push(const std::string &message_id, uint64_t sum, uint64_t seq,
                                  std::string_view payload);
  // Drops the assemblies untouched for `max_age` or longer.
  void sweep(std::chrono::steady_clock::duration max_age);

  size_t size() const { return assemblies_.size(); }
  size_t bytes() const { return bytes_; }
  bool contains(const std::string &message_id) const { return assemblies_.count(message_id) != 0; }

 private:
  struct Assembly {
    std::vector<std::optional<std::string>> parts;
    std::chrono::steady_clock::time_point updated_at;
    size_t bytes = 0;
  };
  void erase(std::unordered_map<std::string, Assembly>::iterator it);
  // Drops the least recently touched assembly other than `keep`; false when
  // none.
  bool drop_oldest(const std::string &keep);

  const Clock &clock_;
  std::unordered_map<std::string, Assembly> assemblies_;
  size_t bytes_ = 0;  // fragment bytes held by all assemblies
};

}  // namespace kavro::feishu
