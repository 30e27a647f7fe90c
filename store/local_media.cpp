// store/local_media.cpp
#include "store/local_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/os_error.h"
#include "store/local_media_resolve.h"
#include "store/local_media_types.h"

namespace kavro::local_media {
namespace fs = std::filesystem;
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::string_view kNotFoundText = "Local media file not found";
constexpr std::string_view kUnreadableText = "Local media file cannot be read";

// An unsigned 64-bit decimal with one optional leading "+"; absent when the
// text is empty, holds anything else, or overflows.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// True when the open descriptor is the file at `real`: nothing was swapped
// between resolving the path and opening it.
bool descriptor_is(int fd, const fs::path& real) {
  std::array<char, 4096> target;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
  return std::string_view(target.data(), static_cast<size_t>(n)) == real.native();
}

// The short text an unservable request is answered with, from the reason
// the resolver gives.
std::string unservable_text(const Status& reason) {
  static const std::array<std::pair<std::string_view, std::string_view>, 5> kTexts = {{
      {"no record has the id", "Missing local media id"},
      {"unsafe asset name", "Unsafe local media asset name"},
      {"unsafe staged file name", "Unsafe local media asset name"},
      {"unsafe note folder name", "Unsafe local media asset name"},
      {"note has no safe audio file name", "Missing audio file"},
  }};
  for (const auto& [why, text] : kTexts) {
    if (reason.message() == why) return std::string(text);
  }
  return std::string(kNotFoundText);
}

}  // namespace

std::string media_path_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    }
  }
  return out;
}

std::optional<ByteRange> requested_range(std::optional<std::string_view> header,
                                         std::uint64_t size) {
  if (!header) return std::nullopt;
  for (char c : *header) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  constexpr std::string_view kUnit = "bytes=";
  if (header->substr(0, kUnit.size()) != kUnit) return std::nullopt;
  const std::string_view rest = header->substr(kUnit.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;

  const std::uint64_t last = size == 0 ? 0 : size - 1;
  ByteRange range;
  range.start = std::min(parse_u64(rest.substr(0, dash)).value_or(0), last);
  range.end = std::min(parse_u64(rest.substr(dash + 1)).value_or(last), last);
  range.end = std::max(range.end, range.start);
  return range;
}

LocalMediaHandler::LocalMediaHandler(AppPaths app, std::string origin)
    : app_(std::move(app)), origin_(std::move(origin)) {}

MediaResponse LocalMediaHandler::failure(int status, std::string text,
                                         std::string_view method) const {
  MediaResponse response;
  response.status = status;
  response.headers.emplace_back("Access-Control-Allow-Origin", origin_);
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  response.headers.emplace_back("Content-Length", std::to_string(text.size()));
  if (method != "HEAD") response.body = MediaBody::text(std::move(text));
  return response;
}

MediaResponse LocalMediaHandler::media_response_body(const MediaRequest& request) const {
  const auto not_found = [&](std::string text) {
    return failure(404, std::move(text), request.method);
  };
  std::optional<std::string> decoded = decode_media_path(request.uri);
  if (!decoded) return not_found("Missing local media id");
  Result<MediaFile> file = resolve_media_file(app_, *decoded);
  if (!file.ok()) return not_found(unservable_text(file.status()));
  Result<fs::path> real = confine(app_, *file);
  if (!real.ok()) return not_found(std::string(kNotFoundText));

  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  UniqueFd fd(::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return not_found(std::string(kNotFoundText));
  if (!descriptor_is(fd.get(), *real)) return not_found(std::string(kNotFoundText));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return failure(500, std::string(kUnreadableText), request.method);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);

  MediaResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", origin_);
  response.headers.emplace_back("Content-Type", media_type_for(file->path.filename().native()));
  response.headers.emplace_back("Accept-Ranges", "bytes");
  // An empty file's range is its one byte 0, which cannot be read: 500.
  const std::optional<ByteRange> range = requested_range(request.range, size);
  const ByteRange span = range.value_or(ByteRange{0, size == 0 ? 0 : size - 1});
  const std::uint64_t length = span.end - span.start + 1;
  Result<MediaBody> body = MediaBody::open_range(std::move(fd), span.start, length);
  if (!body.ok()) return failure(500, std::string(kUnreadableText), request.method);

  response.status = range ? 206 : 200;
  response.headers.emplace_back("Content-Length", std::to_string(length));
  if (range) {
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.start) + "-" +
                                                       std::to_string(span.end) + "/" +
                                                       std::to_string(size));
  }
  if (request.method != "HEAD") response.body = std::move(*body);
  return response;
}

}  // namespace kavro::local_media
