// framework/local_media.cpp
#include "framework/local_media.h"

#include <algorithm>
#include <cstring>

#include "framework/gtk_app.h"

namespace kavro::framework {
namespace {

class TextBody final : public MediaBodySource {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  std::uint64_t length() const override { return text_.size(); }
  Result<size_t> read(char* out, size_t capacity) override {
    const size_t n = std::min(capacity, text_.size() - pos_);
    std::memcpy(out, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::string text_;
  size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<MediaBodySource> media_body_from_text(std::string text) {
  return std::make_unique<TextBody>(std::move(text));
}

MediaResponse local_media_not_found(const MediaRequest&) {
  MediaResponse response;
  response.status = 404;
  response.headers = {{"Access-Control-Allow-Origin", kAppOrigin},
                      {"Content-Type", "text/plain; charset=utf-8"}};
  response.body = media_body_from_text("not found");
  return response;
}

}  // namespace kavro::framework
