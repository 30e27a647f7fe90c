// shell/command_params.cpp
#include "shell/command_params.h"

#include <charconv>
#include <stdexcept>

#include "base/json_decode.h"
#include "shell/command_table.h"

namespace kavro::shell {
namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// Wraps a decoder answering Result<T> so that it stores an ArgValue.
template <typename T>
Result<ArgValue> as_arg(Result<T> r) {
  if (!r.ok()) return r.status();
  return ArgValue(std::move(r).value());
}

// Decodes a present, non-null member for one JSON parameter kind; the failure
// is the decoder's own mismatch text.
Result<ArgValue> decode_member(const ParamSpec& param, Json&& member) {
  switch (param.kind) {
    case ParamKind::kString:
      return as_arg(decode_string(member));
    case ParamKind::kBoolean:
      return as_arg(decode_bool(member));
    case ParamKind::kInteger:
      return as_arg(decode_i64(member));
    case ParamKind::kPort: {
      Result<uint16_t> port = decode_port(member);
      if (!port.ok()) return port.status();
      return ArgValue(static_cast<uint64_t>(*port));
    }
    case ParamKind::kCount:
      return as_arg(decode_u64(member));
    case ParamKind::kNumber:
      return as_arg(decode_f64(member));
    case ParamKind::kValue:
      return ArgValue(decode_value(std::move(member)));
    case ParamKind::kStringArray:
      return as_arg(decode_array<std::string>(std::move(member),
                                              [](Json&& item) { return decode_string(item); }));
    case ParamKind::kBytes:
      return as_arg(decode_bytes(member));
    case ParamKind::kRecord:
      if (param.check != nullptr) {
        KAVRO_RETURN_IF_ERROR(param.check(member));
        return ArgValue(std::move(member));
      }
      return as_arg(decode_object(std::move(member), param.record));
    case ParamKind::kRecordArray: {
      const std::string_view record = param.record;
      return as_arg(decode_array<Json>(std::move(member), [record](Json&& item) {
        return decode_object(std::move(item), record);
      }));
    }
    case ParamKind::kChannel:
      return as_arg(decode_channel(member));
    case ParamKind::kApp:
    case ParamKind::kWindow:
    case ParamKind::kState:
    case ParamKind::kRawRequest:
      break;
  }
  return Error("parameter `" + std::string(param.key) + "` is not a JSON argument");
}

}  // namespace

bool CommandArgs::has(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return !std::holds_alternative<std::monostate>(v);
  }
  return false;
}

const ArgValue& CommandArgs::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  throw std::logic_error("command argument `" + std::string(key) + "` is not declared");
}

Json CommandArgs::to_json() const {
  Json out = Json::object();
  for (const auto& [key, value] : values_) {
    Json& slot = out[std::string(key)];
    std::visit(
        [&slot](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            slot = nullptr;
          } else if constexpr (std::is_same_v<T, ChannelRef>) {
            slot = std::string(kChannelPrefix) + std::to_string(v.id);
          } else {
            slot = v;
          }
        },
        value);
  }
  return out;
}

Status invalid_args(std::string_view command, std::string_view key, const std::string& detail) {
  return InvalidArgument("invalid args `" + std::string(key) + "` for command `" +
                         std::string(command) + "`: " + detail);
}

Result<ArgValue> decode_param(std::string_view command, const ParamSpec& param,
                              std::variant<Json, framework::RawBody>& payload) {
  Json* object = std::get_if<Json>(&payload);
  if (object == nullptr) {
    return invalid_args(command, param.key,
                        "command " + std::string(command) + " expected a value for key " +
                            std::string(param.key) + " but the IPC call used a bytes payload");
  }
  Json* member = nullptr;
  if (object->is_object()) {
    auto it = object->find(param.key);
    if (it != object->end()) member = &*it;
  }
  if (param.optional && (member == nullptr || member->is_null())) return ArgValue();
  if (member == nullptr) {
    return invalid_args(
        command, param.key,
        "command " + std::string(command) + " missing required key " + std::string(param.key));
  }
  Result<ArgValue> decoded = decode_member(param, std::move(*member));
  if (!decoded.ok()) return invalid_args(command, param.key, decoded.error());
  return decoded;
}

Status decode_command_args(const CommandSpec& spec, std::variant<Json, framework::RawBody>& payload,
                           CommandArgs& out) {
  for (const ParamSpec& param : spec.param_list()) {
    if (!param.is_json()) continue;
    Result<ArgValue> value = decode_param(spec.name, param, payload);
    if (!value.ok()) return value.status();
    out.set(param.key, std::move(value).value());
  }
  return Status::Ok();
}

Result<ChannelRef> decode_channel(const Json& value) {
  const auto refused = [&value] {
    return InvalidArgument(
        "invalid channel reference " +
        (value.is_string() ? "`" + value.get<std::string>() + "`" : describe_json_value(value)) +
        ", expected a text \"" + std::string(kChannelPrefix) + "<id>\"");
  };
  if (!value.is_string()) return refused();
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() <= kChannelPrefix.size() ||
      text.compare(0, kChannelPrefix.size(), kChannelPrefix) != 0) {
    return refused();
  }
  ChannelRef ref;
  const char* first = text.data() + kChannelPrefix.size();
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, ref.id);
  if (ec != std::errc() || end != last) return refused();
  return ref;
}

}  // namespace kavro::shell
