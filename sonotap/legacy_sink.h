// sonotap/legacy_sink.h
// LegacySink: the single-source sink, one per captured source when only one
// source is captured. Takes the source's 48 kHz float audio (microphone mono,
// system audio stereo) at its timeline position, writes it to the master
// track, brings it to mono, decimates it to 16 kHz and hands it on to the
// source's RecognitionSink.
// Threading: all work runs on the sink's serial queue
// ("app.kavro.capture.legacy.mic" / "...legacy.system"); consume() returns at
// once; close() waits. The recognition sink and the master writer are shared
// with capture control and outlive this sink.
#pragma once

#include <cstdint>
#include <vector>

#include "sonotap/core/decimator.h"
#include "sonotap/core/serial_queue.h"
#include "sonotap/core/wav_writer.h"
#include "sonotap/recognition_sink.h"
#include "sonotap/track_failures.h"

namespace kavro::sonotap {

class LegacySink {
 public:
  // `master` may be null.
  LegacySink(uint8_t source, RecognitionSink& recognition, WavWriter* master,
             TrackFailures& failures);

  void consume(std::vector<float> samples, int64_t position_samples);
  // Passes the decimator's remainder on, closes the recognition sink, then the
  // master track.
  void close();

 private:
  const uint8_t source_;
  RecognitionSink& recognition_;
  WavWriter* const master_;
  TrackFailures& failures_;
  Decimator48to16 decimator_;  // touched only on queue_
  SerialQueue queue_;          // last: destroyed (drained) first
};

}  // namespace kavro::sonotap
