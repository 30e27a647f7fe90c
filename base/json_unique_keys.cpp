// base/json_unique_keys.cpp
#include "base/json_unique_keys.h"

#include <set>
#include <string>
#include <vector>

#include "base/json_events.h"
#include "base/json_parse.h"

namespace kavro {
namespace {

constexpr std::string_view kDuplicateField = "duplicate field `";

// Forwards to JsonBuilder and keeps the keys seen in each open object.
class UniqueKeyBuilder final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return inner_.null(); }
  bool boolean(bool v) override { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) override { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override {
    return inner_.number_float(v, s);
  }
  bool string(string_t& v) override { return inner_.string(v); }
  bool binary(binary_t& v) override { return inner_.binary(v); }
  bool start_object(std::size_t n) override {
    keys_.emplace_back();
    return inner_.start_object(n);
  }
  bool key(string_t& k) override {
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
    keys_.emplace_back();  // keeps the stack aligned with the builder's
    return inner_.start_array(n);
  }
  bool end_array() override {
    keys_.pop_back();
    return inner_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::json::exception& ex) override {
    return inner_.parse_error(position, token, ex);
  }

  JsonBuilder& inner() { return inner_; }
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  JsonBuilder inner_;
  std::vector<std::set<std::string>> keys_;
  std::optional<std::string> duplicate_;
};

}  // namespace

Result<Json> parse_json_unique_keys(std::string_view text) {
  UniqueKeyBuilder builder;
  bool ok = false;
  try {
    ok = read_outside_json_events(text, builder);
  } catch (const nlohmann::json::exception& ex) {
    return InvalidArgument(ex.what());
  }
  if (builder.duplicate()) {
    return InvalidArgument(std::string(kDuplicateField) + *builder.duplicate() + "`");
  }
  if (builder.inner().too_deep()) return InvalidArgument(kJsonTooDeep);
  if (!ok) return InvalidArgument(json_syntax_error_text(builder.inner(), text));
  return std::move(builder.inner().root());
}

bool is_json_duplicate_field(const Status& status) {
  return status.code() == StatusCode::kInvalidArgument &&
         std::string_view(status.message()).substr(0, kDuplicateField.size()) == kDuplicateField;
}

}  // namespace kavro
