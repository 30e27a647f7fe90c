// base/json_events.cpp
// nlohmann's own lexer over an input that folds white space, driven by a loop
// that follows nlohmann's parser step for step (detail::parser::sax_parse) but
// builds its error texts from the original text. nlohmann's parser quotes the
// lexer's whole token string, which holds every byte read since the last
// scalar token (white space included): one answer of 60 MiB of blanks cost
// several hundred MiB to refuse.
#include "base/json_events.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

namespace kavro {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the plain string content at `at`: one printable ASCII byte
// other than a quote or a backslash, or one complete UTF-8 sequence the lexer
// takes (the ranges of its own check); 0 for anything else. Any run of such
// pieces is valid string content, as is any one of them.
std::size_t plain_length(const char* at, const char* end) {
  const auto within = [end](const char* p, unsigned lo, unsigned hi) {
    return p < end && static_cast<unsigned char>(*p) >= lo && static_cast<unsigned char>(*p) <= hi;
  };
  const unsigned c = static_cast<unsigned char>(*at);
  if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') return 1;
  if (c >= 0xC2 && c <= 0xDF) return within(at + 1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return within(at + 1, lo, hi) && within(at + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return within(at + 1, lo, hi) && within(at + 2, 0x80, 0xBF) && within(at + 3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// The lexer's input: the text's bytes, except that outside strings a run of
// white space reaches the lexer as one blank. The lexer keeps every byte it
// reads until the next scalar token, so it never holds a long run. When the
// text is only checked (`fold_strings`), a run of plain string content after
// its first character is left out too: the lexer would otherwise hold a
// long string twice (raw and decoded) only to find the answer bad.
class FoldingInput {
 public:
  using char_type = char;

  // `dropped` counts the bytes of the text that never reach the lexer.
  FoldingInput(std::string_view text, std::size_t* dropped, bool fold_strings)
      : at_(text.data()),
        end_(text.data() + text.size()),
        dropped_(dropped),
        fold_strings_(fold_strings) {}

  std::char_traits<char>::int_type get_character() {
    if (skip_blanks_) {
      skip_blanks_ = false;
      while (at_ != end_ && is_blank(*at_)) {
        ++at_;
        ++*dropped_;
      }
    }
    if (skip_plain_) {
      skip_plain_ = false;
      while (at_ != end_) {
        const std::size_t length = plain_length(at_, end_);
        if (length == 0) break;
        at_ += length;
        *dropped_ += length;
      }
    }
    if (at_ == end_) return std::char_traits<char>::eof();
    const char* const here = at_;
    char c = *at_++;
    if (in_string_) {
      if (pass_left_ > 0) {
        // The rest of a \u escape's digits or of a UTF-8 sequence: they
        // reach the lexer as they are, then a run may be left out.
        if (--pass_left_ == 0) skip_plain_ = fold_after_pass_;
      } else if (escaped_) {
        escaped_ = false;
        if (c == 'u') {
          pass_left_ = 4;
          fold_after_pass_ = false;
        }
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      } else if (fold_strings_) {
        const std::size_t length = plain_length(here, end_);
        if (length == 1) skip_plain_ = true;
        if (length > 1) {
          pass_left_ = static_cast<int>(length) - 1;
          fold_after_pass_ = true;
        }
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (is_blank(c)) {
      skip_blanks_ = true;
      c = ' ';
    }
    return std::char_traits<char>::to_int_type(c);
  }

 private:
  const char* at_;
  const char* end_;
  bool in_string_ = false;
  bool escaped_ = false;
  bool skip_blanks_ = false;
  bool skip_plain_ = false;
  int pass_left_ = 0;  // bytes that reach the lexer unfolded
  bool fold_after_pass_ = false;
  std::size_t* dropped_;
  bool fold_strings_;
};

using Lexer = nlohmann::detail::lexer<Json, FoldingInput>;
using Token = Lexer::token_type;

// At most kJsonExcerptBytes of `bytes`, its end kept, with control bytes
// written as nlohmann writes them ("<U+000A>") and "…" where it was cut.
std::string excerpt(std::string_view bytes) {
  std::string out;
  if (bytes.size() > kJsonExcerptBytes) {
    bytes.remove_prefix(bytes.size() - kJsonExcerptBytes);
    while (!bytes.empty() && (static_cast<unsigned char>(bytes.front()) & 0xC0) == 0x80) {
      bytes.remove_prefix(1);
    }
    out = "\xE2\x80\xA6";
  }
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) <= 0x1F) {
      char escaped[9];
      std::snprintf(escaped, sizeof escaped, "<U+%.4X>", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

class EventReader {
 public:
  EventReader(std::string_view text, nlohmann::json_sax<Json>& sax, bool fold_strings)
      : text_(text), lexer_(FoldingInput(text, &dropped_, fold_strings)), sax_(sax) {}

  // detail::parser::sax_parse(sax, strict = true).
  bool run() {
    next();
    if (!values()) return false;
    if (next() != Token::end_of_input) return syntax_error(Token::end_of_input, "value");
    return true;
  }

 private:
  Token next() { return last_ = lexer_.scan(); }

  // Bytes of the text the lexer has read (nlohmann counts the end of the
  // text as one).
  std::size_t position() const { return lexer_.get_position().chars_read_total + dropped_; }

  nlohmann::detail::position_t place() const {
    nlohmann::detail::position_t at;
    at.chars_read_total = position();
    const std::string_view read = text_.substr(0, std::min(at.chars_read_total, text_.size()));
    const std::size_t line_start = read.rfind('\n');
    at.lines_read = static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    at.chars_read_current_line =
        line_start == std::string_view::npos ? at.chars_read_total
                                             : at.chars_read_total - line_start - 1;
    return at;
  }

  std::string last_read() const {
    return excerpt(text_.substr(0, std::min(position(), text_.size())));
  }

  // detail::parser::exception_message, with the excerpt for the token string.
  bool syntax_error(Token expected, const std::string& context) {
    std::string message = "syntax error while parsing " + context + " - ";
    const std::string read = last_read();
    if (last_ == Token::parse_error) {
      message += std::string(lexer_.get_error_message()) + "; last read: '" + read + "'";
    } else {
      message += std::string("unexpected ") + Lexer::token_type_name(last_);
    }
    if (expected != Token::uninitialized) {
      message += std::string("; expected ") + Lexer::token_type_name(expected);
    }
    return sax_.parse_error(position(), read,
                            nlohmann::detail::parse_error::create(101, place(), message, nullptr));
  }

  // detail::parser::sax_parse_internal: one value, its containers without
  // recursion.
  bool values() {
    std::vector<bool> in_array;  // innermost last: true for an array
    bool closed = false;         // a container just closed: go to the state check
    for (;;) {
      if (!closed) {
        switch (last_) {
          case Token::begin_object:
            if (!sax_.start_object(static_cast<std::size_t>(-1))) return false;
            if (next() == Token::end_object) {
              if (!sax_.end_object()) return false;
              break;
            }
            if (last_ != Token::value_string) {
              return syntax_error(Token::value_string, "object key");
            }
            if (!sax_.key(lexer_.get_string())) return false;
            if (next() != Token::name_separator) {
              return syntax_error(Token::name_separator, "object separator");
            }
            in_array.push_back(false);
            next();
            continue;
          case Token::begin_array:
            if (!sax_.start_array(static_cast<std::size_t>(-1))) return false;
            if (next() == Token::end_array) {
              if (!sax_.end_array()) return false;
              break;
            }
            in_array.push_back(true);
            continue;
          case Token::value_float: {
            const double value = lexer_.get_number_float();
            if (!std::isfinite(value)) {
              const std::string number = excerpt(lexer_.get_string());
              return sax_.parse_error(
                  position(), number,
                  nlohmann::detail::out_of_range::create(
                      406, "number overflow parsing '" + number + "'", nullptr));
            }
            if (!sax_.number_float(value, lexer_.get_string())) return false;
            break;
          }
          case Token::literal_false:
            if (!sax_.boolean(false)) return false;
            break;
          case Token::literal_null:
            if (!sax_.null()) return false;
            break;
          case Token::literal_true:
            if (!sax_.boolean(true)) return false;
            break;
          case Token::value_integer:
            if (!sax_.number_integer(lexer_.get_number_integer())) return false;
            break;
          case Token::value_string:
            if (!sax_.string(lexer_.get_string())) return false;
            break;
          case Token::value_unsigned:
            if (!sax_.number_unsigned(lexer_.get_number_unsigned())) return false;
            break;
          case Token::parse_error:
            return syntax_error(Token::uninitialized, "value");
          default:  // a token that cannot start a value
            return syntax_error(Token::literal_or_value, "value");
        }
      }
      closed = false;
      if (in_array.empty()) return true;
      if (in_array.back()) {
        if (next() == Token::value_separator) {
          next();
          continue;
        }
        if (last_ != Token::end_array) return syntax_error(Token::end_array, "array");
        if (!sax_.end_array()) return false;
        in_array.pop_back();
        closed = true;
        continue;
      }
      if (next() == Token::value_separator) {
        if (next() != Token::value_string) return syntax_error(Token::value_string, "object key");
        if (!sax_.key(lexer_.get_string())) return false;
        if (next() != Token::name_separator) {
          return syntax_error(Token::name_separator, "object separator");
        }
        next();
        continue;
      }
      if (last_ != Token::end_object) return syntax_error(Token::end_object, "object");
      if (!sax_.end_object()) return false;
      in_array.pop_back();
      closed = true;
    }
  }

  std::string_view text_;
  std::size_t dropped_ = 0;  // before lexer_, whose input counts into it
  Lexer lexer_;
  nlohmann::json_sax<Json>& sax_;
  Token last_ = Token::uninitialized;
};

// The handler of the checking pass: builds nothing, keeps the first error.
class CheckOnly final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& last,
                   const nlohmann::detail::exception& ex) override {
    position_ = position;
    last_ = last;
    if (const auto* parse = dynamic_cast<const nlohmann::detail::parse_error*>(&ex)) {
      error_ = std::make_exception_ptr(*parse);
    } else if (const auto* range = dynamic_cast<const nlohmann::detail::out_of_range*>(&ex)) {
      error_ = std::make_exception_ptr(*range);
    }
    return false;
  }

  // Hands the error met to `sax`, as the reading pass would have.
  bool replay(nlohmann::json_sax<Json>& sax) const {
    try {
      std::rethrow_exception(error_);
    } catch (const nlohmann::detail::exception& ex) {
      return sax.parse_error(position_, last_, ex);
    }
  }

 private:
  std::size_t position_ = 0;
  std::string last_;
  std::exception_ptr error_;
};

// From this size on, an outside text is checked before its events go to the
// handler: what a handler builds from a long valid beginning (a document's
// values take several times their text) is then never built for an answer
// that turns out bad, such as one cut off in transfer.
constexpr std::size_t kCheckFirstBytes = 1 << 20;

}  // namespace

bool read_json_events(std::string_view text, nlohmann::json_sax<Json>& sax) {
  return EventReader(text, sax, /*fold_strings=*/false).run();
}

bool read_outside_json_events(std::string_view text, nlohmann::json_sax<Json>& sax) {
  if (text.size() >= kCheckFirstBytes) {
    CheckOnly check;
    if (!EventReader(text, check, /*fold_strings=*/true).run()) return check.replay(sax);
  }
  return EventReader(text, sax, /*fold_strings=*/false).run();
}

std::string json_position_text(std::string_view text, std::size_t index) {
  if (index > text.size()) index = text.size();
  const std::string_view before = text.substr(0, index);
  const std::size_t line_start = before.rfind('\n');
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t column =
      line_start == std::string_view::npos ? index + 1 : index - line_start;
  return " at line " + std::to_string(line + 1) + " column " + std::to_string(column);
}

}  // namespace kavro
