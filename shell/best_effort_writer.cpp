// shell/best_effort_writer.cpp
#include "shell/best_effort_writer.h"

namespace kavro::logging {

std::size_t BestEffortWriter::write(std::string_view bytes) {
  write_fd_ignoring_errors(inner_, bytes);
  return bytes.size();
}

}  // namespace kavro::logging
