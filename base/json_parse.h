// base/json_parse.h
// Reading JSON text that comes from outside (a socket, the page, a file, the
// network) with its nesting depth capped. nlohmann's copy and dump recurse
// once per level, so a value nested deeper than kMaxJsonDepth never enters
// the program; the reader here builds without recursion, and a syntax error
// costs no copy of the text (base/json_events.h).
// Pure functions, and a builder owned by the one call that uses it.
//
//   Result<Json> request = parse_json(line);
//   if (is_json_too_deep(request.status())) ...  // "JSON nested deeper than 512 levels"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace kavro {

// The most levels of arrays and objects one value may nest: "[]" is one level,
// "[{}]" two. Every reader of outside JSON refuses more with kJsonTooDeep.
inline constexpr std::size_t kMaxJsonDepth = 512;
inline constexpr char kJsonTooDeep[] = "JSON nested deeper than 512 levels";

// A SAX handler that builds the document without recursion and stops at the
// first container opened beyond kMaxJsonDepth. Keeps the reader's position
// and text of a syntax error.
class JsonBuilder final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(v); }
  bool number_unsigned(number_unsigned_t v) override { return add(v); }
  bool number_float(number_float_t v, const string_t&) override { return add(v); }
  bool string(string_t& v) override { return add(std::move(v)); }
  bool binary(binary_t& v) override { return add(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::json::exception& ex) override;

  Json& root() { return root_; }
  bool too_deep() const { return too_deep_; }
  // Bytes read when the syntax error was found (the offending one included)
  // and nlohmann's text of it.
  std::size_t error_position() const { return error_position_; }
  const std::string& error_text() const { return error_text_; }

 private:
  Json* place(Json v);
  bool add(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v);
  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> open_;  // containers being filled, innermost last
  std::string key_;
  bool too_deep_ = false;
  std::size_t error_position_ = 0;
  std::string error_text_;
};

// One JSON value (white space around it allowed); a text of 1 MiB or more
// is checked whole before anything is built from it. Failures, all
// kInvalidArgument: kJsonTooDeep, or nlohmann's description of the syntax
// error and where it is, quoting at most a short excerpt of the text
// ("syntax error while parsing value - invalid literal; last read: '[] x';
// expected end of input at line 1 column 4").
Result<Json> parse_json(std::string_view text);

// The text of the syntax error `builder` met in `text`, as parse_json gives it.
std::string json_syntax_error_text(const JsonBuilder& builder, std::string_view text);

// True for the failure of a reader that met a value nested too deeply.
bool is_json_too_deep(const Status& status);

}  // namespace kavro
