// store/local_media_test.cpp
#include "store/local_media.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "store/local_media_resolve.h"
#include "store/local_media_types.h"
#include "store/pattern_bytes_test_support.h"
#include "testing/temp_dir.h"

namespace kavro::local_media {
namespace {
namespace fs = std::filesystem;
using kavro::testing::TempDir;
using kavro::testing::write_file;

constexpr char kOrigin[] = "kavro://localhost";

// Byte i of every fixture file is i % 251, so any misplaced byte shows.
using test::pattern_bytes;

std::string drain(MediaBody& body, size_t piece = 7000) {
  std::string out;
  std::string buffer(piece, '\0');
  for (;;) {
    Result<size_t> n = body.read(buffer.data(), buffer.size());
    EXPECT_TRUE(n.ok()) << n.error();
    if (!n.ok() || *n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

std::string drain(MediaBody&& body) { return drain(body); }

// The headers of a failure answered with `text`.
MediaHeaders failure_headers(const std::string& text) {
  return {{"Access-Control-Allow-Origin", kOrigin},
          {"Content-Type", "text/plain; charset=utf-8"},
          {"Content-Length", std::to_string(text.size())}};
}

class LocalMediaTest : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_.path() / "data"; }
  fs::path staging() const { return data() / "inspirations" / "staging"; }

  MediaResponse get(std::string_view uri, std::optional<std::string_view> range = std::nullopt,
                    std::string_view method = "GET") const {
    return handler_.media_response_body({uri, range, method});
  }

  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
  LocalMediaHandler handler_{app_, kOrigin};
};

TEST_F(LocalMediaTest, RangeTable) {
  write_file(staging() / "track.wav", pattern_bytes(0, 1000));
  write_file(staging() / "big.wav", pattern_bytes(0, 300000));
  write_file(staging() / "empty.wav", "");

  struct Case {
    const char* file;
    std::optional<std::string_view> range;
    const char* method;
    int status;
    // Expected range; content_range empty for a whole-file answer.
    size_t start, length;
    const char* content_range;
    bool body;  // false: HEAD, headers only
  } cases[] = {
      {"track.wav", std::nullopt, "GET", 200, 0, 1000, "", true},
      {"track.wav", "bytes=0-", "GET", 206, 0, 1000, "bytes 0-999/1000", true},
      {"track.wav", "bytes=-500", "GET", 206, 0, 501, "bytes 0-500/1000", true},
      {"track.wav", "bytes=100-199", "GET", 206, 100, 100, "bytes 100-199/1000", true},
      {"track.wav", "bytes=2000-3000", "GET", 206, 999, 1, "bytes 999-999/1000", true},
      {"track.wav", "bytes=500-100", "GET", 206, 500, 1, "bytes 500-500/1000", true},
      {"track.wav", "bytes=abc-10", "GET", 206, 0, 11, "bytes 0-10/1000", true},
      {"track.wav", "bytes=999-", "GET", 206, 999, 1, "bytes 999-999/1000", true},
      {"track.wav", "bytes=+5-+9", "GET", 206, 5, 5, "bytes 5-9/1000", true},
      {"track.wav", "bytes=++5-9", "GET", 206, 0, 10, "bytes 0-9/1000", true},
      {"track.wav", "bytes= 5-9", "GET", 206, 0, 10, "bytes 0-9/1000", true},
      {"track.wav", "bytes=5-9\t", "GET", 206, 5, 995, "bytes 5-999/1000", true},
      {"track.wav", "bytes=0-99,200-299", "GET", 206, 0, 1000, "bytes 0-999/1000", true},
      {"track.wav", "bytes=18446744073709551615-", "GET", 206, 999, 1, "bytes 999-999/1000", true},
      {"track.wav", "bytes=18446744073709551616-5", "GET", 206, 0, 6, "bytes 0-5/1000", true},
      {"track.wav", "bytes=10-18446744073709551616", "GET", 206, 10, 990, "bytes 10-999/1000",
       true},
      {"track.wav", "bytes=100", "GET", 200, 0, 1000, "", true},
      {"track.wav", "items=0-10", "GET", 200, 0, 1000, "", true},
      {"track.wav", "Bytes=0-10", "GET", 200, 0, 1000, "", true},
      {"track.wav", "bytes=0-10\x01", "GET", 200, 0, 1000, "", true},
      {"track.wav", "bytes=0-10\xC3\xA9", "GET", 200, 0, 1000, "", true},
      {"track.wav", "", "GET", 200, 0, 1000, "", true},
      {"track.wav", "bytes=100-199", "HEAD", 206, 100, 100, "bytes 100-199/1000", false},
      {"track.wav", std::nullopt, "HEAD", 200, 0, 1000, "", false},
      {"track.wav", "bytes=1-2", "POST", 206, 1, 2, "bytes 1-2/1000", true},
      // Bodies longer than the chunk read ahead, and ranges that start inside
      // it.
      {"big.wav", std::nullopt, "GET", 200, 0, 300000, "", true},
      {"big.wav", "bytes=100000-299999", "GET", 206, 100000, 200000, "bytes 100000-299999/300000",
       true},
      {"big.wav", "bytes=131000-131100", "GET", 206, 131000, 101, "bytes 131000-131100/300000",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::string(c.range.value_or("(none)")) + " " +
                 c.method);
    MediaResponse r = get(std::string("/staging%3A") + c.file, c.range, c.method);
    EXPECT_EQ(r.status, c.status);
    MediaHeaders expected = {{"Access-Control-Allow-Origin", kOrigin},
                             {"Content-Type", "audio/wav"},
                             {"Accept-Ranges", "bytes"},
                             {"Content-Length", std::to_string(c.length)}};
    if (*c.content_range) expected.emplace_back("Content-Range", c.content_range);
    EXPECT_EQ(r.headers, expected);
    EXPECT_EQ(r.body.length(), c.body ? c.length : 0);
    std::string body = drain(r.body);
    EXPECT_EQ(body.size(), c.body ? c.length : 0);
    EXPECT_TRUE(body == (c.body ? pattern_bytes(c.start, c.length) : ""));
  }

  // An empty file has no byte to send: 500, with or without a range.
  for (std::optional<std::string_view> range :
       {std::optional<std::string_view>(), std::optional<std::string_view>("bytes=0-"),
        std::optional<std::string_view>("bytes=5-9")}) {
    SCOPED_TRACE(std::string(range.value_or("(none)")));
    MediaResponse r = get("/staging%3Aempty.wav", range);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.headers, failure_headers("Local media file cannot be read"));
    EXPECT_EQ(drain(r.body), "Local media file cannot be read");
  }
}

TEST(RequestedRange, ClampsToTheFile) {
  EXPECT_EQ(requested_range("bytes=0-0", 1), (ByteRange{0, 0}));
  EXPECT_EQ(requested_range("bytes=5-", 1), (ByteRange{0, 0}));
  EXPECT_EQ(requested_range(std::nullopt, 10), std::nullopt);
  EXPECT_EQ(requested_range("bytes=-", 10), (ByteRange{0, 9}));
}

// The resolution rules and the safety cases, on one tree:
//   data/inspirations/staging/shot.png         staged image
//   data/inspirations/1234/{photo.png,voice.m4a} note media
//   rec/s1/{playback.wav,mic.wav,other.wav}    a capture outside app data
//   data/desktop-mcp.json                      a settings file no URL may reach
class LocalMediaResolveTest : public LocalMediaTest {
 protected:
  void SetUp() override {
    write_file(staging() / "shot.png", "staged");
    write_file(data() / "inspirations" / "1234" / "photo.png", "photo");
    write_file(data() / "inspirations" / "1234" / "voice.m4a", "voice");
    write_file(data() / "inspirations" / "deleted" / "photo.png", "orphan");
    write_file(data() / "inspirations" / "photo.png", "top");
    write_file(rec() / "playback.wav", "playback");
    write_file(rec() / "mic.wav", "mic");
    write_file(rec() / "other.wav", "other");
    write_file(data() / "desktop-mcp.json", "SECRET");
    write_file(data() / "audio-edits" / "e.m4a", "edited");
    fs::create_symlink(data() / "desktop-mcp.json", data() / "inspirations" / "1234" / "out.png");
    fs::create_symlink(data() / "inspirations" / "1234" / "photo.png", staging() / "up.png");
    fs::create_symlink(data() / "inspirations" / "deleted" / "photo.png",
                       data() / "inspirations" / "1234" / "in.png");
    fs::create_symlink(rec() / "playback.wav", data() / "inspirations" / "1234" / "out.wav");
    fs::create_directories(staging() / "dir.png");
    ASSERT_EQ(::mkfifo((staging() / "fifo.png").c_str(), 0600), 0);

    write_file(data() / "local-inspirations" / "index.json", R"([
      {"id": "inspiration:1234", "audio": {"file": "voice.m4a"}},
      {"id": "inspiration:bad", "audio": {"file": "../voice.m4a"}},
      {"id": "inspiration:dots", "audio": {"file": ".."}},
      {"id": "inspiration:noaudio"}])");
    const std::string playback = (rec() / "playback.wav").string();
    write_file(data() / "local-transcriptions" / "index.json",
               R"([
      {"id": "local:live:abc", "sourcePath": ")" +
                   playback + R"(",
       "trackManifest": {"tracks": [{"id": "mic", "file": "mic.wav"}, {"file": ".."}, 7]}},
      {"id": "local:live:abc", "sourcePath": "/nowhere/second.wav"},
      {"id": "", "sourcePath": ")" +
                   playback + R"("},
      {"id": "local:nosrc", "sourcePath": 5},
      {"id": "local:notracks", "sourcePath": ")" +
                   playback + R"(", "trackManifest": {}},
      {"id": "local:relative", "sourcePath": "mic.wav", "trackManifest": {"tracks": [{"file": "mic.wav"}]}},
      {"id": "local:mcp", "sourcePath": ")" +
                   (data() / "desktop-mcp.json").string() + R"("},
      {"id": "local:edit", "sourcePath": ")" +
                   (data() / "audio-edits" / "e.m4a").string() + R"("},
      {"id": "local:missing", "sourcePath": ")" +
                   (rec() / "gone.wav").string() + R"("}])");
  }

