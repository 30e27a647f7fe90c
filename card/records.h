// card/records.h
// The recording card's JSON records: the scan result, the connected card, its
// battery, storage, recorder state, its files and the download progress.
// to_json writes a record's keys in declaration order (command results); event
// payloads convert to the key-sorted Json. Plain values, safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/status.h"

namespace kavro::card {

// One card found by a scan.
struct DiscoveredDevice {
  std::string id;  // the card's address
  std::string name;
  std::optional<int16_t> rssi;
  std::string device_code;
  uint8_t protocol_version = 0;
  std::optional<std::string> sku;
  bool has_storage = false;
  bool has_meeting_recording = false;

  friend bool operator==(const DiscoveredDevice &, const DiscoveredDevice &) = default;
};

// The connected card; empty id and name when none is connected.
struct CardDeviceInfo {
  std::string id;
  std::string name;
  std::optional<std::string> mac;
  std::optional<uint8_t> protocol_version;
  std::optional<std::string> sku;
  std::optional<std::string> software_version;
  std::optional<std::string> hardware_version;

  friend bool operator==(const CardDeviceInfo &, const CardDeviceInfo &) = default;
};

struct Battery {
  int64_t left = 0;
  int64_t right = 0;
  int64_t main = 0;
  friend bool operator==(const Battery &, const Battery &) = default;
};

struct CardMemory {
  int64_t free_kb = 0;
  int64_t total_kb = 0;
  friend bool operator==(const CardMemory &, const CardMemory &) = default;
};

struct CardRecordingState {
  std::string status;               // "idle", "recording" or "paused"
  std::optional<std::string> mode;  // "meeting", "call" or "media"
  std::optional<uint64_t> duration_ms;
  std::optional<int64_t> file_sn;
  std::optional<std::string> file_name;
  std::optional<int64_t> sample_rate_hz;
  std::optional<int64_t> channels;
  friend bool operator==(const CardRecordingState &, const CardRecordingState &) = default;
};

// One file stored on the card.
struct CardFile {
  int64_t sn = 0;
  std::string name;
  int64_t size = 0;
  int64_t scene = 0;
  std::optional<double> start_timestamp;
  std::optional<double> end_timestamp;
  std::optional<std::string> crc;
  int64_t frame_bytes = 80;
  friend bool operator==(const CardFile &, const CardFile &) = default;
};

// The download under way or last finished.
struct TransferProgress {
  int64_t sn = 0;
  std::string name;
  int64_t received_bytes = 0;
  int64_t total_bytes = 0;
  bool auto_delete = false;
  bool finished = false;
  std::optional<std::string> error;
  std::optional<std::string> wav_path;
  std::optional<std::string> opus_path;
  friend bool operator==(const TransferProgress &, const TransferProgress &) = default;
};

OrderedJson to_json(const DiscoveredDevice &device);
OrderedJson to_json(const CardDeviceInfo &info);
OrderedJson to_json(const Battery &battery);
OrderedJson to_json(const CardMemory &memory);
OrderedJson to_json(const CardRecordingState &state);
OrderedJson to_json(const CardFile &file);
OrderedJson to_json(const TransferProgress &progress);

// Reads a DiscoveredDevice from an object (unknown keys ignored) or from an
// array of its fields in declaration order. Failures name the record:
// "invalid type: string \"x\", expected struct DiscoveredDevice",
// "missing field `deviceCode`", "invalid length 2, expected struct
// DiscoveredDevice with 8 elements". Duplicate keys are refused by the reader
// of the text (parse_json_unique_keys) before this runs.
Result<DiscoveredDevice> decode_discovered_device(Json &&value);
// Reads a CardFile the same way (`crc`, timestamps may be null or missing).
Result<CardFile> decode_card_file(Json &&value);

}  // namespace kavro::card
