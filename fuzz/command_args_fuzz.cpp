// fuzz/command_args_fuzz.cpp
// Arbitrary bytes, read as JSON (anything else is skipped), are decoded as the
// argument object of every command, and also as the member of every JSON
// argument key. Decoding must answer a value or a failure text: no crash, no
// hang, no leak.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "base/json.h"
#include "framework/invocation.h"
#include "shell/command_params.h"
#include "shell/command_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kavro::Json;
  const Json parsed = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return 0;
  for (const kavro::shell::CommandSpec& spec : kavro::shell::all_commands()) {
    // The input as the whole argument object.
    std::variant<Json, kavro::framework::RawBody> payload = parsed;
    kavro::shell::CommandArgs args;
    kavro::Status status = kavro::shell::decode_command_args(spec, payload, args);
    if (status.ok()) (void)args.to_json();

    // The input as the value of each key in turn.
    for (const kavro::shell::ParamSpec& param : spec.param_list()) {
      if (!param.is_json()) continue;
      std::variant<Json, kavro::framework::RawBody> keyed = Json{{std::string(param.key), parsed}};
      kavro::Result<kavro::shell::ArgValue> value =
          kavro::shell::decode_param(spec.name, param, keyed);
      (void)value;
    }
  }
  return 0;
}