  fs::path rec() const { return tmp_.path() / "rec" / "s1"; }
};

TEST_F(LocalMediaResolveTest, ResolutionAndSafetyTable) {
  const std::string a128(128, 'a');
  const std::string kUnsafe = "Unsafe local media asset name";
  const std::string kNotFound = "Local media file not found";
  const std::string kMissingId = "Missing local media id";
  const std::string kNoAudio = "Missing audio file";
  struct Case {
    std::string uri;
    int status;
    std::string body;  // the file served, or the failure's text
  } cases[] = {
      // Staged images: the fixed staging folder; an asset must be safe but is
      // unused.
      {"local-media://localhost/staging%3Ashot%2Epng", 200, "staged"},
      {"local-media://localhost/staging%3ashot%2epng?v=1", 200, "staged"},
      {"/staging:shot.png/x", 200, "staged"},
      {"/staging%3Ashot.png/" + a128, 200, "staged"},
      {"/staging%3Ashot.png/" + a128 + "a", 404, kUnsafe},
      {"/staging%3Ashot.png/x%20y", 404, kUnsafe},
      {"/staging%3Ashot.png/", 404, kUnsafe},
      {"/staging%3A", 404, kUnsafe},
      {"/staging%3Ash%C3%B6t.png", 404, kUnsafe},
      {"/staging%3Ashot%2.png", 404, kUnsafe},
      {"/staging%3A..", 404, kUnsafe},
      {"/staging%3A.", 404, kUnsafe},
      {"/staging%3Aup.png", 404, kNotFound},  // a link out of the staging folder
      {"/staging%3Anone.png", 404, kNotFound},
      // Note media: with an asset the store is not read (a deleted note's
      // image).
      {"/inspiration%3A1234%2Fphoto%2Epng", 200, "photo"},
      {"/inspiration%3A1234/photo.png", 200, "photo"},
      {"/inspiration%3Adeleted/photo.png", 200, "orphan"},
      {"/inspiration%3A1234", 200, "voice"},
      {"/inspiration%3A1234?v=2", 200, "voice"},
      {"/inspiration%3A1234/in.png", 200, "orphan"},    // a link that stays in the folder
      {"/inspiration%3A1234/out.wav", 404, kNotFound},  // a link out of the folder
      {"/inspiration%3Abad", 404, kNoAudio},
      {"/inspiration%3Adots", 404, kUnsafe},
      {"/inspiration%3Anoaudio", 404, kNoAudio},
      {"/inspiration%3Aunknown", 404, kMissingId},
      {"/inspiration%3A/photo.png", 404, kUnsafe},  // no note folder name
      {"/inspiration%3A..%2Fdesktop-mcp.json", 404, kUnsafe},
      {"/inspiration%3A../desktop-mcp.json", 404, kUnsafe},
      {"/inspiration%3A.%2Fphoto.png", 404, kUnsafe},
      {"/inspiration%3A1234/..", 404, kUnsafe},
      {"/inspiration%3A1234/out.png", 404, kNotFound},  // a link to desktop-mcp.json
      {"/inspiration%3Aa%20b/photo.png", 404, kUnsafe},
      // Transcription records: the first record in file order with the id.
      {"/local%3Alive%3Aabc", 200, "playback"},
      {"/local%3Alive%3Aabc?v=2025-01-01T00%3A00%3A00.000Z", 200, "playback"},
      {"local-media://localhost/local%3Alive%3Aabc/mic.wav", 200, "mic"},
      {"/local%3Alive%3Aabc%2Fmic%2Ewav", 200, "mic"},
      {"/local%3Alive%3Aabc/other.wav", 404, kNotFound},
      {"/local%3Alive%3Aabc/..", 404, kUnsafe},
      {"/local%3Anotracks/mic.wav", 404, kNotFound},
      {"/local%3Anosrc", 404, kNotFound},
      {"/local%3Arelative/mic.wav", 404, kNotFound},
      {"/local%3Amissing", 404, kNotFound},
      {"/local%3Aedit", 200, "edited"},  // app data, inside a content folder
      {"/local%3Amcp", 404, kNotFound},  // app data, outside every content folder
      {"/nothing", 404, kMissingId},
      {"local-media://localhost", 200, "playback"},  // empty path: the empty id
      {"local-media://localhost/", 200, "playback"},
      {"/local%3Alive%3Aabc%00", 404, kNotFound},
      {"/staging%3Ashot.png%00", 404, kNotFound},
      {"staging%3Ashot.png", 404, kMissingId},
      {"local-media:staging%3Ashot.png", 404, kMissingId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    MediaResponse r = get(c.uri);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(r.headers, failure_headers(c.body));
    }
    EXPECT_EQ(drain(r.body), c.body);
  }
}

