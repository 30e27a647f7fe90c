// base/json_parse_test.cpp
// The capped reader: values up to the limit arrive whole, deeper ones are
// refused with the one text however deep they go, and nothing recurses. It
// reads what nlohmann reads, says what nlohmann says of a syntax error, but
// quotes only a short excerpt and never holds the text twice.
#include "base/json_parse.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "base/json_events.h"
#include "base/json_unique_keys.h"
#include "testing/nested_json.h"

namespace kavro {
namespace {

std::string nested(size_t levels, bool objects) { return testing::nested_json(levels, objects); }

size_t depth_of(const Json& value) {
  size_t depth = 0;
  const Json* at = &value;
  while (at->is_structured()) {
    ++depth;
    if (at->empty()) break;
    at = at->is_array() ? &(*at)[0] : &at->begin().value();
  }
  return depth;
}

TEST(ParseJson, DepthTable) {
  ASSERT_EQ(kMaxJsonDepth, 512u);
  ASSERT_EQ(std::string(kJsonTooDeep),
            "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  struct Case {
    size_t levels;
    bool ok;
  } cases[] = {{1, true}, {511, true}, {512, true}, {513, false}, {1000000, false}};
  for (bool objects : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((objects ? "objects, " : "arrays, ") + std::to_string(c.levels));
      Result<Json> parsed = parse_json(nested(c.levels, objects));
      ASSERT_EQ(parsed.ok(), c.ok) << parsed.error();
      if (c.ok) {
        EXPECT_EQ(depth_of(*parsed), c.levels);
        // A value within the limit copies and dumps without trouble.
        Json copy = *parsed;
        EXPECT_EQ(copy.dump(), nested(c.levels, objects));
      } else {
        EXPECT_EQ(parsed.status(), InvalidArgument(kJsonTooDeep));
        EXPECT_TRUE(is_json_too_deep(parsed.status()));
      }
    }
  }
}

TEST(ParseJson, ValuesAndSyntaxErrors) {
  EXPECT_EQ(parse_json(R"( {"b":[1,2.5,"x",null,true],"a":{}} )").value(),
            Json({{"a", Json::object()}, {"b", {1, 2.5, "x", nullptr, true}}}));
  EXPECT_EQ(parse_json("7").value(), Json(7));
  for (const char* bad : {"", "{", "[1,]", "{} x", "nul", "\"open"}) {
    Result<Json> parsed = parse_json(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.status().code(), StatusCode::kInvalidArgument);
    EXPECT_FALSE(is_json_too_deep(parsed.status())) << parsed.error();
    EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
  }
  // A syntax error past the limit still reads as too deep: the depth is met first.
  EXPECT_TRUE(is_json_too_deep(parse_json(std::string(600, '[') + "x").status()));
  EXPECT_FALSE(is_json_too_deep(Status::Ok()));
}

// nlohmann's own text of a syntax error as parse_json words it: its
// description, then " at line L column C" from its own "parse error at line
// L, column C: " (an overflow names no place: `where` then).
std::string nlohmann_error(const std::string& text, const std::string& where) {
  JsonBuilder builder;
  if (Json::sax_parse(text.begin(), text.end(), &builder)) return "";
  const std::string& what = builder.error_text();
  const std::regex placed(R"(\[json\.exception\.parse_error\.101\] parse error at line (\d+), column (\d+): (.*))");
  std::smatch m;
  if (!std::regex_match(what, m, placed)) return what.substr(what.find("] ") + 2) + where;
  return m[3].str() + " at line " + m[1].str() + " column " + m[2].str();
}

TEST(ParseJson, ReadsWhatNlohmannReadsAndSaysWhatItSays) {
  const std::string valid[] = {
      R"({"a" : [1, -2, 3.5e2, 18446744073709551615, true, false, null] })",
      " \t\r\n\"spaced  \\\" \\\\ \\n inside\" \n",
      R"({"k":"\u00e9\ud83d\ude00","e":"","n":{"m":[[],{}]}})",
      "\xEF\xBB\xBF[1]",
      std::string("[1]\0after", 9),
  };
  for (const std::string& text : valid) {
    Result<Json> ours = parse_json(text);
    ASSERT_TRUE(ours.ok()) << text << ": " << ours.error();
    EXPECT_EQ(*ours, Json::parse(text)) << text;
  }
  // None of these read more than the excerpt holds before the error, so the
  // quoted bytes are nlohmann's too.
  const std::string errors[] = {
      "",          "[] x",         "{",        "[1,]",     "[1 2]",      "{\"a\" 1}",
      "{\"a\":1 \"b\"}", "{1:2}",     "[\n  1,\n  2", "nul",     "\"open",     "\"a\x01\"",
      "\"\\x\"",     "-x",           "\xEF\xBB[]", "[1e400]", "[{\"a\":[1]]", "\"\xFF\"",
  };
  for (const std::string& text : errors) {
    Result<Json> ours = parse_json(text);
    ASSERT_FALSE(ours.ok()) << text;
    const std::string theirs = nlohmann_error(text, " at line 1 column 6");
    ASSERT_FALSE(theirs.empty()) << text;
    EXPECT_EQ(ours.error(), theirs) << text;
    EXPECT_EQ(parse_json_unique_keys(text).error(), ours.error()) << text;
  }
}

// However large the answer, its error quotes a few bytes and names the place.
TEST(ParseJson, AnErrorQuotesAShortExcerptOfAHugeAnswer) {
  const size_t n = 4 << 20;
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"blanks, then a control byte", std::string(n, ' ') + "\x01",
       "syntax error while parsing value - invalid literal; last read: '\xE2\x80\xA6" +
           std::string(39, ' ') + "<U+0001>' at line 1 column " + std::to_string(n + 1)},
      {"line breaks in an array, then a stray letter",
       "[" + std::string(n, '\n') + "x",
       "syntax error while parsing value - invalid literal; last read: '\xE2\x80\xA6" +
           [] {
             std::string s;
             for (int i = 0; i < 39; ++i) s += "<U+000A>";
             return s;
           }() +
           "x' at line " + std::to_string(n + 1) + " column 1"},
      {"a long string with a raw line break",
       "\"" + std::string(n, 'a') + "\n\"",
       "syntax error while parsing value - invalid string: control character U+000A (LF) must be "
       "escaped to \\u000A or \\n; last read: '\xE2\x80\xA6" +
           std::string(39, 'a') + "<U+000A>' at line 1 column " + std::to_string(n + 2)},
      {"a long string, then a stray letter", "\"" + std::string(n, 'a') + "\" x",
       "syntax error while parsing value - invalid literal; last read: '\xE2\x80\xA6" +
           std::string(37, 'a') + "\" x'; expected end of input at line 1 column " +
           std::to_string(n + 4)},
      {"a number too large", "[1" + std::string(n, '0') + ".5]",
       "number overflow parsing '\xE2\x80\xA6" + std::string(38, '0') + ".5' at line 1 column " +
           std::to_string(n + 4)},
  };
  for (const Case& c : cases) {
    Result<Json> parsed = parse_json(c.text);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error(), c.message) << c.name;
  }
}

