// audio/track_manifest_reader.cpp
// Reading rules of the track manifest. One streaming reader takes JSON events,
// either from nlohmann's SAX parser over the file's text or from a walk over a
// JSON value in memory, so both forms obey exactly the same rules. Every
// object frame remembers which of its known members it has seen (duplicates
// and missing members); values of unknown members are skipped by counting
// depth, so no nesting depth costs recursion. One reader per document.
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "audio/track_manifest.h"
#include "base/json_events.h"

namespace kavro::audio_contract::manifest {
namespace {

// What an open container is. The first five are objects.
enum class Ctx : std::uint8_t {
  kTop,
  kEntry,
  kGap,
  kDevices,
  kDevice,
  kTracks,
  kIntervals,
  kInterval,
  kGaps,
  kSkip
};

bool is_object(Ctx ctx) { return ctx <= Ctx::kDevice; }

enum class Kind : std::uint8_t { kU16, kU32, kU64, kText, kFlag, kRole, kObject, kArray };

struct Field {
  std::string_view name;
  Kind kind;
  bool required;
  bool nullable;  // null reads as absent
};

// Known members of each object, in declaration order (the order in which
// missing required members are reported). The enums index the tables.
enum TopMember {
  kVersion,
  kEngine,
  kTopSampleRate,
  kTracks,
  kDegraded,
  kSessionId,
  kCreatedAt,
  kDevicesMember,
  kGaps
};
constexpr std::array<Field, 9> kTopFields = {{
    {"version", Kind::kU32, true, false},
    {"engine", Kind::kText, true, false},
    {"sampleRate", Kind::kU32, true, false},
    {"tracks", Kind::kArray, true, false},
    {"degradedIntervalsMs", Kind::kArray, false, false},
    {"sessionId", Kind::kText, false, true},
    {"createdAt", Kind::kText, false, true},
    {"devices", Kind::kObject, false, true},
    {"gaps", Kind::kArray, false, false},
}};

enum EntryMember {
  kId,
  kFile,
  kRoleMember,
  kProcessed,
  kEntrySampleRate,
  kChannels,
  kBitsPerSample,
  kSampleFormat
};
constexpr std::array<Field, 8> kEntryFields = {{
    {"id", Kind::kText, true, false},
    {"file", Kind::kText, true, false},
    {"role", Kind::kRole, true, false},
    {"processed", Kind::kFlag, true, false},
    {"sampleRate", Kind::kU32, true, false},
    {"channels", Kind::kU16, true, false},
    {"bitsPerSample", Kind::kU16, false, true},
    {"sampleFormat", Kind::kText, false, true},
}};

enum GapMember { kTrack, kStartMs, kEndMs, kReason };
constexpr std::array<Field, 4> kGapFields = {{
    {"track", Kind::kText, true, false},
    {"startMs", Kind::kU64, true, false},
    {"endMs", Kind::kU64, true, false},
    {"reason", Kind::kText, true, false},
}};

enum DevicesMember { kMic, kSystem };
constexpr std::array<Field, 2> kDevicesFields = {{
    {"mic", Kind::kObject, false, true},
    {"system", Kind::kObject, false, true},
}};

enum DeviceMember { kEndpointId, kName, kRawMode, kAsRequested };
constexpr std::array<Field, 4> kDeviceFields = {{
    {"endpointId", Kind::kText, false, false},
    {"name", Kind::kText, false, false},
    {"rawMode", Kind::kFlag, false, false},
    {"asRequested", Kind::kFlag, false, false},
}};

std::span<const Field> fields_of(Ctx ctx) {
  switch (ctx) {
    case Ctx::kTop:
      return kTopFields;
    case Ctx::kEntry:
      return kEntryFields;
    case Ctx::kGap:
      return kGapFields;
    case Ctx::kDevices:
      return kDevicesFields;
    case Ctx::kDevice:
      return kDeviceFields;
    default:
      return {};
  }
}

// One JSON value as the reader sees it: a scalar, or the start of a container.
struct Value {
  enum class Type {
    kNull,
    kBool,
    kInteger,
    kUnsigned,
    kFloat,
    kString,
    kBinary,
    kObject,
    kArray,
    kInvalid
  };
  Type type = Type::kNull;
  bool flag = false;
  std::int64_t integer = 0;
  std::uint64_t number = 0;
  std::string_view text;  // a string's content, or a float's source text
};

std::string json_quoted(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return v.flag ? "true" : "false";
    case Value::Type::kInteger:
      return std::to_string(v.integer);
    case Value::Type::kUnsigned:
      return std::to_string(v.number);
    case Value::Type::kFloat:
      return v.text.empty() ? "a number with a fraction" : std::string(v.text);
    case Value::Type::kString:
      return "a string";
    case Value::Type::kBinary:
      return "a binary value";
    case Value::Type::kObject:
      return "an object";
    case Value::Type::kArray:
      return "an array";
    case Value::Type::kInvalid:
      break;
  }
  return "a value that is not JSON";
}

const char* expected_text(Kind kind) {
  switch (kind) {
    case Kind::kU16:
      return "an unsigned 16-bit integer";
    case Kind::kU32:
      return "an unsigned 32-bit integer";
    case Kind::kU64:
      return "an unsigned 64-bit integer";
    case Kind::kText:
      return "a string";
    case Kind::kFlag:
      return "a boolean";
    case Kind::kRole:
      return "\"mic\" or \"system\"";
    case Kind::kObject:
      return "an object";
    case Kind::kArray:
      return "an array";
  }
  return "";
}

std::uint64_t max_of(Kind kind) {
  switch (kind) {
    case Kind::kU16:
      return std::numeric_limits<std::uint16_t>::max();
    case Kind::kU32:
      return std::numeric_limits<std::uint32_t>::max();
    default:
      return std::numeric_limits<std::uint64_t>::max();
  }
}

class ManifestReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return on_value({Value::Type::kNull}); }
  bool boolean(bool val) override { return on_value({Value::Type::kBool, val}); }
  bool number_integer(number_integer_t val) override {
    return on_value({Value::Type::kInteger, false, val});
  }
  bool number_unsigned(number_unsigned_t val) override {
    return on_value({Value::Type::kUnsigned, false, 0, val});
  }
  bool number_float(number_float_t, const string_t& s) override {
    return on_value({Value::Type::kFloat, false, 0, 0, s});
  }
  bool string(string_t& val) override { return on_value({Value::Type::kString, false, 0, 0, val}); }
  bool binary(binary_t&) override { return on_value({Value::Type::kBinary}); }
  bool start_object(std::size_t) override { return on_value({Value::Type::kObject}); }
  bool start_array(std::size_t) override { return on_value({Value::Type::kArray}); }
  bool key(string_t& val) override;
  bool end_object() override;
  bool end_array() override;
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = std::string("invalid JSON: ") + ex.what();
    return false;
  }
  // A value that JSON cannot hold (a discarded value met in memory).
  bool invalid() { return on_value({Value::Type::kInvalid}); }

  Result<TrackManifest> finish(bool completed) && {
    if (!completed || !done_) return Corruption(error_.empty() ? "invalid JSON" : error_);
    return std::move(result_);
  }

 private:
  static constexpr int kNoMember = -1;
  static constexpr int kUnknownMember = -2;

  struct Frame {
    Ctx ctx;
    int pending = kNoMember;  // objects: the member whose value comes next
    std::uint32_t seen = 0;   // objects: bit i set once member i was given
    std::size_t count = 0;    // arrays: elements begun so far
    std::size_t depth = 0;    // skipped values: open containers
    DeviceInfo* device = nullptr;
  };

  bool on_value(const Value& v);
  bool on_member(const Value& v);
  bool on_element(const Value& v);
  bool store(Ctx ctx, int member, const Field& field, const Value& v);
  bool read_uint(const Value& v, Kind kind, std::uint64_t& out);
  void push(Ctx ctx, DeviceInfo* device = nullptr) {
    stack_.push_back({ctx, kNoMember, 0, 0, 1, device});
  }
  void pop();
  std::string location(std::size_t frames) const;
  bool fail(std::size_t frames, const std::string& message);
  bool type_error(Kind kind, const Value& v) {
    return fail(stack_.size(),
                std::string("expected ") + expected_text(kind) + ", found " + describe(v));
  }

  std::vector<Frame> stack_;
  bool done_ = false;
  TrackManifest result_;
  std::string error_;
};

