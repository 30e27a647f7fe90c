// notes/cloud/media_upload_test.cpp
#include "notes/cloud/media_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "notes/cloud/cloud_state.h"
#include "notes/cloud/loopback_options_test_support.h"
#include "store/vault_config.h"
#include "testing/fake_note_service.h"
#include "testing/temp_dir.h"

namespace kavro::notes::cloud {
namespace {

using test::loopback_options;

namespace fs = std::filesystem;

// The fake service accepts the token "tok"; files written with file() land in the folder that the
// note inspiration:n maps to.
class MediaUploadTest : public ::testing::Test {
 protected:
  MediaUploadTest() : app_(AppPaths::under(dir_.path())) {}
  void SetUp() override {
    service_ = testing::FakeNoteService::start("tok").value();
    client_.emplace(service_->base_url(), loopback_options());
    account_ = account_dir(app_, "u").value();
    folder_ = vault::content_dir(app_, 0).value() / "n";
  }
  void file(const std::string& name, std::string_view bytes) {
    ASSERT_TRUE(atomic_write(folder_ / name, bytes).ok());
  }
  Result<size_t> upload(const Json& note) {
    return upload_record_media(app_, *client_, "tok", account_, note);
  }
  // Bodies of the PUT requests the service has received, in order.
  std::vector<std::string> puts() {
    std::vector<std::string> bodies;
    for (const auto& r : service_->requests()) {
      if (r.method == "PUT") bodies.push_back(r.body);
    }
    return bodies;
  }

  testing::TempDir dir_;
  AppPaths app_;
  std::unique_ptr<testing::FakeNoteService> service_;
  std::optional<MemoryClient> client_;
  fs::path account_;
  fs::path folder_;
};

// A note with no attachments and one whose file is absent both send nothing, make no request, yet
// leave the empty manifest "[]".
TEST_F(MediaUploadTest, NothingToSendStillWritesTheManifest) {
  EXPECT_EQ(upload(Json{{"id", "inspiration:n"}}).value(), 0u);
  EXPECT_EQ(upload(Json{{"id", "inspiration:n"}, {"audio", {{"file", "audio.wav"}}}}).value(), 0u);
  EXPECT_EQ(read_whole_file(account_ / "media.json").value(), "[]");
  EXPECT_TRUE(service_->requests().empty());
}

// Unchanged bytes are not sent a second time, changed bytes are; the manifest keeps one entry with
// the newer media id. Requests 0 and 3 are the first and second prepare.
TEST_F(MediaUploadTest, UnchangedFilesAreSentOnce) {
  file("audio.wav", "one");
  const Json note{{"id", "inspiration:n"}, {"audio", {{"file", "audio.wav"}}}};
  EXPECT_EQ(upload(note).value(), 1u);
  EXPECT_EQ(upload(note).value(), 0u);
  file("audio.wav", "two");
  EXPECT_EQ(upload(note).value(), 1u);
  EXPECT_EQ(puts(), (std::vector<std::string>{"one", "two"}));
  const std::vector<Json> manifest = load_media_manifest(account_);
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0]["mediaId"], "m2");
  // Each attempt has an operation id of its own.
  const auto requests = service_->requests();
  EXPECT_NE(requests[0].header("Operation-Id"), requests[3].header("Operation-Id"));
}

// The second PUT fails, so the first file's success is not saved either, and the next call sends
// both files again.
TEST_F(MediaUploadTest, AFailedPutKeepsTheManifestUnwritten) {
  file("img-1.png", "first");
  file("img-2.png", "second");
  const Json note{{"id", "inspiration:n"},
                  {"images", {{{"file", "img-1.png"}}, {{"file", "img-2.png"}}}}};
  service_->fail("PUT", "^/v1/uploads/", 2,
                 {.status = 500, .body = R"({"error": {"code": "disk_full"}})"});
  Result<size_t> failed = upload(note);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "server: media upload HTTP 500: disk_full");
  EXPECT_FALSE(fs::exists(account_ / "media.json"));
  EXPECT_EQ(upload(note).value(), 2u);
  EXPECT_EQ(puts(), (std::vector<std::string>{"first", "second", "first", "second"}));
}

// Each row fails only the next matching request, and the expected text is the one the whole upload
// returns.
TEST_F(MediaUploadTest, FailureTexts) {
  file("audio.wav", "x");
  const Json note{{"id", "inspiration:n"}, {"audio", {{"file", "audio.wav"}}}};
  const struct {
    const char* method;
    const char* pattern;
    testing::CannedResponse response;
    const char* message;
  } rows[] = {
      {"POST", "/prepare$", {.status = 401}, "401 unauthorized"},
      {"POST", "/prepare$", {.status = 409}, "409 version conflict"},
      {"POST", "/prepare$", {.status = 502}, "server: HTTP 502: ?"},
      {"PUT", "^/v1/uploads/", {.status = 401}, "401 unauthorized"},
      {"PUT", "^/v1/uploads/", {.status = 413}, "server: media upload HTTP 413: ?"},
      {"POST", "/finalize$", {.status = 401}, "401 unauthorized"},
  };
  for (const auto& row : rows) {
    // Counted from now: the next request of its kind fails.
    service_->fail(row.method, row.pattern, 1, row.response);
    Result<size_t> failed = upload(note);
    ASSERT_FALSE(failed.ok()) << row.message;
    EXPECT_EQ(failed.status().message(), row.message);
  }
  service_->fail("POST", "/prepare$", 1, {.drop_connection = true});
  Result<size_t> dropped = upload(note);
  EXPECT_THAT(dropped.status().message(), ::testing::StartsWith("network: "));
}

}  // namespace
}  // namespace kavro::notes::cloud
