// fuzz/engine_output_fuzz.cpp
// Arbitrary bytes as what a speech engine leaves: FunASR's standard output,
// the JSON file of whisper and the script engines, and VibeVoice's standard
// output. No crash; every segment made is an object, and the record's text
// and order can be made from them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json_parse.h"
#include "transcription/engines/output_normalise.h"

namespace stt = kavro::stt;
using kavro::Json;

namespace {

void check_segments(std::vector<Json> segments) {
  for (const Json& segment : segments) {
    if (!segment.is_object()) std::abort();
    (void)stt::offset_ms(segment, "from", "startMs", "start");
  }
  stt::label_single_speaker(segments);
  (void)stt::join_segment_texts(segments);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (kavro::Result<Json> funasr = stt::parse_funasr_json(text); funasr.ok()) {
    const Json output = stt::normalize_funasr_output(*funasr);
    if (const Json* list = kavro::json_member(output, "segments"); list && list->is_array()) {
      check_segments(std::vector<Json>(list->begin(), list->end()));
    }
  }
  // The engines' JSON files are read with the depth-capped reader.
  if (kavro::Result<Json> file = kavro::parse_json(text); file.ok()) {
    check_segments(stt::normalize_whisper_output(*file));
  }
  if (std::optional<stt::SttOutput> vibe = stt::vibevoice_output(text)) {
    check_segments(vibe->segments);
  }
  return 0;
}