std::string ManifestReader::location(std::size_t frames) const {
  std::string out;
  for (std::size_t i = 0; i < frames && i < stack_.size(); ++i) {
    const Frame& f = stack_[i];
    if (is_object(f.ctx)) {
      if (f.pending >= 0) {
        if (!out.empty()) out += '.';
        out += fields_of(f.ctx)[static_cast<std::size_t>(f.pending)].name;
      }
    } else if (f.ctx != Ctx::kSkip && f.count > 0) {
      out += '[' + std::to_string(f.count - 1) + ']';
    }
  }
  return out;
}

bool ManifestReader::fail(std::size_t frames, const std::string& message) {
  std::string where = location(frames);
  error_ = where.empty() ? message : where + ": " + message;
  return false;
}

void ManifestReader::pop() {
  stack_.pop_back();
  if (stack_.empty()) {
    done_ = true;
  } else if (is_object(stack_.back().ctx)) {
    stack_.back().pending = kNoMember;
  }
}

bool ManifestReader::on_value(const Value& v) {
  if (stack_.empty()) {
    if (v.type != Value::Type::kObject) {
      return fail(0, "expected a JSON object at the top level, found " + describe(v));
    }
    push(Ctx::kTop);
    return true;
  }
  Frame& f = stack_.back();
  if (f.ctx == Ctx::kSkip) {
    if (v.type == Value::Type::kObject || v.type == Value::Type::kArray) ++f.depth;
    return true;
  }
  return is_object(f.ctx) ? on_member(v) : on_element(v);
}

