// transcription/engines/segment_join_test.cpp
#include "transcription/engines/segment_join.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/json.h"
#include "transcription/engines/output_normalise.h"

namespace kavro::stt {
namespace {

// Each case is checked two ways that must agree. First the pieces are appended one by one to a
// growing string. Then JSON segments carrying the same pieces under "text" are joined.
TEST(SegmentJoin, BlankOnlyBetweenWordsOfSpacedScripts) {
  struct Case {
    const char* name;
    std::vector<const char*> pieces;
    const char* joined;
  };
  // In these cases a blank appears only where two pieces meet between spaced scripts: Latin,
  // Cyrillic, Hangul, digits, or closing punctuation then a word. None goes next to CJK or kana,
  // and none goes where white space is already there. None goes where the next piece opens with
  // punctuation other than an opening bracket after a spaced word. Empty pieces add nothing.
  const Case cases[] = {
      {"English words",
       {"weekly planning meeting", "today we will"},
       "weekly planning meeting today we will"},
      {"sentence end then word",
       {"Hello everyone.", "Today we plan.", "OK?", "Yes"},
       "Hello everyone. Today we plan. OK? Yes"},
      {"comma, quote and bracket close",
       {"first,", "then \"this\"", "(aside)", "done"},
       "first, then \"this\" (aside) done"},
      {"digits", {"step", "2", "of 3"}, "step 2 of 3"},
      {"Cyrillic and accented Latin", {"Привет", "мир", "café", "naïve"}, "Привет мир café naïve"},
      {"Hangul is spaced", {"안녕하세요", "반갑습니다"}, "안녕하세요 반갑습니다"},
      {"CJK characters", {"今天我们开会", "讨论计划"}, "今天我们开会讨论计划"},
      {"CJK punctuation", {"好的。", "下一个，", "谢谢"}, "好的。下一个，谢谢"},
      {"kana", {"こんにちは", "カタカナ"}, "こんにちはカタカナ"},
      {"CJK then Latin", {"我们用", "Python", "写脚本"}, "我们用Python写脚本"},
      {"full stop of CJK then Latin", {"结束。", "Next"}, "结束。Next"},
      {"blank already at the end", {"meeting ", "today"}, "meeting today"},
      {"blank already at the start", {"meeting", " today"}, "meeting today"},
      {"line break kept", {"line one\n", "line two"}, "line one\nline two"},
      {"ideographic space kept", {"会议\u3000", "today"}, "会议\u3000today"},
      {"next starts with punctuation", {"word", ", more", "-dash", "!"}, "word, more-dash!"},
      {"opening bracket after a word", {"see", "(note)", "我们", "(注)"}, "see (note)我们(注)"},
      {"empty pieces add nothing", {"", "a", "", "b", ""}, "a b"},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const char* p : c.pieces) append_segment_text(text, p);
    EXPECT_EQ(text, c.joined) << c.name;

    // Each segment is a JSON object with a "text" field holding one piece, in the same order as
    // the string appends above.
    std::vector<Json> segments;
    for (const char* p : c.pieces) segments.push_back(Json{{"text", p}});
    EXPECT_EQ(join_segment_texts(segments), c.joined) << c.name;
  }
}

// A last character cut short, or a next piece that opens with a lone continuation byte, is not
// read as any script, so neither side earns a blank.
TEST(SegmentJoin, MalformedBytesGetNoBlank) {
  std::string text = "abc\xE4\xBD";  // cut in the middle of a character
  append_segment_text(text, "def");
  EXPECT_EQ(text,
            "abc\xE4\xBD"
            "def");
  text = "abc";
  append_segment_text(text, "\x80xyz");
  EXPECT_EQ(text, "abc\x80xyz");
}

}  // namespace
}  // namespace kavro::stt
