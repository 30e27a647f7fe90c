// card/session_live.cpp
// The card's live audio: decode each completed stream chunk, hand it to the
// live session while the live feed is on, and report the input level.
#include <cmath>
#include <limits>

#include "card/session_actor.h"

namespace kavro::card {

void SessionActor::handle_audio_frame(const Bytes& chunk) {
  if (!live_decoder_) return;  // no stream information yet
  const std::vector<int16_t> samples = live_decoder_->push(chunk);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  live_samples_ = samples.size() > kMax - live_samples_ ? kMax : live_samples_ + samples.size();
  const uint64_t elapsed_ms = (live_samples_ > kMax / 1000 ? kMax : live_samples_ * 1000) / 16000;
  if (context_.live_sink && context_.live_feed &&
      context_.live_feed->load(std::memory_order_relaxed)) {
    (void)context_.live_sink->feed_recording_card_pcm(samples, elapsed_ms);
  }
  if (now() - last_level_ < context_.timings.level_interval) return;
  last_level_ = now();
  double sum = 0;
  for (int16_t s : samples) {
    const double v = s / 32768.0;
    sum += v * v;
  }
  const float level =
      samples.empty() ? 0.0f : std::min(1.0f, static_cast<float>(std::sqrt(sum / samples.size())));
  emit(Json{{"type", "level"}, {"level", level}, {"elapsedMs", elapsed_ms}});
}

}  // namespace kavro::card
