// card/opus_library.h
// libopus (libopus.so.0), opened by the first card file or live feed decoded
// instead of at launch: a launch decodes no audio. The functions the card's
// decoder calls are bound once for the process; safe from any thread.
//
//   KAVRO_ASSIGN_OR_RETURN(const OpusLibrary* opus, opus_library());
//   OpusDecoder* decoder = opus->opus_decoder_create(16000, 1, &error);
#pragma once

#include <opus/opus.h>

#include "base/system_library.h"

namespace kavro::card {

#define KAVRO_OPUS_FUNCTIONS(X) \
  X(opus_decode)                \
  X(opus_decoder_create)        \
  X(opus_decoder_destroy)       \
  X(opus_packet_get_nb_samples) \
  X(opus_strerror)

struct OpusLibrary {
  KAVRO_OPUS_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_MEMBER)
};

// The library, opened at the first call; every call after a failure gives
// the same failure ("The Opus library is not available: ...").
Result<const OpusLibrary*> opus_library();

// The table from the library `soname` (the loader behind opus_library, open
// for tests).
Result<OpusLibrary> load_opus_library(const char* soname);

}  // namespace kavro::card
