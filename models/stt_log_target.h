// The log target shared by the speech-to-text side: the models, the engines
// and the transcription jobs write under one name.
#pragma once

namespace kavro {

inline constexpr char kSttLogTarget[] = "kavro_desk::stt";

}  // namespace kavro
