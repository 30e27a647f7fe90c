// live/pulse_library.cpp
#include "live/pulse_library.h"

namespace kavro::live {
namespace {

// Opens libpulse and binds each function named in KAVRO_PULSE_FUNCTIONS into one table; a failed
// open returns its error.
Result<PulseLibrary> load_pulse_library() {
  KAVRO_ASSIGN_OR_RETURN(SystemLibrary library,
                         SystemLibrary::open("libpulse.so.0", "The PulseAudio client library"));
  PulseLibrary table;
  KAVRO_PULSE_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_BIND)
  return table;
}

}  // namespace

Result<const PulseLibrary*> pulse_library() {
  return load_once<PulseLibrary, load_pulse_library>();
}

}  // namespace kavro::live
