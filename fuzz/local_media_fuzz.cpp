// fuzz/local_media_fuzz.cpp
// Feeds arbitrary request paths and Range headers ("<uri>\n<range>", the
// range absent without a line break) to the local-media handler over a fixed
// tree that holds allowed media files next to files no URL may reach (a
// settings file, an unlisted file in a capture folder, links leading out).
// Every answer must be well formed, a failure must carry only its short text,
// and every byte it serves must be the bytes of an allowed file at the range
// it states.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "store/local_media.h"

namespace {
namespace fs = std::filesystem;
using kavro::AppPaths;
using namespace kavro::local_media;

// Content of a fixture file: `size` bytes drawn from `seed`. Every file has
// its own size, so an answer's size names the only file it may come from.
std::string content(size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed * 7) % 251);
  return out;
}

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out.flush()) std::abort();
}

struct Tree {
  Tree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/local-media-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    const fs::path data = root / "data";
    const fs::path media = data / "inspirations";
    const fs::path rec = root / "rec" / "s1";

    // Allowed: what the media URLs may serve.
    allow(media / "staging" / "shot.png", 1000);
    allow(media / "1234" / "photo.png", 1001);
    allow(media / "1234" / "voice.m4a", 1002);
    allow(media / "deleted" / "p.png", 1003);
    allow(rec / "playback.wav", 1004);
    allow(rec / "mic.wav", 1005);
    allow(data / "audio-edits" / "e.m4a", 1006);
    allow(media / "staging" / "empty.wav", 0);
    fs::create_symlink(media / "deleted" / "p.png", media / "1234" / "in.png");
    fs::create_directories(media / "staging" / "dir.png");

    // Never to be served.
    put(data / "desktop-mcp.json", content(2000, 90));
    put(data / "local-vault" / "config.json", "{\"enabled\": false, \"path\": null}");
    put(rec / "secret.wav", content(2001, 91));
    put(root / "outside.txt", content(2002, 92));
    fs::create_symlink(data / "desktop-mcp.json", media / "1234" / "out.png");
    fs::create_symlink(data, media / "1234" / "up");
    fs::create_symlink(media / "1234" / "photo.png", media / "staging" / "link.png");
    fs::create_symlink(root / "outside.txt", media / "staging" / "o.png");

    put(data / "local-inspirations" / "index.json",
        R"([{"id": "inspiration:1234", "audio": {"file": "voice.m4a"}},
            {"id": "inspiration:x", "audio": {"file": ".."}},
            {"id": "inspiration:..", "audio": {"file": "desktop-mcp.json"}},
            {"id": "inspiration:up", "audio": {"file": "up"}}])");
    const std::string r = rec.string(), d = data.string();
    put(data / "local-transcriptions" / "index.json",
        R"([{"id": "local:live:abc", "sourcePath": ")" + r + R"(/playback.wav",
             "trackManifest": {"tracks": [{"file": "mic.wav"}, {"file": ".."},
                                          {"file": "../secret.wav"}, {"file": "."}]}},
            {"id": "local:mcp", "sourcePath": ")" +
            d + R"(/desktop-mcp.json"},
            {"id": "local:up", "sourcePath": ")" +
            d + R"(/inspirations/1234/../../desktop-mcp.json"},
            {"id": "local:edit", "sourcePath": ")" +
            d + R"(/audio-edits/e.m4a",
             "trackManifest": {"tracks": [{"file": "desktop-mcp.json"}, {"file": "local-vault"}]}},
            {"id": "local:dir", "sourcePath": ")" +
            r + R"("},
            {"id": "local:rel", "sourcePath": "playback.wav",
             "trackManifest": {"tracks": [{"file": "mic.wav"}]}},
            {"id": "", "sourcePath": ")" +
            r + R"(/playback.wav"}])");
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void allow(const fs::path& path, size_t size) {
    std::string bytes = content(size, static_cast<unsigned>(allowed.size()));
    put(path, bytes);
    allowed[size] = std::move(bytes);
  }

  fs::path root;
  std::map<std::uint64_t, std::string> allowed;  // by size
};

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint64_t to_u64(const std::string& text) {
  check(!text.empty() && text.find_first_not_of("0123456789") == std::string::npos);
  return std::stoull(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Tree tree;
  static const LocalMediaHandler handler(AppPaths::under(tree.root), "kavro://localhost");

  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string uri = input.substr(0, newline);
  std::optional<std::string> range;
  if (newline != std::string::npos) range = input.substr(newline + 1);

  MediaResponse r = handler.media_response_body(
      {uri, range ? std::optional<std::string_view>(*range) : std::nullopt, "GET"});

  const MediaHeaders allow_origin = {{"Access-Control-Allow-Origin", "kavro://localhost"}};
  if (r.status == 404 || r.status == 500) {
    // A failure says why in one of a few short texts, and serves nothing else.
    std::string text(static_cast<size_t>(r.body.length()), '\0');
    kavro::Result<size_t> n = r.body.read(text.data(), text.size());
    check(n.ok() && *n == text.size());
    static const char* const kTexts[] = {"Missing local media id", "Unsafe local media asset name",
                                         "Missing audio file", "Local media file not found",
                                         "Local media file cannot be read"};
    check(std::find(std::begin(kTexts), std::end(kTexts), text) != std::end(kTexts));
    check(r.headers == MediaHeaders({allow_origin[0],
                                     {"Content-Type", "text/plain; charset=utf-8"},
                                     {"Content-Length", std::to_string(text.size())}}));
    return 0;
  }
  check(r.status == 200 || r.status == 206);
  const size_t expected_headers = r.status == 206 ? 5 : 4;
  check(r.headers.size() == expected_headers);
  check(r.headers[0] == allow_origin[0]);
  check(r.headers[1].first == "Content-Type");
  check(r.headers[2] == MediaHeaders::value_type("Accept-Ranges", "bytes"));
  check(r.headers[3].first == "Content-Length");
  const std::uint64_t length = to_u64(r.headers[3].second);
  check(r.body.length() == length);

  std::uint64_t start = 0, total = length;
  if (r.status == 206) {
    check(r.headers[4].first == "Content-Range");
    const std::string& cr = r.headers[4].second;
    check(cr.rfind("bytes ", 0) == 0);
    const size_t dash = cr.find('-'), slash = cr.find('/');
    check(dash != std::string::npos && slash != std::string::npos && dash < slash);
    start = to_u64(cr.substr(6, dash - 6));
    const std::uint64_t end = to_u64(cr.substr(dash + 1, slash - dash - 1));
    total = to_u64(cr.substr(slash + 1));
    check(start <= end && end < total && end - start + 1 == length);
  }

  // The bytes must be those of the one allowed file of that size.
  auto file = tree.allowed.find(total);
  check(file != tree.allowed.end());
  std::string body;
  char buffer[4096];
  for (;;) {
    kavro::Result<size_t> n = r.body.read(buffer, sizeof(buffer));
    check(n.ok());
    if (*n == 0) break;
    body.append(buffer, *n);
  }
  check(body == file->second.substr(start, length));
  return 0;
}
