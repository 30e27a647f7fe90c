// base/json_record.cpp
#include "base/json_record.h"

#include <optional>
#include <set>

#include "base/json_parse.h"

namespace kavro {
namespace {

// Builds through JsonBuilder and stops at a repeated member name.
class UniqueKeyBuilder final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return inner_.null(); }
  bool boolean(bool v) override { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) override { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t &s) override {
    return inner_.number_float(v, s);
  }
  bool string(string_t &v) override { return inner_.string(v); }
  bool binary(binary_t &v) override { return inner_.binary(v); }
  bool start_object(std::size_t n) override {
    keys_.emplace_back();
    return inner_.start_object(n);
  }
  bool key(string_t &k) override {
    if (!keys_.back().insert(k).second) {
      duplicate_ = k;
      return false;
    }
    return inner_.key(k);
  }
  bool end_object() override {
    keys_.pop_back();
    return inner_.end_object();
  }
  bool start_array(std::size_t n) override {
    keys_.emplace_back();  // keeps the stack in step with the builder's
    return inner_.start_array(n);
  }
  bool end_array() override {
    keys_.pop_back();
    return inner_.end_array();
  }
  bool parse_error(std::size_t position, const std::string &token,
                   const nlohmann::json::exception &ex) override {
    return inner_.parse_error(position, token, ex);
  }

  JsonBuilder inner_;
  std::vector<std::set<std::string>> keys_;
  std::optional<std::string> duplicate_;
};

}  // namespace

Result<Json> parse_json_unique(std::string_view text) {
  UniqueKeyBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception &ex) {
    return InvalidArgument(ex.what());
  }
  if (builder.duplicate_) return InvalidArgument("duplicate field `" + *builder.duplicate_ + "`");
  if (builder.inner_.too_deep()) return InvalidArgument(kJsonTooDeep);
  if (!ok) {
    std::string what = builder.inner_.error_text();
    if (size_t at = what.find(": "); at != std::string::npos) what.erase(0, at + 2);
    return InvalidArgument(what);
  }
  return std::move(builder.inner_.root());
}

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
