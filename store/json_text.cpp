// store/json_text.cpp
#include "store/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "base/json_events.h"
#include "base/json_parse.h"
#include "base/path_text.h"

namespace kavro::store {
namespace {

// "[json.exception.parse_error.101] parse error at line 1, column 4: syntax
// error ..." -> "syntax error ...".
std::string reader_description(const std::string& what) {
  // Removes a leading bracketed tag such as "[json.exception.parse_error.101] " when it has a
  // closing "] ", and keeps the text whole otherwise.
  std::string text = what;
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  // Only a description that starts with "parse error" loses its prefix up to the first ": ", which
  // drops the reader's own position so that position_text can append ours; a later colon in the
  // description is kept.
  if (text.rfind("parse error", 0) == 0) {
    size_t colon = text.find(": ");
    if (colon != std::string::npos) text.erase(0, colon + 2);
  }
  return text;
}

// " at line {} column {}" for the byte at `index` (0-based; may be one past
// the end).
std::string position_text(std::string_view text, size_t index) {
  if (index > text.size()) index = text.size();
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start + 1);
}

void append_string(std::string& out, std::string_view raw) {
  std::string fixed;
  // Ill-formed bytes are replaced before escaping, so the output is valid UTF-8; `fixed` owns the
  // replaced text while `raw` views it.
  if (!is_valid_utf8(raw)) {
    fixed = utf8_lossy(raw);
    raw = fixed;
  }
  out += '"';
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

template <typename Int>
void append_integer(std::string& out, Int v) {
  // 24 bytes hold any 64-bit integer in decimal: at most 20 digits and a sign.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

void append_value(std::string& out, const Json& v, size_t indent);

template <typename It>
void append_elements(std::string& out, It begin, It end, size_t indent) {
  // An empty array stays on one line. Otherwise each element gets its own line at indent+2 and the
  // bracket closes at `indent`: [1,2] at indent 0 gives "[\n  1,\n  2\n]".
  if (begin == end) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (It it = begin; it != end; ++it) {
    if (it != begin) out += ",\n";
    out.append(indent + 2, ' ');
    append_value(out, *it, indent + 2);
  }
  out += '\n';
  out.append(indent, ' ');
  out += ']';
}

void append_value(std::string& out, const Json& v, size_t indent) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      append_integer(out, v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      append_integer(out, v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // JSON text has no form for NaN or infinity, so those values are written as null.
      out += std::isfinite(d) ? format_double(d) : "null";
      break;
    }
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::array:
      append_elements(out, v.begin(), v.end(), indent);
      break;
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      bool first = true;
      // Members are written in the order Json iterates them; nothing is sorted here.
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        append_string(out, key);
        out += ": ";
        append_value(out, member, indent + 2);
      }
      out += '\n';
      out.append(indent, ' ');
      out += '}';
      break;
    }
    default:  // binary and discarded values never come from JSON text
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

Result<Json> parse_json_text(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return Corruption("unexpected byte-order mark" + position_text(text, 0));
  }
  JsonBuilder builder;
  bool ok = false;
  try {
    ok = read_json_events(text, builder);
  } catch (const nlohmann::json::exception& ex) {
    // An exception from the reader carries no offset we use, so the error is placed at the end of
    // the text.
    return Corruption(reader_description(ex.what()) + position_text(text, text.size()));
  }
  // The depth check comes before the ok check, so an over-deep document fails with kJsonTooDeep
  // alone and no position.
  if (builder.too_deep()) return Corruption(kJsonTooDeep);
  if (!ok) {
    // The reader reports how many bytes it had read, the offending one included.
    size_t pos = builder.error_position();
    return Corruption(reader_description(builder.error_text()) +
                      position_text(text, pos > 0 ? pos - 1 : 0));
  }
  return std::move(builder.root());
}

std::string json_string_literal(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

std::string pretty_json(const Json& value) {
  std::string out;
  append_value(out, value, 0);
  return out;
}

std::string pretty_json_array(const std::vector<Json>& elements) {
  std::string out;
  append_elements(out, elements.begin(), elements.end(), 0);
  return out;
}

std::string pretty_json_element(const Json& element) {
  std::string out;
  // Indent 2 matches the two spaces join_json_elements puts before each element, so nested lines
  // line up with pretty_json_array's output.
  append_value(out, element, 2);
  return out;
}

std::string join_json_elements(const std::vector<std::string>& texts) {
  if (texts.empty()) return "[]";
  // The reserve counts "[" and "\n]" as 3 bytes, and each text plus ",\n  " (or "\n  " for the
  // first) as at most 4 more bytes.
  size_t size = 3;
  for (const std::string& t : texts) size += t.size() + 4;
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    out += texts[i];
  }
  out += "\n]";
  return out;
}

bool same_written_form(const Json& a, const Json& b) {
  // Types are compared first, so an integer never matches a float, and signed and unsigned
  // integers differ too.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // Comparing the bits separates 0.0 from -0.0.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Json::value_t::array:
      return a.size() == b.size() &&
             std::equal(a.begin(), a.end(), b.begin(),
                        [](const Json& x, const Json& y) { return same_written_form(x, y); });
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both iterators advance together. The sizes were found equal, so y stays in range, and a
      // key order that differs counts as a difference.
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !same_written_form(*x, *y)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::string format_double(double value) {
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
  char sci[40];
  // Scientific form with no precision gives the shortest digits that round-trip: 123.45 becomes
  // "1.2345e+02".
  auto end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  std::string_view s(sci, static_cast<size_t>(end - sci));
  std::string out;
  if (!s.empty() && s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars does not take a leading '+', so it is skipped before the exponent is parsed.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  // value = 0.d1d2...dk x 10^n
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;
  // For 123.45, digits "12345" give k 5 and n 3, so the next branch writes "123.45". For 3.0,
  // "3e+00" gives k 1 and n 1, so this branch writes "3.0".
  if (k <= n && n <= 15) {  // digits, zeros, ".0"
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 15) {  // dig.its
    out += digits.substr(0, static_cast<size_t>(n));
    out += '.';
    out += digits.substr(static_cast<size_t>(n));
  } else if (-4 < n && n <= 0) {  // 0.000digits
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {  // d.igitse+XX
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    const int x = n - 1;
    out += x < 0 ? "e-" : "e+";
    const int ax = x < 0 ? -x : x;
    // The exponent is padded to at least two digits, giving "e+05" rather than "e+5".
    if (ax < 10) out += '0';
    out += std::to_string(ax);
  }
  return out;
}

}  // namespace kavro::store
