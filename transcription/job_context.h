// transcription/job_context.h
// What a transcription job runs with: the engines' context (folders, model
// sources, region, child tracking), the program's clock, the event sink of
// the page and the hook that names speakers by voiceprint. A plain value
// copied into each job's thread; its members are safe to use from there.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "transcription/engines/batch_adapter.h"

namespace kavro::transcription {

// Sends one event to every window; failures are ignored.
using EmitFn = std::function<void(std::string_view event, const OrderedJson& payload)>;

// Names the speakers of one file's segments (audio path, segments changed in
// place). Empty: no naming.
using NameSpeakersFn =
    std::function<Status(const std::string& audio_path, std::vector<Json>& segments)>;

struct JobContext {
  stt::SttContext stt;
  const Clock* clock = nullptr;
  EmitFn emit;
  NameSpeakersFn name_speakers;

  // True once the program is ending: a job then writes nothing more (the
  // next start marks its record interrupted).
  bool program_ending() const { return stt.children && stt.children->stopping(); }
};

}  // namespace kavro::transcription
