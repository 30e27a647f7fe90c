// base/json_parse.cpp
#include "base/json_parse.h"

#include "base/json_events.h"

namespace kavro {

// Keeps the reader's byte count and nlohmann's full text, and returns false so the reader stops.
bool JsonBuilder::parse_error(std::size_t position, const std::string&,
                              const nlohmann::json::exception& ex) {
  error_position_ = position;
  error_text_ = ex.what();
  return false;
}

Json* JsonBuilder::place(Json v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Json& top = *open_.back();
  if (top.is_array()) {
    top.push_back(std::move(v));
    return &top.back();  // stays valid: nothing is added to `top` while it is open
  }
  // The key comes from the last key() call, so a repeated key overwrites its earlier value and the
  // last one is kept.
  Json& slot = top[key_];
  slot = std::move(v);
  return &slot;
}

bool JsonBuilder::open(Json v) {
  // Checked before placing: with 512 containers open, the 513th is refused and the read stops.
  if (open_.size() >= kMaxJsonDepth) {
    too_deep_ = true;
    return false;
  }
  open_.push_back(place(std::move(v)));
  return true;
}

std::string json_syntax_error_text(const JsonBuilder& builder, std::string_view text) {
  std::string what = builder.error_text();
  // "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error ..."
  // or "[json.exception.out_of_range.406] number overflow parsing '1e400'".
  if (what.starts_with("[")) {
    if (size_t end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
  }
  if (what.starts_with("parse error")) {
    // Drops nlohmann's "parse error at line L, column C: " because the place is appended below.
    if (size_t at = what.find(": "); at != std::string::npos) what.erase(0, at + 2);
  }
  const size_t read = builder.error_position();
  // The count includes the offending byte, so "[] x" read to 4 gives index 3, column 4.
  return what + json_position_text(text, read > 0 ? read - 1 : 0);
}

Result<Json> parse_json(std::string_view text) {
  JsonBuilder builder;
  bool ok = false;
  try {
    ok = read_outside_json_events(text, builder);
  } catch (const nlohmann::json::exception& ex) {
    return InvalidArgument(ex.what());
  }
  // Checked before `ok`, since a depth refusal also makes the read return false.
  if (builder.too_deep()) return InvalidArgument(kJsonTooDeep);
  if (!ok) return InvalidArgument(json_syntax_error_text(builder, text));
  return std::move(builder.root());
}

bool is_json_too_deep(const Status& status) {
  return !status.ok() && status.message().rfind(kJsonTooDeep, 0) == 0;
}

}  // namespace kavro