TEST_F(LocalMediaResolveTest, FilesThatCannotBeReadOrOpened) {
  // A folder and a FIFO answer 500 (without waiting for a FIFO writer).
  for (const char* uri : {"/staging%3Adir.png", "/staging%3Afifo.png"}) {
    SCOPED_TRACE(uri);
    MediaResponse r = get(uri);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.headers, failure_headers("Local media file cannot be read"));
    EXPECT_EQ(drain(r.body), "Local media file cannot be read");
  }
  // A socket exists but cannot be opened.
  const fs::path socket_path = staging() / "s.png";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.native().size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
  MediaResponse r = get("/staging%3As.png");
  ::close(fd);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers, failure_headers("Local media file not found"));
  EXPECT_EQ(drain(r.body), "Local media file not found");
}

TEST_F(LocalMediaResolveTest, UnreadableStoreAnswers404) {
  write_file(data() / "local-transcriptions" / "index.json", "{not an array");
  MediaResponse r = get("/local%3Alive%3Aabc");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers, failure_headers("Local media file not found"));
}

TEST_F(LocalMediaResolveTest, NoteMediaFollowsTheVaultSetting) {
  const fs::path vault = tmp_.path() / "V";
  write_file(vault / "Inspirations" / "1234" / "photo.png", "vault photo");
  write_file(data() / "local-vault" / "config.json",
             R"({"enabled": true, "path": ")" + vault.string() + R"("})");
  EXPECT_EQ(drain(get("/inspiration%3A1234/photo.png").body), "vault photo");
  // App data is no content folder of the vault layout any more.
  EXPECT_EQ(get("/local%3Aedit").status, 404);
}

