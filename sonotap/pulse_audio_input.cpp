// sonotap/pulse_audio_input.cpp
#include "sonotap/pulse_audio_input.h"

#include <atomic>

namespace kavro::sonotap {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{5000};

}  // namespace

PulseAudioInput::~PulseAudioInput() { stop(); }

Result<std::shared_ptr<PulseContext>> PulseAudioInput::connection() {
  std::lock_guard lock(mu_);
  if (context_ && context_->healthy()) return context_;
  context_.reset();
  KAVRO_ASSIGN_OR_RETURN(std::unique_ptr<PulseContext> fresh,
                         PulseContext::connect(kConnectTimeout));
  context_ = std::move(fresh);
  return context_;
}

Status PulseAudioInput::start(const InputRequest& request, AudioInputCallbacks callbacks) {
  stop();
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<PulseContext> pulse, connection());
  KAVRO_ASSIGN_OR_RETURN(PulseContext::Defaults defaults, pulse->defaults());
  // One report per run, whichever stream fails first.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  auto on_failed = [reported, report = callbacks.on_unexpected_stop](const std::string& why) {
    if (!reported->exchange(true)) report(why);
  };
  // The streams' fragments are handed on in rounds: a round ends once every
  // asked source delivered one, or when a source delivers again before the
  // other did (so a stalled stream holds the other back by one fragment at
  // most). The processor pairs the two sources anyway, so a round delays no
  // paired audio, and the two streams cost one hand-off instead of two.
  // Both streams' callbacks run on the loop's thread: the round needs no lock.
  struct Round {
    bool delivered[2] = {false, false};
  };
  auto round = std::make_shared<Round>();
  const int wanted = (request.microphone ? 1 : 0) + (request.system_audio ? 1 : 0);
  auto deliver = [on_audio = callbacks.on_audio, on_delivered = callbacks.on_delivered, reported,
                  round, wanted](AudioSource source) {
    return [on_audio, on_delivered, reported, round, wanted, source](const float* samples,
                                                                     size_t frames, double t) {
      if (reported->load()) return;
      auto end_round = [&] {
        if (on_delivered) on_delivered();
        *round = Round{};
      };
      const size_t index = static_cast<size_t>(source);
      if (round->delivered[index]) end_round();
      on_audio(source, t, std::span<const float>(samples, frames * channels_of(source)));
      round->delivered[index] = true;
      if (round->delivered[0] + round->delivered[1] == wanted) end_round();
    };
  };
  if (request.microphone) {
    if (defaults.source.empty()) return Unavailable("PulseAudio: there is no default microphone");
    KAVRO_ASSIGN_OR_RETURN(microphone_,
                           pulse->record(defaults.source, 1, /*dont_move=*/true,
                                         deliver(AudioSource::kMicrophone), on_failed));
  }
  if (request.system_audio) {
    Status failure = Status::Ok();
    if (defaults.sink.empty()) {
      failure = Unavailable("PulseAudio: there is no default output");
    } else if (Result<std::optional<std::string>> monitor = pulse->sink_monitor(defaults.sink);
               !monitor.ok()) {
      failure = monitor.status();
    } else if (!monitor->has_value()) {
      failure = Unavailable("PulseAudio: the default output " + defaults.sink + " has no monitor");
    } else {
      Result<std::unique_ptr<PulseRecordStream>> stream = pulse->record(
          **monitor, 2, /*dont_move=*/false, deliver(AudioSource::kSystem), on_failed);
      if (stream.ok()) {
        system_ = std::move(stream).value();
      } else {
        failure = stream.status();
      }
    }
    if (!failure.ok()) {
      stop();
      return failure;
    }
  }
  return Status::Ok();
}

void PulseAudioInput::stop() {
  microphone_.reset();
  system_.reset();
}

std::optional<MicrophoneDevice> PulseAudioInput::default_microphone() {
  Result<std::shared_ptr<PulseContext>> pulse = connection();
  if (!pulse.ok()) return std::nullopt;
  Result<PulseContext::Defaults> defaults = (*pulse)->defaults();
  if (!defaults.ok() || defaults->source.empty()) return std::nullopt;
  return find_microphone(defaults->source);
}

std::optional<MicrophoneDevice> PulseAudioInput::find_microphone(const std::string& id) {
  Result<std::shared_ptr<PulseContext>> pulse = connection();
  if (!pulse.ok()) return std::nullopt;
  Result<std::optional<PulseContext::SourceDetails>> source = (*pulse)->source(id);
  if (!source.ok() || !source->has_value()) return std::nullopt;
  return MicrophoneDevice{(*source)->name, (*source)->description};
}

}  // namespace kavro::sonotap
