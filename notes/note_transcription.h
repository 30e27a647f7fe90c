// notes/note_transcription.h
// Transcription of a note's voice clip: the note is marked "pending", the
// clip goes once through the default engine settings (when their model is
// not installed the note is "unavailable", whatever else is installed), and
// the outcome (the text, or why there is none) is written back only when
// the note still exists, still has the same clip and is still pending. Free
// functions; any thread. Both block while the engine runs, so the program
// calls them on the blocking pool. No lock is held while the engine runs;
// the re-read before the outcome is written keeps it off a note deleted or
// changed meanwhile.
//
//   KAVRO_ASSIGN_OR_RETURN(Json note, inspiration_transcribe(stt_context, clock, id));
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "transcription/engines/batch_adapter.h"

namespace kavro::notes {

inline constexpr char kModelMissingMessage[] = "本地 ASR 模型未安装，请先在设置中下载语音识别模型";
inline constexpr char kTranscriptDiscardedMessage[] = "灵感已删除或音频已更换，转写结果已丢弃";

// The command: checks the note and its clip, marks it "pending", refreshes
// its mirror, then runs transcribe_inspiration. Answers the updated note.
Result<Json> inspiration_transcribe(const stt::SttContext& ctx, const Clock& clock,
                                    std::string_view id);

// One transcription of `audio_path` for the stored `note` with the default
// engine settings, and the outcome applied to the note as it is stored by
// then. Answers the updated note; a failed engine answers its message (the
// note then says "failed").
Result<Json> transcribe_inspiration(const stt::SttContext& ctx, const Clock& clock,
                                    const Json& note, const std::string& audio_path);

}  // namespace kavro::notes
