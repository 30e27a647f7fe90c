// store/local_media_types.cpp
#include "store/local_media_types.h"

#include <array>
#include <string>
#include <utility>

namespace kavro::local_media {
namespace {

// Extension (lower case) and media type. The first block holds the types of the
// program's own files; the rest are common audio, video and image types. Text
// formats that a browser would run as a page or a script (html, svg, js) are
// deliberately absent and are answered as octet streams.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kMediaTypes = {{
    {"wav", "audio/wav"},
    {"wave", "audio/wav"},
    {"m4a", "audio/m4a"},
    {"mp3", "audio/mpeg"},
    {"aac", "audio/aac"},
    {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"webm", "video/webm"},
    {"mp4", "video/mp4"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"json", "application/json"},
    {"txt", "text/plain"},
    // Other common media.
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"aifc", "audio/aiff"},
    {"amr", "audio/amr"},
    {"caf", "audio/x-caf"},
    {"m4b", "audio/m4b"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mka", "audio/x-matroska"},
    {"weba", "audio/webm"},
    {"m4v", "video/x-m4v"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"heif", "image/heif"},
    {"ico", "image/x-icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"pdf", "application/pdf"},
}};

constexpr std::string_view kDefaultType = "application/octet-stream";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view media_type_for(std::string_view file_name) {
  const size_t slash = file_name.find_last_of('/');
  const std::string_view name =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  // No dot, or only a leading one (".hidden"): no extension.
  if (dot == std::string_view::npos || dot == 0) return kDefaultType;
  const std::string extension = ascii_lower(name.substr(dot + 1));
  for (const auto& [ext, type] : kMediaTypes) {
    if (ext == extension) return type;
  }
  return kDefaultType;
}

}  // namespace kavro::local_media