bool ManifestReader::on_member(const Value& v) {
  Frame& f = stack_.back();
  const bool container = v.type == Value::Type::kObject || v.type == Value::Type::kArray;
  if (f.pending == kUnknownMember) {
    if (container) {
      push(Ctx::kSkip);
    } else {
      f.pending = kNoMember;
    }
    return true;
  }
  const Field& field = fields_of(f.ctx)[static_cast<std::size_t>(f.pending)];
  if (v.type == Value::Type::kNull && field.nullable) {
    f.pending = kNoMember;
    return true;
  }
  const Ctx ctx = f.ctx;
  const int member = f.pending;
  if (!store(ctx, member, field, v)) return false;
  // A container's member stays pending (and in error locations) until it ends.
  if (!container) stack_.back().pending = kNoMember;
  return true;
}

bool ManifestReader::store(Ctx ctx, int member, const Field& field, const Value& v) {
  if (field.kind == Kind::kObject) {
    if (v.type != Value::Type::kObject) return type_error(field.kind, v);
    if (ctx == Ctx::kTop) {  // devices
      result_.devices.emplace();
      push(Ctx::kDevices);
    } else {  // devices.mic or devices.system
      std::optional<DeviceInfo>& slot =
          member == kMic ? result_.devices->mic : result_.devices->system;
      push(Ctx::kDevice, &slot.emplace());
    }
    return true;
  }
  if (field.kind == Kind::kArray) {
    if (v.type != Value::Type::kArray) return type_error(field.kind, v);
    push(member == kTracks ? Ctx::kTracks : member == kDegraded ? Ctx::kIntervals : Ctx::kGaps);
    return true;
  }

  std::uint64_t number = 0;
  switch (field.kind) {
    case Kind::kU16:
    case Kind::kU32:
    case Kind::kU64:
      if (!read_uint(v, field.kind, number)) return false;
      break;
    case Kind::kText:
      if (v.type != Value::Type::kString) return type_error(field.kind, v);
      break;
    case Kind::kFlag:
      if (v.type != Value::Type::kBool) return type_error(field.kind, v);
      break;
    case Kind::kRole:
      if (v.type != Value::Type::kString) return type_error(field.kind, v);
      if (v.text != "mic" && v.text != "system") {
        return fail(stack_.size(), "expected \"mic\" or \"system\", found " + json_quoted(v.text));
      }
      break;
    default:
      break;
  }
  const std::string text(v.text);
  switch (ctx) {
    case Ctx::kTop:
      switch (member) {
        case kVersion:
          result_.version = static_cast<std::uint32_t>(number);
          break;
        case kEngine:
          result_.engine = text;
          break;
        case kTopSampleRate:
          result_.sample_rate = static_cast<std::uint32_t>(number);
          break;
        case kSessionId:
          result_.session_id = text;
          break;
        case kCreatedAt:
          result_.created_at = text;
          break;
      }
      break;
    case Ctx::kEntry: {
      TrackEntry& e = result_.tracks.back();
      switch (member) {
        case kId:
          e.id = text;
          break;
        case kFile:
          e.file = text;
          break;
        case kRoleMember:
          e.role = text == "mic" ? TrackRole::mic : TrackRole::system;
          break;
        case kProcessed:
          e.processed = v.flag;
          break;
        case kEntrySampleRate:
          e.sample_rate = static_cast<std::uint32_t>(number);
          break;
        case kChannels:
          e.channels = static_cast<std::uint16_t>(number);
          break;
        case kBitsPerSample:
          e.bits_per_sample = static_cast<std::uint16_t>(number);
          break;
        case kSampleFormat:
          e.sample_format = text;
          break;
      }
      break;
    }
    case Ctx::kGap: {
      GapRecord& g = result_.gaps.back();
      switch (member) {
        case kTrack:
          g.track = text;
          break;
        case kStartMs:
          g.start_ms = number;
          break;
        case kEndMs:
          g.end_ms = number;
          break;
        case kReason:
          g.reason = text;
          break;
      }
      break;
    }
    case Ctx::kDevice: {
      DeviceInfo& d = *stack_.back().device;
      switch (member) {
        case kEndpointId:
          d.endpoint_id = text;
          break;
        case kName:
          d.name = text;
          break;
        case kRawMode:
          d.raw_mode = v.flag;
          break;
        case kAsRequested:
          d.as_requested = v.flag;
          break;
      }
      break;
    }
    default:
      break;
  }
  return true;
}