// An answer of 1 MiB and more is checked before it is read, with the runs of
// plain string content left out; the check must say of each what reading it
// whole says (the same error, place and excerpt), and let through what
// reading it whole takes.
std::string read_whole(const std::string& text) {
  JsonBuilder builder;
  if (read_json_events(text, builder)) return "read";
  return json_syntax_error_text(builder, text);
}

TEST(ParseJson, CheckingAHugeAnswerSaysWhatReadingItSays) {
  const std::string run = std::string(1 << 20, 'a');
  const std::string han = [] {
    std::string s;
    while (s.size() < (1 << 20)) s += "\xE4\xBC\x9A\xE8\xAE\xAE \xF0\x9F\x98\x80 \xC3\xA9 ";
    return s;
  }();
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"valid: ASCII, escapes, \\u digits", "[\"" + run + "\\u0041\\n\\ud83d\\ude00" + run + "\"]"},
      {"valid: every length of UTF-8", "{\"" + han + "\":\"" + han + "\"}"},
      {"a raw line break after a run", "\"" + run + "\nb\""},
      {"a bad escape after a run", "\"" + han + "\\x\""},
      {"a \\u escape with a letter that is no digit", "\"" + run + "\\u00g0\""},
      {"a lone high surrogate", "\"" + run + "\\ud83dx\""},
      {"a cut-off UTF-8 sequence", "\"" + han + "\xE4\xBC\""},
      {"an overlong encoding", "\"" + run + "\xC0\xAF\""},
      {"a surrogate in UTF-8", "\"" + han + "\xED\xA0\x80\""},
      {"beyond U+10FFFF", "\"" + run + "\xF4\x90\x80\x80\""},
      {"a string cut off", "[\"" + han},
      {"a key cut off in a run", "{\"" + run},
      {"a stray letter after the string", "\"" + han + "\" x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.text.size(), 1u << 20);
    const std::string whole = read_whole(c.text);
    Result<Json> checked = parse_json(c.text);
    EXPECT_EQ(checked.ok() ? "read" : checked.error(), whole);
  }
}

