// framework/media_input_stream.cpp
// The GObject subclass of GInputStream behind media_input_stream_new(). Only
// the synchronous read is implemented: GInputStream runs it on a worker
// thread for asynchronous readers such as WebKit.
#include "framework/media_input_stream.h"

#include <gio/gio.h>

#include <algorithm>
#include <string>

namespace kavro::framework {
namespace {

struct KavroMediaStream {
  GInputStream parent;
  MediaBodySource* body;  // owned; null once closed
};

struct KavroMediaStreamClass {
  GInputStreamClass parent_class;
};

GType kavro_media_stream_get_type();

G_DEFINE_TYPE(KavroMediaStream, kavro_media_stream, G_TYPE_INPUT_STREAM)

KavroMediaStream* as_media_stream(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, kavro_media_stream_get_type(), KavroMediaStream);
}

void release_body(KavroMediaStream* stream) {
  delete stream->body;
  stream->body = nullptr;
}

gssize media_stream_read(GInputStream* object, void* buffer, gsize count, GCancellable* cancellable,
                         GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  KavroMediaStream* stream = as_media_stream(object);
  if (stream->body == nullptr || count == 0) return 0;
  const size_t piece = std::min<size_t>(count, kMediaStreamPiece);
  Result<size_t> read = stream->body->read(static_cast<char*>(buffer), piece);
  if (!read.ok()) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, read.error().c_str());
    release_body(stream);
    return -1;
  }
  return static_cast<gssize>(*read);
}

gboolean media_stream_close(GInputStream* object, GCancellable*, GError**) {
  release_body(as_media_stream(object));
  return TRUE;
}

void media_stream_finalize(GObject* object) {
  release_body(as_media_stream(object));
  G_OBJECT_CLASS(kavro_media_stream_parent_class)->finalize(object);
}

void kavro_media_stream_class_init(KavroMediaStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = media_stream_finalize;
  GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = media_stream_read;
  input->close_fn = media_stream_close;
}

void kavro_media_stream_init(KavroMediaStream* stream) { stream->body = nullptr; }

}  // namespace

GInputStream* media_input_stream_new(std::unique_ptr<MediaBodySource> body) {
  auto* stream = as_media_stream(g_object_new(kavro_media_stream_get_type(), nullptr));
  stream->body = body.release();
  return G_INPUT_STREAM(stream);
}

}  // namespace kavro::framework
