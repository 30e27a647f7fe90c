// shell/store_services_test.cpp
// The glue between the store and the running program: the `local-media`
// scheme's handler copies the store's answer (status, headers in order, a
// body read piece by piece) for the program's own origin, and the loopback
// URLs for media elements come from the endpoint registered with the App.
#include "shell/store_services.h"

#include <gtest/gtest.h>

#include "store/local_media.h"
#include "store/media_endpoint.h"
#include "testing/fake_app.h"
#include "testing/temp_dir.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Byte i is i % 251.
std::string pattern(size_t size) {
  // With period 251, a slice taken at the wrong offset differs from the expected bytes, so a
  // misplaced range is caught.
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Reads the whole body in pieces of `piece` bytes.
std::string read_body(framework::MediaBodySource& body, size_t piece) {
  std::string out;
  std::string buffer(piece, '\0');
  // Stops at the first zero-length read or on error. Every read must fit the buffer. With a
  // 100-byte body and 30-byte pieces, reads return 30, 30, 30, 10 and then 0.
  for (;;) {
    Result<size_t> n = body.read(buffer.data(), buffer.size());
    EXPECT_TRUE(n.ok()) << n.error();
    if (!n.ok() || *n == 0) return out;
    EXPECT_LE(*n, piece);
    out.append(buffer, 0, *n);
  }
}

class SchemeHandlerTest : public ::testing::Test {
 protected:
  // temp_ is declared before handler_, so it is built first and its path exists when the handler
  // is made. The file is written afterwards, and the handler finds it only at request time.
  SchemeHandlerTest() : handler_(make_scheme_media_handler(AppPaths::under(temp_.path()))) {
    kavro::testing::write_file(temp_ / "data" / "inspirations" / "staging" / "shot.png",
                               pattern(1000));
  }

  framework::MediaResponse ask(const std::string& path,
                               std::map<std::string, std::string> headers = {},
                               const std::string& method = "GET") {
    // The request is built in the order uri, method, headers.
    return handler_({"local-media://localhost/" + path, method, std::move(headers)});
  }

  kavro::testing::TempDir temp_;
  framework::LocalMediaHandler handler_;
};

TEST_F(SchemeHandlerTest, ARangeComesWithTheStoresHeadersInOrderAndAStreamedBody) {
  // Header names arrive as the web view spells them.
  framework::MediaResponse r = ask("staging%3Ashot%2Epng", {{"range", "bytes=100-199"}});
  // The inclusive range 100-199 is 100 bytes of a 1000-byte file.
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.headers, (Headers{{"Access-Control-Allow-Origin", "kavro://app"},
                                {"Content-Type", "image/png"},
                                {"Accept-Ranges", "bytes"},
                                {"Content-Length", "100"},
                                {"Content-Range", "bytes 100-199/1000"}}));
  ASSERT_NE(r.body, nullptr);
  EXPECT_EQ(r.body->length(), 100u);
  EXPECT_EQ(read_body(*r.body, 30), pattern(1000).substr(100, 100));
}

TEST_F(SchemeHandlerTest, WholeFilesHeadRequestsAndFailures) {
  // The "?v=3" query does not change the file served. A plain dot in the asset name works like
  // "%2E".
  framework::MediaResponse whole = ask("staging%3Ashot.png?v=3");
  EXPECT_EQ(whole.status, 200);
  ASSERT_NE(whole.body, nullptr);
  EXPECT_EQ(read_body(*whole.body, 4096), pattern(1000));

  framework::MediaResponse head = ask("staging%3Ashot.png", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  // Only Content-Length's place, fourth, is checked here; the HEAD answer's other headers go
  // unchecked.
  EXPECT_EQ(head.headers[3], (std::pair<std::string, std::string>("Content-Length", "1000")));
  EXPECT_EQ(head.body, nullptr);

  // A file outside the media folders is never reached.
  kavro::testing::write_file(temp_ / "data" / "desktop-mcp.json", "{}");
  // The three paths are an encoded path that climbs out of the folder, an empty asset, and an
  // unknown id. Each must answer 404 with its message as the body.
  const std::pair<std::string, std::string> refused[] = {
      {"staging%3A..%2F..%2Fdesktop-mcp.json", "Unsafe local media asset name"},
      {"staging%3A", "Unsafe local media asset name"},
      {"local%3Anone", "Missing local media id"},
  };
  for (const auto& [path, text] : refused) {
    framework::MediaResponse missing = ask(path);
    EXPECT_EQ(missing.status, 404) << path;
    // Content-Length is the message's byte count.
    EXPECT_EQ(missing.headers, (Headers{{"Access-Control-Allow-Origin", "kavro://app"},
                                        {"Content-Type", "text/plain; charset=utf-8"},
                                        {"Content-Length", std::to_string(text.size())}}))
        << path;
    ASSERT_NE(missing.body, nullptr) << path;
    EXPECT_EQ(read_body(*missing.body, 4096), text) << path;
  }
}

TEST(LoopbackMediaUrl, ComesFromTheRegisteredEndpoint) {
  kavro::testing::TempDir temp;
  kavro::testing::FakeApp app(temp.path());
  StoreServices store;
  const auto seam = [&store](const Json& request) {
    std::optional<Result<OrderedJson>> answer;
    const bool known = handle_store_seam(
        store, request, [&answer](Result<OrderedJson> r) { answer = std::move(r); });
    // A reply must come exactly when the seam is claimed.
    EXPECT_EQ(known, answer.has_value());
    return answer;
  };
  // An empty optional (seam not claimed) converts to false.
  EXPECT_FALSE(seam(Json{{"seam", "windows"}}));
  EXPECT_EQ(seam(Json{{"seam", "media_url"}, {"mediaId", "local:live:abc"}})->error(),
            "the media endpoint is not running");

  auto started = local_media::MediaEndpoint::start(
      local_media::LocalMediaHandler(app.paths(), "kavro://app"), 1);
  ASSERT_TRUE(started.ok()) << started.error();
  // The expected prefix is built from the port the endpoint actually bound.
  const std::string base = "http://127.0.0.1:" + std::to_string((*started)->port()) + "/";
  ASSERT_TRUE(store.set_media_endpoint(std::move(started).value()));

  Result<std::string> url = store.loopback_media_url("local:live:abc", "mic.wav", "7");
  ASSERT_TRUE(url.ok()) << url.error();
  // rfind at position 0 tests whether the URL starts with base.
  ASSERT_EQ(url->rfind(base, 0), 0u) << *url;
  const std::string rest = url->substr(base.size());
  const size_t slash = rest.find('/');
  EXPECT_EQ(slash, 32u) << "a 128-bit token in hex comes first: " << rest;
  // ':' is encoded as %3A and the asset's '.' as %2E. Version "7" becomes "?v=7".
  EXPECT_EQ(rest.substr(slash), "/local%3Alive%3Aabc/mic%2Ewav?v=7");

  std::optional<Result<OrderedJson>> answered =
      seam(Json{{"seam", "media_url"}, {"mediaId", "local:live:abc"}});
  ASSERT_TRUE(answered && answered->ok());
  // The seam's URL reuses the same token. With no asset or version, it ends at the encoded id.
  EXPECT_EQ(**answered, OrderedJson(base + rest.substr(0, slash) + "/local%3Alive%3Aabc"));
  // A numeric mediaId fails the string check and gets the seam's own error.
  EXPECT_EQ(seam(Json{{"seam", "media_url"}, {"mediaId", 7}})->error(),
            "media_url: `mediaId` must be a string");
}

}  // namespace
}  // namespace kavro::shell