// A capacity check, not a timing: the peak resident size while the reader
// refuses an 8 MiB answer (already in memory) grows by far less than the
// answer's own size. (The limit is a share of the answer, so a larger answer
// would only cost more time: a copy of it, or a buffer that grows with it,
// shows at any size.)
long resident_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

TEST(ParseJson, RefusingAHugeAnswerHoldsNoCopyOfIt) {
  const size_t n = 8 << 20;
  // Each answer is made only when its turn comes: one at a time in memory.
  struct Case {
    const char* name;
    std::function<std::string(size_t)> text;  // of about this many bytes
  } cases[] = {
      {"blanks, then a control byte",
       [](size_t bytes) { return std::string(bytes, ' ') + "\x01"; }},
      {"line breaks, then a control byte",
       [](size_t bytes) { return std::string(bytes, '\n') + "\x01"; }},
      {"an open array of blanks and a stray letter",
       [](size_t bytes) { return "[" + std::string(bytes, ' ') + "x"; }},
      {"a long string, then a stray letter",
       [](size_t bytes) { return "\"" + std::string(bytes, 'a') + "\" x"; }},
      {"a long string of Chinese cut off",
       [](size_t bytes) {
         std::string text = "[\"";
         while (text.size() < bytes) text += "\xE4\xBC\x9A\xE8\xAE\xAE";
         return text;
       }},
      {"records cut off",
       [](size_t bytes) {
         std::string text = "[";
         while (text.size() < bytes) text += R"({"id":"local:1","title":"Weekly sync","n":12},)";
         return text;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader's code is read in from the program file the first time it
    // runs, which the resident size counts too: a smaller answer first.
    EXPECT_FALSE(parse_json(c.text(1 << 20)).ok());
    const std::string text = c.text(n);
    ::malloc_trim(0);  // freed memory left resident would hide a copy
    const long before = resident_kib("VmRSS");
    FILE* clear = std::fopen("/proc/self/clear_refs", "w");
    ASSERT_NE(clear, nullptr);
    std::fputs("5", clear);  // the peak starts again from here
    std::fclose(clear);
    EXPECT_FALSE(parse_json(text).ok());
    const long grown_kib = resident_kib("VmHWM") - before;
    EXPECT_LT(grown_kib, static_cast<long>(n / 1024 / 4)) << grown_kib << " KiB";
  }
}

}  // namespace
}  // namespace kavro