bool ManifestReader::read_uint(const Value& v, Kind kind, std::uint64_t& out) {
  if (v.type == Value::Type::kUnsigned) {
    out = v.number;
  } else if (v.type == Value::Type::kInteger &&
             v.integer >= 0) {  // "-0", or a signed value in memory
    out = static_cast<std::uint64_t>(v.integer);
  } else {
    return type_error(kind, v);
  }
  if (out > max_of(kind)) return type_error(kind, v);
  return true;
}

bool ManifestReader::on_element(const Value& v) {
  Frame& f = stack_.back();
  ++f.count;
  switch (f.ctx) {
    case Ctx::kTracks:
      if (v.type != Value::Type::kObject) return type_error(Kind::kObject, v);
      result_.tracks.emplace_back();
      push(Ctx::kEntry);
      return true;
    case Ctx::kGaps:
      if (v.type != Value::Type::kObject) return type_error(Kind::kObject, v);
      result_.gaps.emplace_back();
      push(Ctx::kGap);
      return true;
    case Ctx::kIntervals:
      if (v.type != Value::Type::kArray) return type_error(Kind::kArray, v);
      result_.degraded_intervals_ms.emplace_back(0, 0);
      push(Ctx::kInterval);
      return true;
    case Ctx::kInterval: {
      if (f.count > 2) return fail(stack_.size() - 1, "an interval must hold exactly two values");
      std::uint64_t number = 0;
      if (!read_uint(v, Kind::kU64, number)) return false;
      auto& interval = result_.degraded_intervals_ms.back();
      (f.count == 1 ? interval.first : interval.second) = number;
      return true;
    }
    default:
      return true;
  }
}

