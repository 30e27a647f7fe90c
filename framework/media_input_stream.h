// framework/media_input_stream.h
// A GInputStream over a `local-media` body, so that the web view reads a
// response piece by piece instead of from a buffer of the whole file. Each
// read hands out at most kMediaStreamPiece bytes, copied straight from the
// body into the reader's buffer; the stream keeps no bytes of its own. It
// owns the body and releases it when closed or finalised. GIO serialises the
// stream's operations (one reader at a time); reads may run on GIO's worker
// threads. Only the GTK realisation and its tests use it.
#pragma once

#include <cstddef>
#include <memory>

#include "framework/local_media.h"

typedef struct _GInputStream GInputStream;

namespace kavro::framework {

// The most one read of the stream hands out.
inline constexpr size_t kMediaStreamPiece = 64 * 1024;

// A new stream (the caller owns its one reference) that reads `body`; a null
// body reads as empty. A failing body read fails the stream's read with
// G_IO_ERROR_FAILED and the body's text.
GInputStream* media_input_stream_new(std::unique_ptr<MediaBodySource> body);

}  // namespace kavro::framework
