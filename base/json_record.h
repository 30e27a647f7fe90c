// base/json_record.h
// Reading typed records from JSON (read the text with parse_json_unique_keys
// of base/json_unique_keys.h, which refuses duplicate member names): a record is an object (unknown
// members ignored, missing ones keep their defaults, a wrong type refused) or an array read by
// position in declaration order (surplus elements refused). Pure functions; no shared state.
//
//   KAVRO_ASSIGN_OR_RETURN(Json json, parse_json_unique_keys(text));
//   KAVRO_RETURN_IF_ERROR(read_record(json, "Config", {{"enabled",
//   read_into(cfg.enabled)}}));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_decode.h"
#include "base/json_unique_keys.h"
#include "base/status.h"

namespace kavro {

// One member of a record: its name and how its value is stored.
struct RecordField {
  std::string_view name;
  std::function<Status(const Json &)> read;
};

// Reads `value` into the fields (see above). An array longer than the field
// list fails with "invalid length <n>, expected struct <record> with <m>
// elements"; anything but an object or array with "invalid type: ..., expected
// struct <record>".
Status read_record(const Json &value, std::string_view record,
                   const std::vector<RecordField> &fields);

// Readers for the common member types.
std::function<Status(const Json &)> read_into(std::string &target);
std::function<Status(const Json &)> read_into(bool &target);

}  // namespace kavro
