// transcription/engines/segment_join.h
// Joins the texts of transcript segments into one text: a blank between two
// pieces of a spaced script (Latin, Cyrillic, Greek, Hangul, ...) and nothing
// between characters of scripts written without blanks (Han, kana, Thai, ...).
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