TEST_F(LocalMediaResolveTest, UnknownAppDataFolder) {
  LocalMediaHandler handler(AppPaths(std::nullopt, std::nullopt, std::nullopt), kOrigin);
  MediaResponse r = handler.media_response_body({"/staging%3Ashot.png", std::nullopt, "HEAD"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers, failure_headers("Local media file not found"));
  EXPECT_EQ(r.body.length(), 0u);  // HEAD: the headers only
}

TEST_F(LocalMediaResolveTest, ResolveReasons) {
  struct Case {
    std::string decoded;
    const char* error;
  } cases[] = {
      {std::string("staging:a\0b", 11), "decoded path contains a NUL byte"},
      {"staging:x/a b", "unsafe asset name"},
      {"staging:", "unsafe staged file name"},
      {"inspiration:../x", "unsafe note folder name"},
      {"inspiration:bad", "note has no safe audio file name"},
      {"inspiration:1234/..", "unsafe asset name"},
      {"local:none", "no record has the id"},
      {"local:nosrc", "record has no string sourcePath"},
      {"local:live:abc/other.wav", "asset is not a track of the record"},
      {"local:relative/mic.wav", "sourcePath has no parent folder"},
  };
  for (const Case& c : cases) {
    Result<MediaFile> file = resolve_media_file(app_, c.decoded);
    EXPECT_EQ(file.status(), NotFound(c.error)) << c.decoded;
  }
  // Links are followed before the folder checks.
  Result<MediaFile> out = resolve_media_file(app_, "inspiration:1234/out.png");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(confine(app_, *out).status(), NotFound("file lies outside its folder"));
  Result<MediaFile> mcp = resolve_media_file(app_, "local:mcp");
  ASSERT_TRUE(mcp.ok());
  EXPECT_EQ(confine(app_, *mcp).status(), NotFound("file lies outside the media folders"));
  Result<MediaFile> gone = resolve_media_file(app_, "local:missing");
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(confine(app_, *gone).status(), NotFound("No such file or directory (os error 2)"));
}

TEST_F(LocalMediaTest, FileThatShrinksWhileServed) {
  write_file(staging() / "big.wav", pattern_bytes(0, 300000));
  MediaResponse r = get("/staging%3Abig.wav");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(::truncate((staging() / "big.wav").c_str(), 1000), 0);
  std::string buffer(MediaBody::kChunkBytes, '\0');
  Result<size_t> first = r.body.read(buffer.data(), buffer.size());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first,
            MediaBody::kChunkBytes);  // read ahead before the file shrank
  Result<size_t> second = r.body.read(buffer.data(), buffer.size());
  EXPECT_EQ(second.error(), "file ended before the range");
  EXPECT_EQ(r.body.remaining(), 0u);
}