bool ManifestReader::key(string_t& val) {
  Frame& f = stack_.back();
  if (f.ctx == Ctx::kSkip) return true;
  std::span<const Field> fields = fields_of(f.ctx);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name != val) continue;
    if (f.seen & (1u << i)) return fail(stack_.size(), "duplicate member " + json_quoted(val));
    f.seen |= 1u << i;
    f.pending = static_cast<int>(i);
    return true;
  }
  f.pending = kUnknownMember;
  return true;
}

bool ManifestReader::end_object() {
  Frame& f = stack_.back();
  if (f.ctx == Ctx::kSkip) {
    if (--f.depth == 0) pop();
    return true;
  }
  std::span<const Field> fields = fields_of(f.ctx);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !(f.seen & (1u << i))) {
      return fail(stack_.size(), "missing member " + json_quoted(fields[i].name));
    }
  }
  pop();
  return true;
}

bool ManifestReader::end_array() {
  Frame& f = stack_.back();
  if (f.ctx == Ctx::kSkip) {
    if (--f.depth == 0) pop();
    return true;
  }
  if (f.ctx == Ctx::kInterval && f.count != 2) {
    return fail(stack_.size() - 1, "an interval must hold exactly two values");
  }
  pop();
  return true;
}

// Sends the events of `root` to `reader` in document order, without recursion.
bool walk(const Json& root, ManifestReader& reader) {
  struct Level {
    const Json* node;
    Json::const_iterator next;
  };
  std::vector<Level> stack;
  auto emit = [&](const Json& v) -> bool {
    switch (v.type()) {
      case Json::value_t::null:
        return reader.null();
      case Json::value_t::boolean:
        return reader.boolean(v.get<bool>());
      case Json::value_t::number_integer:
        return reader.number_integer(v.get<std::int64_t>());
      case Json::value_t::number_unsigned:
        return reader.number_unsigned(v.get<std::uint64_t>());
      case Json::value_t::number_float:
        return reader.number_float(v.get<double>(), v.dump());
      case Json::value_t::string: {
        std::string s = v.get<std::string>();
        return reader.string(s);
      }
      case Json::value_t::binary: {
        Json::binary_t b = v.get_binary();
        return reader.binary(b);
      }
      case Json::value_t::object:
        if (!reader.start_object(v.size())) return false;
        stack.push_back({&v, v.begin()});
        return true;
      case Json::value_t::array:
        if (!reader.start_array(v.size())) return false;
        stack.push_back({&v, v.begin()});
        return true;
      case Json::value_t::discarded:
        break;
    }
    return reader.invalid();
  };
  if (!emit(root)) return false;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.node->end()) {
      const bool object = top.node->is_object();
      stack.pop_back();
      if (!(object ? reader.end_object() : reader.end_array())) return false;
      continue;
    }
    const Json& child = *top.next;
    if (top.node->is_object()) {
      std::string k = top.next.key();
      if (!reader.key(k)) return false;
    }
    ++top.next;  // before emit, which may grow the stack
    if (!emit(child)) return false;
  }
  return true;
}

}  // namespace

Result<TrackManifest> parse_manifest(std::string_view text) {
  ManifestReader reader;
  bool completed = false;
  try {
    completed = read_json_events(text, reader);
  } catch (const Json::exception& e) {
    return Corruption(std::string("invalid JSON: ") + e.what());
  }
  return std::move(reader).finish(completed);
}

Result<TrackManifest> TrackManifest::deserialize(const Json& value) {
  ManifestReader reader;
  const bool completed = walk(value, reader);
  return std::move(reader).finish(completed);
}

}  // namespace kavro::audio_contract::manifest
