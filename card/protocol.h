// card/protocol.h
// What crosses the air between the program and a recording card: the GATT
// UUIDs, the text frames the program writes, the parsers of the card's answers
// and advertisement, and the reassembler of the live audio stream.
// Pure functions; a StreamReassembler belongs to one session thread.
//
//   Bytes login = auth_frame(21, "ABCD");  // "*APP#appkey#ABCD" + 12 zero
//   bytes std::optional<ControlResponse> r =
//   parse_control_response(notification);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "card/records.h"

namespace kavro::card {

using Bytes = std::vector<uint8_t>;

inline constexpr char kPrimaryServiceUuid[] = "06068d0c-6b97-11ef-b864-0240ac120002";
inline constexpr char kWriteCharacteristicUuid[] = "06068d1c-6b97-11ef-b864-0241ac120002";
inline constexpr char kNotifyCharacteristicUuid[] = "06068d2c-6b97-11ef-b864-0242ac120002";

Bytes to_bytes(std::string_view text);
// True when `frame` starts with `prefix`.
bool starts_with(const Bytes &frame, std::string_view prefix);
// True for a login answer: its first twelve bytes are "*DEV#sdkkey#" or
// "*DEV#appkey#".
bool is_login_answer(const Bytes &frame);
// True for a live stream header chunk: at least 12 bytes starting
// "*DEV#stream#".
bool is_stream_header(const Bytes &frame);

// ---- Outgoing frames ----
Bytes control_frame(std::string_view body);  // "*APP#" + body + "#"
Bytes auth_frame(uint8_t protocol_version, std::string_view code);
// op: 1 start, 0 stop, 2 pause, 3 resume; mode: 0 meeting, 1 call, 2 media.
Bytes record_frame(int op, int mode, int third);
Bytes list_page_frame(int64_t page);  // "*APP#listreq#<page>#1#"
Bytes delete_file_frame(int64_t sn, std::string_view name);
// filect: the card speaks protocol version 16 or later ("filect", else
// "opusfile").
Bytes ble_file_request_frame(bool filect, int64_t sn, bool auto_delete);
Bytes ble_file_cancel_frame(bool filect, int64_t sn);

// ---- Incoming control frames ----
struct ControlResponse {
  std::string key;
  std::vector<std::string> fields;  // non-empty pieces; [0] "*DEV", [1] the key

  // Field i as a decimal signed 64-bit integer (one optional sign).
  std::optional<int64_t> number(size_t i) const;
  // Field i as text, if present.
  std::optional<std::string> text(size_t i) const;
  friend bool operator==(const ControlResponse &, const ControlResponse &) = default;
};

std::optional<ControlResponse> parse_control_response(const Bytes &frame);
// A decimal signed 64-bit integer with at most one leading sign.
std::optional<int64_t> parse_i64(std::string_view text);

enum class RecordMode { kMeeting = 0, kCall = 1, kMedia = 2 };

struct StreamInfo {
  uint32_t sample_rate_hz = 16000;
  uint8_t channels = 1;
  uint32_t frame_size = 80;
  friend bool operator==(const StreamInfo &, const StreamInfo &) = default;
};

struct RecordStateUpdate {
  std::string status;  // "idle", "recording", "paused"
  std::optional<RecordMode> mode;
  std::optional<StreamInfo> stream;
  std::optional<uint64_t> duration_ms;
  std::optional<int64_t> file_sn;
  std::optional<std::string> file_name;
  friend bool operator==(const RecordStateUpdate &, const RecordStateUpdate &) = default;
};

std::optional<RecordStateUpdate> parse_record_response(const ControlResponse &response);
// The stream information of a stream code (field 4 of a record answer).
std::optional<StreamInfo> parse_stream_code(const std::optional<std::string> &code_field,
                                            std::optional<int64_t> channels_field);
// Ok, "device rejected delete (status {n})" or "delete response missing
// status".
Status parse_delete_response(const ControlResponse &response);

// ---- Advertisement ----
struct AdvertisementFacts {
  std::string device_code;
  std::optional<std::string> sku;
  uint32_t feature_bits = 0;
  uint8_t protocol_version = 0;
  friend bool operator==(const AdvertisementFacts &, const AdvertisementFacts &) = default;
};

// `payload`: one manufacturer-data entry without its company id.
std::optional<AdvertisementFacts> parse_advertisement(const Bytes &payload);

// What a scan reports of a peripheral.
struct AdvertisedProperties {
  std::optional<std::string> local_name;
  std::optional<int16_t> rssi;
  std::map<uint16_t, Bytes> manufacturer_data;  // by company id, lowest first
};

// A card when the first manufacturer-data entry parses; else nothing.
std::optional<DiscoveredDevice> properties_to_device(const std::string &id,
                                                     const AdvertisedProperties &properties);

// ---- Live stream ----
// Joins the notified pieces of one live audio chunk. A header chunk
// "*DEV#stream#<total>#<frame>#..." opens a chunk; continuations fill it.
class StreamReassembler {
 public:
  static constexpr uint32_t kMaxChunk = 8 * 1024 * 1024;
  // A completed chunk (a run of whole Opus frames), or nothing.
  std::optional<Bytes> feed(const Bytes &piece);
  bool open() const { return expected_ != 0; }
  uint32_t frame_size() const { return frame_size_; }

 private:
  void reset() {
    buffer_.clear();
    expected_ = 0;
  }
  Bytes buffer_;
  uint32_t expected_ = 0;
  uint32_t frame_size_ = 0;
};

}  // namespace kavro::card
