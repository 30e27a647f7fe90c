// transcription/engines/segment_join.h
// Joins the texts of transcript segments into one text: a blank between two
// pieces of a spaced script (Latin, Cyrillic, Greek, Hangul, ...) and nothing
// between characters of scripts written without blanks (Han, kana, Thai, ...).
// The whole text of a transcript is the segment texts joined this way. Joining
// them with nothing at all, the rule for Chinese and Japanese, would glue the
// last word of one segment to the first word of the next in English, Russian
// or Korean ("hello world" + "second piece" -> "hello worldsecond piece"), a
// plainly wrong transcript; so texts of spaced scripts get the blank their
// writing has, and only the texts of unspaced scripts are joined with nothing.
// Pure functions on values; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kavro::stt {

// Appends `piece` to `text`, with a blank first when the last character of
// `text` is a letter or digit of a spaced script, or a closing mark of one
// (".", ",", "!", "?", ")", ...), and the first character of `piece` is a
// letter or digit of a spaced script or an opening mark ("(", "[", ...). A blank already on either
// side is kept and no second one is added. An empty piece adds nothing.
void append_segment_text(std::string& text, std::string_view piece);

}  // namespace kavro::stt
