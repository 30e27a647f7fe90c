// transcription/engines/engine_choice.h
// The engine a recording's run takes when the recording carries no engine
// settings of its own (a saved live session, an audio editor's output): the
// settings configured for its language, or the default. When that model is
// not installed an installed one runs instead, so that such a recording is
// transcribed whenever a model is there: the first installed model of the
// configured engine, else the first installed model of any engine that can
// run here, in catalogue order (the voiceprint model is no transcription
// engine). The page shows the same choice on the Transcription card. A
// note's voice clip takes no part in this: it runs the default settings or
// is "unavailable" (notes/note_transcription.h). Reads the settings file and
// the model folders; no state; any thread.
//
//   models::ProviderConfig config = configured_engine(ctx, clock, language);
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "models/engine_config.h"
#include "transcription/engines/batch_adapter.h"

namespace kavro::stt {

// `configured` when its model is installed (or nothing else is); else an
// installed model as above, with the configured hotword package and
// expected speakers where the engine takes them.
models::ProviderConfig installed_engine(const SttContext& ctx,
                                        const models::ProviderConfig& configured);

// installed_engine of models::resolve_provider(app, clock, language, none).
models::ProviderConfig configured_engine(const SttContext& ctx, const Clock& clock,
                                         const std::optional<std::string>& language);

}  // namespace kavro::stt
