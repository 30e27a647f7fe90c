// notes/image_staging.cpp
#include "notes/image_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "notes/note_record.h"

namespace kavro::notes {
namespace {

namespace fs = std::filesystem;

// The size check comes first, so input shorter than at + want answers false instead of reading
// past the end; starts("B", 0, "BM") is false.
bool starts(std::string_view bytes, size_t at, std::string_view want) {
  return bytes.size() >= at + want.size() && bytes.substr(at, want.size()) == want;
}

// The picked file's own extension when it qualifies.
std::optional<std::string> own_extension(const fs::path& path) {
  // Only the text after the last dot is taken: "a.tar.GZ" gives "gz". A name with no dot, or only
  // a leading one such as ".hidden", gives none.
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  // Length must be 1 to 128. Letters are lower-cased before the test, so "JPEG" passes as "jpeg",
  // while a space or any non-ASCII byte rejects the whole extension.
  if (ext.empty() || ext.size() > 128 || !is_valid_utf8(ext)) return std::nullopt;
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return ext;
}

}  // namespace

// Checks run in order and stop at the first match. WEBP and HEIC need 13 bytes, although only 12
// are compared: 12 bytes of RIFF…WEBP answer "img". Any "ftyp" box at offset 4, an MP4 included,
// answers "heic".
std::string sniff_image_extension(std::string_view b) {
  if (starts(b, 0, "\xFF\xD8\xFF")) return "jpg";
  if (starts(b, 0, "\x89PNG")) return "png";
  if (starts(b, 0, "GIF8")) return "gif";
  if (b.size() >= 13 && starts(b, 0, "RIFF") && starts(b, 8, "WEBP")) return "webp";
  if (starts(b, 0, "BM")) return "bmp";
  if (b.size() >= 13 && starts(b, 4, "ftyp")) return "heic";
  return "img";
}

Result<OrderedJson> write_staged_image(const AppPaths& app, std::string_view bytes,
                                       std::string_view prefix, std::string_view extension) {
  // Refused before any name is made or any file is opened.
  if (bytes.empty()) return InvalidArgument("Image payload is empty");
  const std::string name = std::string(prefix) + "-" + new_uuid_v4() + "." + std::string(extension);
  KAVRO_ASSIGN_OR_RETURN(const fs::path staging, inspiration_staging_dir(app));
  const fs::path path = staging / name;
  // O_NOFOLLOW makes the open fail if the final name is a symbolic link, rather than writing
  // through it. O_TRUNC starts from an empty file if the name already exists. retry_on_eintr
  // repeats an open interrupted by a signal.
  UniqueFd fd(retry_on_eintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  }));
  if (!fd.valid()) return os_error(errno);
  KAVRO_RETURN_IF_ERROR(write_all(fd.get(), bytes));
  // An ordered object, so "path" comes before "url" in the answer.
  OrderedJson answer = OrderedJson::object();
  answer["path"] = path_to_text(path);
  answer["url"] = media_url("staging:" + name);
  return answer;
}

Result<OrderedJson> stage_image_bytes(const AppPaths& app, std::string_view bytes) {
  return write_staged_image(app, bytes, "paste", sniff_image_extension(bytes));
}

Result<OrderedJson> stage_image_from_path(const AppPaths& app, std::string_view text) {
  KAVRO_ASSIGN_OR_RETURN(const fs::path path, path_from_text(text));
  // Non-blocking open, so that a pipe or device named by the page never
  // holds the worker; only a regular file is read.
  UniqueFd fd(
      retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd.valid()) return os_error(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_error(errno);
  // A directory opens read-only without error, so it is caught here and answered with the EISDIR
  // system text.
  if (S_ISDIR(info.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(info.st_mode)) return InvalidArgument("Image file is not a regular file");
  std::string bytes;
  KAVRO_RETURN_IF_ERROR(read_all(fd.get(), bytes));
  if (bytes.empty()) return InvalidArgument("Image file is empty");
  // The file's own extension wins over its bytes: "Photo.JPEG" holding PNG bytes stages as .jpeg.
  // The sniffed extension is used only when own_extension gives none.
  const std::string ext = own_extension(path).value_or(sniff_image_extension(bytes));
  return write_staged_image(app, bytes, "pick", ext);
}

// The extension is fixed to "png" without sniffing; only an empty payload is refused.
Result<OrderedJson> stage_clipboard_png(const AppPaths& app, std::string_view png) {
  return write_staged_image(app, png, "paste", "png");
}

}  // namespace kavro::notes
