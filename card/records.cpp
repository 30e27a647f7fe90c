// card/records.cpp
#include "card/records.h"

#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "base/json_decode.h"

namespace kavro::card {
namespace {

// Turns an empty optional into JSON null instead of leaving the key out, so each to_json below
// always writes every key of its record, with null standing for "no value".
template <typename T>
OrderedJson opt(const std::optional<T> &value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The members of a record given as an object or as an array of its fields in
// declaration order; absent members stay null pointers.
template <size_t N>
Status fields_of(Json &value, std::string_view record, const std::array<const char *, N> &keys,
                 std::array<Json *, N> &out) {
  // Clearing first lets a short array leave its trailing slots null, and required then reports
  // them as missing; a two-element array for DiscoveredDevice fails with "missing field
  // `deviceCode`".
  out.fill(nullptr);
  // In object form, members are found by name, so their order in the object does not matter and
  // keys outside `keys` are never looked at.
  if (value.is_object()) {
    for (size_t i = 0; i < N; ++i) {
      auto it = value.find(keys[i]);
      if (it != value.end()) out[i] = &*it;
    }
    return Status::Ok();
  }
  const std::string expected = "struct " + std::string(record);
  // Any other kind of value, such as a string or number, fails with a type error naming "struct
  // <record>".
  if (!value.is_array()) return json_type_error(value, expected);
  // Only arrays longer than the record are refused here. For example, nine elements against eight
  // keys gives "invalid length 9, expected struct DiscoveredDevice with 8 elements", while shorter
  // arrays pass.
  if (value.size() > N) {
    return json_invalid_length(value.size(), expected + " with " + std::to_string(N) + " elements");
  }
  // The stored pointers point into `value`, so `value` must outlive every use of `out`; the
  // decoders below use them only within the same call.
  for (size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
  return Status::Ok();
}

// Only an absent member counts as missing. A member that is present but holds JSON null is handed
// to `decode`, which decides whether null is acceptable.
template <typename T, typename Decode>
Status required(Json *member, const char *key, Decode decode, T &out) {
  if (member == nullptr) return json_missing_field(key);
  Result<T> decoded = decode(*member);
  if (!decoded.ok()) return decoded.status();
  out = std::move(decoded).value();
  return Status::Ok();
}

// Takes no key because absence is not an error here. Both a null pointer and a present member go
// to decode_optional, which produces the optional or the decoder's failure.
template <typename T, typename Decode>
Status optional_field(Json *member, Decode decode, std::optional<T> &out) {
  Result<std::optional<T>> decoded = decode_optional<T>(member, decode);
  if (!decoded.ok()) return decoded.status();
  out = std::move(decoded).value();
  return Status::Ok();
}

// These take an rvalue Json so they match the callable shape that optional_field passes to
// decode_optional; they only forward to the base decoders.
Result<std::string> as_string(Json &&v) { return decode_string(v); }
Result<double> as_f64(Json &&v) { return decode_f64(v); }

// Decodes as a 64-bit integer first, then narrows. For example, -50 fits, but 40000 is outside
// -32768..32767 and fails with a value error expecting "i16".
Result<int16_t> as_i16(const Json &v) {
  Result<int64_t> n = decode_i64(v);
  if (!n.ok()) return n.status();
  if (*n < std::numeric_limits<int16_t>::min() || *n > std::numeric_limits<int16_t>::max()) {
    return json_value_error(v, "i16");
  }
  return static_cast<int16_t>(*n);
}

}  // namespace

// The key spellings here match the decoders' kKeys, so DiscoveredDevice and CardFile output
// decodes back into an equal record.
OrderedJson to_json(const DiscoveredDevice &d) {
  OrderedJson j = OrderedJson::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["rssi"] = opt(d.rssi);
  j["deviceCode"] = d.device_code;
  j["protocolVersion"] = d.protocol_version;
  j["sku"] = opt(d.sku);
  j["hasStorage"] = d.has_storage;
  j["hasMeetingRecording"] = d.has_meeting_recording;
  return j;
}

OrderedJson to_json(const CardDeviceInfo &d) {
  OrderedJson j = OrderedJson::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["mac"] = opt(d.mac);
  j["protocolVersion"] = opt(d.protocol_version);
  j["sku"] = opt(d.sku);
  j["softwareVersion"] = opt(d.software_version);
  j["hardwareVersion"] = opt(d.hardware_version);
  return j;
}

OrderedJson to_json(const Battery &b) {
  OrderedJson j = OrderedJson::object();
  j["left"] = b.left;
  j["right"] = b.right;
  j["main"] = b.main;
  return j;
}

OrderedJson to_json(const CardMemory &m) {
  OrderedJson j = OrderedJson::object();
  j["freeKb"] = m.free_kb;
  j["totalKb"] = m.total_kb;
  return j;
}

OrderedJson to_json(const CardRecordingState &s) {
  OrderedJson j = OrderedJson::object();
  j["status"] = s.status;
  j["mode"] = opt(s.mode);
  j["durationMs"] = opt(s.duration_ms);
  j["fileSn"] = opt(s.file_sn);
  j["fileName"] = opt(s.file_name);
  j["sampleRateHz"] = opt(s.sample_rate_hz);
  j["channels"] = opt(s.channels);
  return j;
}

OrderedJson to_json(const CardFile &f) {
  OrderedJson j = OrderedJson::object();
  j["sn"] = f.sn;
  j["name"] = f.name;
  j["size"] = f.size;
  j["scene"] = f.scene;
  j["startTimestamp"] = opt(f.start_timestamp);
  j["endTimestamp"] = opt(f.end_timestamp);
  j["crc"] = opt(f.crc);
  j["frameBytes"] = f.frame_bytes;
  return j;
}

OrderedJson to_json(const TransferProgress &p) {
  OrderedJson j = OrderedJson::object();
  j["sn"] = p.sn;
  j["name"] = p.name;
  j["receivedBytes"] = p.received_bytes;
  j["totalBytes"] = p.total_bytes;
  j["autoDelete"] = p.auto_delete;
  j["finished"] = p.finished;
  j["error"] = opt(p.error);
  j["wavPath"] = opt(p.wav_path);
  j["opusPath"] = opt(p.opus_path);
  return j;
}

Result<DiscoveredDevice> decode_discovered_device(Json &&value) {
  // The order must follow the struct's field order, because array input maps element i to kKeys[i]
  // and m[i], and each index below pairs a key with its field.
  static constexpr std::array<const char *, 8> kKeys = {"id",
                                                        "name",
                                                        "rssi",
                                                        "deviceCode",
                                                        "protocolVersion",
                                                        "sku",
                                                        "hasStorage",
                                                        "hasMeetingRecording"};
  std::array<Json *, 8> m;
  if (Status s = fields_of(value, "DiscoveredDevice", kKeys, m); !s.ok()) return s;
  DiscoveredDevice d;
  // Each step runs only while `s` is still ok, so the error returned is from the first failing
  // field in key order, and later fields are not decoded.
  Status s = required(m[0], kKeys[0], decode_string, d.id);
  if (s.ok()) s = required(m[1], kKeys[1], decode_string, d.name);
  if (s.ok())
    s = optional_field(
        m[2], [](Json &&v) { return as_i16(v); }, d.rssi);
  if (s.ok()) s = required(m[3], kKeys[3], decode_string, d.device_code);
  // decode_u8 rejects values beyond the u8 range, so 256 fails with "invalid value: integer `256`,
  // expected u8".
  if (s.ok()) s = required(m[4], kKeys[4], decode_u8, d.protocol_version);
  if (s.ok()) s = optional_field(m[5], as_string, d.sku);
  if (s.ok()) s = required(m[6], kKeys[6], decode_bool, d.has_storage);
  if (s.ok()) s = required(m[7], kKeys[7], decode_bool, d.has_meeting_recording);
  if (!s.ok()) return s;
  return d;
}

Result<CardFile> decode_card_file(Json &&value) {
  static constexpr std::array<const char *, 8> kKeys = {
      "sn", "name", "size", "scene", "startTimestamp", "endTimestamp", "crc", "frameBytes"};
  std::array<Json *, 8> m;
  if (Status s = fields_of(value, "CardFile", kKeys, m); !s.ok()) return s;
  CardFile f;
  Status s = required(m[0], kKeys[0], decode_i64, f.sn);
  if (s.ok()) s = required(m[1], kKeys[1], decode_string, f.name);
  if (s.ok()) s = required(m[2], kKeys[2], decode_i64, f.size);
  if (s.ok()) s = required(m[3], kKeys[3], decode_i64, f.scene);
  // A null or absent timestamp becomes an empty optional; a present number is decoded as a double.
  if (s.ok()) s = optional_field(m[4], as_f64, f.start_timestamp);
  if (s.ok()) s = optional_field(m[5], as_f64, f.end_timestamp);
  if (s.ok()) s = optional_field(m[6], as_string, f.crc);
  // frame_bytes is required when decoding, even though the struct defaults it to 80.
  if (s.ok()) s = required(m[7], kKeys[7], decode_i64, f.frame_bytes);
  if (!s.ok()) return s;
  return f;
}

}  // namespace kavro::card
