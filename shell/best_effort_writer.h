// shell/best_effort_writer.h
// The logger's standard-output writer: hands each buffer to the wrapped file
// descriptor as one complete write and reports success whatever happens, so a
// closed or broken standard output never reaches the logger. Borrows the
// descriptor (never closes it). One thread at a time (the logger's lock).
#pragma once

#include <unistd.h>

#include "base/log_writer.h"

namespace kavro::logging {

class BestEffortWriter final : public LogWriter {
 public:
  explicit BestEffortWriter(int inner = STDOUT_FILENO) : inner_(inner) {}

  // Writes until every byte is taken or the descriptor fails; a failure (EPIPE,
  // EBADF, ENOSPC, ...) drops the rest. Always answers bytes.size().
  std::size_t write(std::string_view bytes) override;
  // A descriptor has no buffer of ours to flush.
  void flush() override {}
  std::optional<OutputPlace> place_for_another_process() const override {
    return OutputPlace{inner_, {}};
  }

 private:
  const int inner_;  // the wrapped output, normally standard output
};

}  // namespace kavro::logging
