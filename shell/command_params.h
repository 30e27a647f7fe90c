// shell/command_params.h
// The parameters a command declares and their decoding from the call's
// argument object. A parameter is either given by the framework (the
// application, the calling window, a state object, the raw request) or a JSON
// argument read from the payload by its exact camelCase key:
//
//   CommandArgs args;
//   Status s = decode_command_args(*find_command("bot_stop"), payload, args);
//   // s.message(): "invalid args `channel` for command `bot_stop`: command
//   //               bot_stop missing required key channel"
//   const std::string& channel = args.string("channel");
//
// Pure data and functions; a CommandArgs belongs to one call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "framework/invocation.h"

namespace kavro::shell {

enum class ParamKind : uint8_t {
  // Given by the framework.
  kApp,         // the application handle
  kWindow,      // the calling window
  kState,       // a registered application state object
  kRawRequest,  // the whole payload and the headers
  // JSON arguments.
  kString,
  kBoolean,
  kInteger,      // signed 64-bit, no fraction
  kPort,         // 0..65535
  kCount,        // unsigned 64-bit
  kNumber,       // 64-bit floating point, integers accepted
  kValue,        // any JSON value, handed on unchanged
  kStringArray,  // array of string
  kBytes,        // array of integers 0..255
  kRecord,       // a JSON object of the named record type, or what its owner's check takes
  kRecordArray,  // array of record
  kChannel,      // a channel reference from the framework's channel facility
};

// The application state objects a command can be given.
enum class StateKind : uint8_t {
  kNone,
  kAppState,
  kLiveTranslationManager,
  kMeetingDetectorHandle,
  kZoziZizerAcpState,
  kDesktopMcpState,
  kRecordingCardManager,
};

// A record's owner's decoder, reduced to its verdict: the dispatcher runs it
// so that a record the owner refuses is refused before the body, with the
// owner's exact text. The body decodes the value again with the owner's
// <type>_from_json.
using RecordCheck = Status (*)(const Json& value);

struct ParamSpec {
  ParamKind kind = ParamKind::kApp;
  std::string_view key;     // payload key (JSON arguments) or the name used in error texts
  bool optional = false;    // missing or null means absent
  std::string_view record;  // record type name (kRecord, kRecordArray)
  StateKind state = StateKind::kNone;
  // kRecord: the owner's check; without one the value must be an object
  // ("expected struct <record>").
  RecordCheck check = nullptr;

  constexpr bool is_json() const { return kind >= ParamKind::kString; }
};

// A channel reference as the page's bridge sends it: "__CHANNEL__:<id>".
struct ChannelRef {
  uint32_t id = 0;
  friend bool operator==(const ChannelRef&, const ChannelRef&) = default;
};

// One decoded JSON argument; std::monostate is an absent optional.
using ArgValue =
    std::variant<std::monostate, std::string, bool, int64_t, uint64_t, double, Json,
                 std::vector<std::string>, std::vector<uint8_t>, std::vector<Json>, ChannelRef>;

// The JSON arguments of one call by key, in declaration order. Accessors
// assert that the key was declared with a matching type (a programming error
// otherwise); optional_* answer std::nullopt for an absent value.
class CommandArgs {
 public:
  void set(std::string_view key, ArgValue value) { values_.emplace_back(key, std::move(value)); }
  bool has(std::string_view key) const;  // declared and not absent
  size_t size() const { return values_.size(); }

  const std::string& string(std::string_view key) const { return get<std::string>(key); }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  int64_t integer(std::string_view key) const { return get<int64_t>(key); }
  uint16_t port(std::string_view key) const { return static_cast<uint16_t>(get<uint64_t>(key)); }
  uint64_t count(std::string_view key) const { return get<uint64_t>(key); }
  double number(std::string_view key) const { return get<double>(key); }
  const Json& value(std::string_view key) const { return get<Json>(key); }  // also records
  const std::vector<std::string>& strings(std::string_view key) const {
    return get<std::vector<std::string>>(key);
  }
  const std::vector<uint8_t>& bytes(std::string_view key) const {
    return get<std::vector<uint8_t>>(key);
  }
  const std::vector<Json>& records(std::string_view key) const {
    return get<std::vector<Json>>(key);
  }
  ChannelRef channel(std::string_view key) const { return get<ChannelRef>(key); }

  std::optional<std::string> optional_string(std::string_view key) const {
    return optional<std::string>(key);
  }
  std::optional<bool> optional_boolean(std::string_view key) const { return optional<bool>(key); }
  std::optional<uint64_t> optional_count(std::string_view key) const {
    return optional<uint64_t>(key);
  }
  std::optional<double> optional_number(std::string_view key) const {
    return optional<double>(key);
  }
  std::optional<Json> optional_value(std::string_view key) const { return optional<Json>(key); }

  // The stored value as JSON (absent is null): for tests and logs.
  Json to_json() const;

 private:
  const ArgValue& find(std::string_view key) const;
  template <typename T>
  const T& get(std::string_view key) const {
    return std::get<T>(find(key));
  }
  template <typename T>
  std::optional<T> optional(std::string_view key) const {
    const ArgValue& v = find(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<T>(v);
  }

  std::vector<std::pair<std::string_view, ArgValue>> values_;
};

struct CommandSpec;

// "invalid args `{key}` for command `{name}`: {detail}".
Status invalid_args(std::string_view command, std::string_view key, const std::string& detail);

// Decodes one JSON parameter from the payload. Members are moved out of an
// object payload; a raw byte payload fails with the bytes-payload text. The
// failure is the full invalid-args text.
Result<ArgValue> decode_param(std::string_view command, const ParamSpec& param,
                              std::variant<Json, framework::RawBody>& payload);

// Decodes every JSON parameter of `spec` in declaration order into `out`,
// skipping the given ones; stops at the first failure.
Status decode_command_args(const CommandSpec& spec, std::variant<Json, framework::RawBody>& payload,
                           CommandArgs& out);

// A channel reference "__CHANNEL__:<id>".
Result<ChannelRef> decode_channel(const Json& value);

}  // namespace kavro::shell
