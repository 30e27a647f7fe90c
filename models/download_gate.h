// models/download_gate.h
// The program-wide "a model download runs" flag that keeps model downloads
// apart and model deletion away from a running download. The application
// state owns the flag; the composition root hands this subsystem a gate over
// it. try_begin() takes the flag (false when it is taken), end() gives it
// back. Implementations are thread-safe.
#pragma once

namespace kavro::models {

class ModelDownloadGate {
 public:
  virtual ~ModelDownloadGate() = default;
  virtual bool try_begin() = 0;
  virtual void end() = 0;
};

// Holds the flag for one scope once taken.
class GateHold {
 public:
  explicit GateHold(ModelDownloadGate& gate) : gate_(gate), held_(gate.try_begin()) {}
  ~GateHold() {
    if (held_) gate_.end();
  }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  bool held() const { return held_; }
  // Gives the flag back before the scope ends.
  void release() {
    if (held_) gate_.end();
    held_ = false;
  }

 private:
  ModelDownloadGate& gate_;
  bool held_;
};

}  // namespace kavro::models
