// card/session_live.cpp
// The card's live audio: decode each completed stream chunk, hand it to the
// live session in whole 320-sample frames while the live feed is on (the rest
// waits for the next chunk), and report the input level.
#include <cmath>
#include <limits>

#include "card/session_actor.h"

namespace kavro::card {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kMax - a ? kMax : a + b; }
uint64_t samples_to_ms(uint64_t samples) {
  return (samples > kMax / 1000 ? kMax : samples * 1000) / 16000;
}

}  // namespace

void SessionActor::handle_audio_frame(const Bytes& chunk) {
  if (!live_decoder_) return;  // no stream information yet
  const std::vector<int16_t> samples = live_decoder_->push(chunk);
  live_samples_ = saturating_add(live_samples_, samples.size());
  const uint64_t elapsed_ms = samples_to_ms(live_samples_);
  const bool feed_on = context_.live_feed && context_.live_feed->load(std::memory_order_relaxed);
  if (context_.live_sink && feed_on) {
    // The remainder of a chunk short of a whole 320-sample frame is carried
    // into the next chunk: dropping it, chunk after chunk, would lose samples
    // and leave the session's audio short and broken.
    feed_carry_.insert(feed_carry_.end(), samples.begin(), samples.end());
    const size_t whole = feed_carry_.size() - feed_carry_.size() % kCardFeedFrame;
    if (whole > 0) {
      fed_samples_ = saturating_add(fed_samples_, whole);
      (void)context_.live_sink(std::span<const int16_t>(feed_carry_.data(), whole),
                               samples_to_ms(fed_samples_));
      feed_carry_.erase(feed_carry_.begin(), feed_carry_.begin() + static_cast<ptrdiff_t>(whole));
    }
  } else {
    // Nothing is held back while the feed is off: the next frame starts fresh.
    feed_carry_.clear();
    fed_samples_ = live_samples_;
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
