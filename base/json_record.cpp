// base/json_record.cpp
#include "base/json_record.h"

namespace kavro {
Status read_record(const Json &value, std::string_view record,
                   const std::vector<RecordField> &fields) {
  if (value.is_object()) {
    for (const RecordField &field : fields) {
      auto it = value.find(field.name);
      if (it != value.end()) KAVRO_RETURN_IF_ERROR(field.read(*it));
    }
    return Status::Ok();
  }
  if (value.is_array()) {
    if (value.size() > fields.size()) {
      return InvalidArgument("invalid length " + std::to_string(value.size()) +
                             ", expected struct " + std::string(record) + " with " +
                             std::to_string(fields.size()) + " elements");
    }
    for (size_t i = 0; i < value.size(); ++i) KAVRO_RETURN_IF_ERROR(fields[i].read(value[i]));
    return Status::Ok();
  }
  return json_type_error(value, "struct " + std::string(record));
}

std::function<Status(const Json &)> read_into(std::string &target) {
  return [&target](const Json &v) -> Status {
    KAVRO_ASSIGN_OR_RETURN(target, decode_string(v));
    return Status::Ok();
  };
}

std::function<Status(const Json &)> read_into(bool &target) {
  return [&target](const Json &v) -> Status {
    KAVRO_ASSIGN_OR_RETURN(target, decode_bool(v));
    return Status::Ok();
  };
}

}  // namespace kavro
