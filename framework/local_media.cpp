// framework/local_media.cpp
#include "framework/local_media.h"

namespace kavro::framework {

MediaResponse local_media_not_found(const MediaRequest&) {
  MediaResponse response;
  response.status = 404;
  response.headers["Content-Type"] = "text/plain; charset=utf-8";
  response.body = "not found";
  return response;
}

}  // namespace kavro::framework