TEST(DecodeMediaPath, Table) {
  struct Case {
    const char* uri;
    std::optional<std::string> decoded;
  } cases[] = {
      {"local-media://localhost/a%2Fb?v=1#f", "a/b"},
      {"local-media://other-host/a", "a"},
      {"local-media://localhost", ""},
      {"local-media://localhost?x", ""},
      {"/%41%4a%zz%4", "AJ%zz%4"},
      {"/%FF", "\xEF\xBF\xBD"},
      {"/a%20b", "a b"},
      {"a", std::nullopt},
      {"", std::nullopt},
      {"local-media:a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_media_path(c.uri), c.decoded) << c.uri;
}

TEST(SafeName, Rule) {
  EXPECT_TRUE(is_safe_name(std::string(128, 'a')));
  EXPECT_FALSE(is_safe_name(std::string(129, 'a')));
  EXPECT_TRUE(is_safe_name(".."));
  EXPECT_TRUE(is_safe_name("A-z_0.9"));
  EXPECT_FALSE(is_safe_name(""));
  EXPECT_FALSE(is_safe_name("a b"));
  EXPECT_FALSE(is_safe_name("\xC3\xA9"));
  EXPECT_FALSE(is_safe_name("a/b"));
}

TEST(MediaType, Table) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.wav", "audio/wav"},
      {"a.WAVE", "audio/wav"},
      {"a.m4a", "audio/m4a"},
      {"a.mp3", "audio/mpeg"},
      {"a.aac", "audio/aac"},
      {"a.flac", "audio/flac"},
      {"a.ogg", "audio/ogg"},
      {"a.oga", "audio/ogg"},
      {"a.Opus", "audio/ogg"},
      {"a.webm", "video/webm"},
      {"a.mp4", "video/mp4"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.heic", "image/heic"},
      {"a.json", "application/json"},
      {"a.txt", "text/plain"},
      {"/x.y/noext", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"a.tar.mov", "video/quicktime"},
      {"a.svg", "application/octet-stream"},
      {"a.html", "application/octet-stream"},
      {"a.", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(media_type_for(c.name), c.type) << c.name;
}

TEST(MediaPathEncode, EverythingButLettersAndDigits) {
  EXPECT_EQ(media_path_encode("local:live:a-b.c d/\xC3\xA9Z9"),
            "local%3Alive%3Aa%2Db%2Ec%20d%2F%C3%A9Z9");
}

}  // namespace
}  // namespace kavro::local_media
