// notes/cloud/oss_upload_test.cpp
// Uploads against the loopback TLS fake of the object store, which checks
// the signature itself; the expected signature is also made by openssl.
#include "notes/cloud/oss_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/process.h"
#include "store/record_store.h"
#include "testing/fake_clock.h"
#include "testing/fake_oss.h"
#include "testing/log_capture.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"

namespace kavro::notes::cloud {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The credentials the test store is started with and that put() signs with. Each is a distinct
// literal, so the credential tests can search every log line and message for it.
constexpr char kKeyId[] = "AKIDtest0001";
constexpr char kSecret[] = "s3cr3t/+key";
constexpr char kToken[] = "CAIS-security-token-xyz";

// Each test gets its own temporary folder, app paths under it, a frozen clock and a freshly
// started TLS object store, so every request list starts empty.
class OssUploadTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so dir_ exists before app_ is built from its path.
  // The wall clock is pinned so the Date header, and with it the signature, is the same on every
  // run.
  OssUploadTest() : app_(AppPaths::under(dir_.path())) {
    clock_.set_wall(std::chrono::system_clock::from_time_t(1767225600));  // a Thursday
  }
  void SetUp() override {
    // The store checks signatures with the same bucket, key id, secret and token that put() fills
    // in, so a correctly signed upload passes its check.
    oss_ = testing::FakeOss::start({"bkt", kKeyId, kSecret, kToken}).value();
    // The store's own CA file is trusted in place of the system store, which oss_http_options
    // allows when a CA file is given.
    options_ = oss_http_options(oss_->ca_file().string());
    options_.proxy = "";  // loopback only
  }
  // A recording whose audio file holds `bytes`.
  std::string record(const std::string& id, std::string_view bytes) {
    // The audio file lives in the test's folder, and the record's sourcePath names it; that path
    // is how the upload finds the bytes for an id.
    const fs::path file = dir_.path() / (id + ".wav");
    EXPECT_TRUE(atomic_write(file, bytes).ok());
    // RecordErrors shows that ids absent from "local-transcriptions" are refused, so this save is
    // what makes an id uploadable.
    EXPECT_TRUE(store::save_store_value(app_, "local-transcriptions",
                                        Json{{"id", id}, {"sourcePath", file.string()}})
                    .ok());
    return id;
  }
  // Arguments follow SignedOssPut's field order: record id, bucket, endpoint, object key, key id,
  // secret, token, content type. Tests change single fields afterwards.
  SignedOssPut put(const std::string& id, const std::string& key) {
    return SignedOssPut{id, "bkt", oss_->endpoint(), key, kKeyId, kSecret, kToken, "audio/wav"};
  }
  Result<Json> upload(const SignedOssPut& p) {
    return sync_upload_put_signed_file(app_, clock_, p, options_);
  }

  testing::TempDir dir_;
  AppPaths app_;
  testing::FakeClock clock_;
  std::unique_ptr<testing::FakeOss> oss_;
  HttpClientOptions options_;
};

TEST_F(OssUploadTest, SignedPutWithTheBodyByteForByte) {
  KAVRO_REQUIRE_PROGRAMS("openssl", "base64");
  // Byte i holds i*7 truncated to a char, so zeros and every high byte occur. For example, i = 37
  // gives 259, stored as 3. Any text-mode or NUL-stopping transfer would fail the body check.
  std::string bytes(70000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const std::string id = record("local:rec-1", bytes);
  testing::LogCapture log;
  Result<Json> done = upload(put(id, "rec one/a.wav"));
  ASSERT_TRUE(done.ok()) << done.status().message();
  EXPECT_EQ(*done, (Json{{"sizeBytes", bytes.size()}}));
  EXPECT_EQ(sync_upload_audio_size(app_, id).value(), bytes.size());

  const auto requests = oss_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "PUT");
  // The space is percent-encoded in the path sent, while the string to sign below keeps the raw
  // key "rec one/a.wav".
  EXPECT_EQ(r.target, "/rec%20one/a.wav");
  EXPECT_EQ(r.header("Host"), "bkt." + oss_->endpoint());
  EXPECT_EQ(r.body, bytes);
  EXPECT_EQ(r.header("Date"), "Thu, 01 Jan 2026 00:00:00 GMT");
  EXPECT_EQ(r.header("Content-Type"), "audio/wav");
  EXPECT_EQ(r.header("x-oss-security-token"), kToken);
  // A Content-Length and no Transfer-Encoding means the file goes with its known length, not
  // chunked.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_FALSE(r.header("Transfer-Encoding"));

  // The same signature from the openssl command line, over the Date received.
  ProcessOptions hmac;
  hmac.argv = {"openssl", "dgst", "-sha1", "-hmac", kSecret, "-binary"};
  // The string to sign is: verb, empty Content-MD5 line, content type, the Date received, the
  // x-oss-security-token header, then /bucket/key with the key unencoded.
  hmac.stdin_bytes = "PUT\n\naudio/wav\n" + *r.header("Date") + "\nx-oss-security-token:" + kToken +
                     "\n/bkt/rec one/a.wav";
  Result<ProcessOutput> digest = run_process(hmac);
  ASSERT_TRUE(digest.ok() && digest->status.success());
  ProcessOptions b64;
  b64.argv = {"base64"};
  b64.stdin_bytes = digest->stdout_text;
  Result<ProcessOutput> encoded = run_process(b64);
  ASSERT_TRUE(encoded.ok());
  // base64 ends its output with a line feed, which would otherwise break the header comparison.
  std::string signature = encoded->stdout_text;
  while (!signature.empty() && signature.back() == '\n') signature.pop_back();
  EXPECT_EQ(r.header("Authorization"), std::string("OSS ") + kKeyId + ":" + signature);

  // An upload writes exactly one log line: the encoded URL, status and byte count, with no
  // credential.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "[INFO][kavro_desk::sync_upload] [sync_upload] OSS PUT https://bkt." +
                                oss_->endpoint() + "/rec%20one/a.wav -> 200 OK (70000 bytes)");
}

// Each key against the store, which checks the signature over the path it
// received: the URL sent (or none) and the outcome. Dot pieces leave the URL
// and the request goes, naming another object than the signature does;
// empty pieces stay; a key that addresses no object sends nothing.
TEST_F(OssUploadTest, ObjectKeys) {
  // Every row uploads the same three-byte recording under a different key.
  const std::string id = record("local:r", "abc");
  // Dot-piece rows reach the store but answer 403. The signature covers the key as given, while
  // the path sent has the dots removed. For example, "a/../b" is signed as /bkt/a/../b but checked
  // as /bkt/a/b.
  constexpr char kMismatch[] = "OSS 上传失败 (HTTP 403): ";
  // Row notes: non-ASCII bytes and ? # % are encoded byte by byte, so they stay in the path rather
  // than starting a query or fragment. "%2e" is encoded again to %252e, so it never counts as a
  // dot piece.
  const struct {
    const char* key;
    const char* target;   // the path the store received; nullptr: nothing sent
    const char* outcome;  // "" for success, else the start of the error
  } rows[] = {
      {"a//b/", "/a//b/", ""},
      {"a//b", "/a//b", ""},
      {"a/", "/a/", ""},
      {"音频/x?#%.wav", "/%E9%9F%B3%E9%A2%91/x%3F%23%25.wav", ""},
      {"%2e/a", "/%252e/a", ""},
      {"a/./b", "/a/b", kMismatch},
      {"a/../b", "/a/b", kMismatch},
      {"./a.wav", "/a.wav", kMismatch},
      {"a/b/..", "/a/b", kMismatch},
      {"../../a", "/a", kMismatch},
      {"", nullptr, "OSS 上传地址无效"},
      {"/a.wav", nullptr, "OSS 上传地址无效"},
      {"//a.wav", nullptr, "OSS 上传地址无效"},
      {"/", nullptr, "OSS 上传地址无效"},
      {".", nullptr, "OSS 上传地址无效"},
      {"..", nullptr, "OSS 上传地址无效"},
      {"./", nullptr, "OSS 上传地址无效"},
      {".//a", nullptr, "OSS 上传地址无效"},
  };
  // The request count is taken before each upload, so only that upload's request is inspected.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    const size_t before = oss_->requests().size();
    Result<Json> done = upload(put(id, row.key));
    if (std::string(row.outcome).empty()) {
      EXPECT_TRUE(done.ok()) << done.status().message();
    } else {
      ASSERT_FALSE(done.ok());
      EXPECT_THAT(done.status().message(), ::testing::StartsWith(row.outcome));
      // A refused key yields the bare message, with no detail appended.
      if (row.target == nullptr) {
        EXPECT_EQ(done.status().message(), row.outcome);
      }
    }
    const auto requests = oss_->requests();
    if (row.target == nullptr) {
      // A refused key must not send any request at all.
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, row.target);
    // Built on its own, the URL carries exactly the path the store received.
    Result<std::string> url = oss_upload_url("bkt", oss_->endpoint(), row.key);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(*url, "https://bkt." + oss_->endpoint() + row.target);
  }
}

// Each row is refused before sending: a space in the bucket, a port above 65535, an endpoint
// carrying a path, and a bucket whose '@' and '#' would move the host to evil.test.
TEST_F(OssUploadTest, AddressesRefusedBeforeAnyRequest) {
  const std::string id = record("local:r", "abc");
  const struct {
    const char* bucket;
    const char* endpoint;
    const char* key;
    const char* message_start;
  } rows[] = {
      {"b d", nullptr, "a", "OSS 上传地址无效（b d / "},
      {"bkt", "x:99999", "a", "OSS 上传地址无效（bkt / x:99999）：invalid URL"},
      {"bkt", "evil.test/x", "a", "OSS 上传地址无效（bkt / evil.test/x）："},
      {"me@evil.test#", nullptr, "a", "OSS 上传地址无效（me@evil.test# / "},
  };
  for (const auto& row : rows) {
    SignedOssPut p = put(id, row.key);
    p.bucket = row.bucket;
    if (row.endpoint != nullptr) p.endpoint = row.endpoint;
    Result<Json> refused = upload(p);
    ASSERT_FALSE(refused.ok()) << row.key;
    EXPECT_THAT(refused.status().message(), ::testing::StartsWith(row.message_start)) << row.key;
    if (std::string(row.message_start) == "OSS 上传地址无效") {
      EXPECT_EQ(refused.status().message(), "OSS 上传地址无效") << row.key;
    }
  }
  // None of the rows reached the store.
  EXPECT_TRUE(oss_->requests().empty());
}

// The store signs with its own secret, so a put signed with "wrong-secret" gets a 403 XML body.
// The error code must survive, while the token, key id, secret, the StringToSign element and the
// token header name must not.
TEST_F(OssUploadTest, ASignatureMismatchShowsNoCredential) {
  const std::string id = record("local:r", "abc");
  testing::LogCapture log;
  SignedOssPut p = put(id, "k.wav");
  p.access_key_secret = "wrong-secret";
  Result<Json> refused = upload(p);
  ASSERT_FALSE(refused.ok());
  const std::string message = refused.status().message();
  EXPECT_THAT(message, ::testing::StartsWith("OSS 上传失败 (HTTP 403): <?xml"));
  EXPECT_THAT(message, HasSubstr("<Code>SignatureDoesNotMatch</Code>"));
  std::vector<std::string> texts = log.lines();
  // Appending the message makes two texts, which proves the upload logged exactly one line.
  texts.push_back(message);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], HasSubstr("-> 403 Forbidden: <?xml"));
  for (const std::string& text : texts) {
    for (const char* secret : {kToken, kKeyId, "wrong-secret", "StringToSign", "x-oss-security"}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
  }
}

// The cut counts characters, not bytes: 500 three-byte characters plus 1500 'a' make 2000
// characters, kept as 500 + 300 = 800.
TEST_F(OssUploadTest, ErrorBodiesAreCutAt800Characters) {
  const std::string id = record("local:r", "abc");
  std::string body;
  for (int i = 0; i < 500; ++i) body += "中";
  body += std::string(1500, 'a');
  // answer_with makes the store return this canned response in place of its own answer.
  oss_->answer_with(testing::CannedResponse{.status = 403, .body = body});
  Result<Json> refused = upload(put(id, "k.wav"));
  std::string expected = "OSS 上传失败 (HTTP 403): ";
  for (int i = 0; i < 500; ++i) expected += "中";
  expected += std::string(300, 'a');
  EXPECT_EQ(refused.status().message(), expected);

  // 204 counts as success, while 300 is reported as a failure with its body.
  oss_->answer_with(testing::CannedResponse{.status = 204});
  EXPECT_TRUE(upload(put(id, "k.wav")).ok());
  oss_->answer_with(testing::CannedResponse{.status = 300, .body = "moved"});
  EXPECT_EQ(upload(put(id, "k.wav")).status().message(), "OSS 上传失败 (HTTP 300): moved");
  // A body that echoes a credential in any other place loses it too.
  oss_->answer_with(testing::CannedResponse{
      .status = 400, .body = std::string("bad token ") + kToken + " for " + kKeyId});
  // The literals are replaced wherever they appear, not only inside the removed elements.
  EXPECT_EQ(upload(put(id, "k.wav")).status().message(),
            "OSS 上传失败 (HTTP 400): bad token *** for ***");
}

// A line feed in Content-Type fails before any request reaches the store. It is reported with the
// network-error prefix, names the header, and logs one ERROR line.
TEST_F(OssUploadTest, AContentTypeWithALineFeedSendsNothing) {
  const std::string id = record("local:r", "abc");
  testing::LogCapture log;
  SignedOssPut p = put(id, "k.wav");
  p.content_type = "audio/wav\nX-Injected: 1";
  Result<Json> refused = upload(p);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), ::testing::StartsWith("OSS 上传网络错误："));
  EXPECT_THAT(refused.status().message(), HasSubstr("Content-Type"));
  EXPECT_TRUE(oss_->requests().empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("[ERROR][kavro_desk::sync_upload] [sync_upload] OSS PUT "
                                        "https://bkt."));
  EXPECT_THAT(log.lines()[0], HasSubstr(" failed before responding: "));
}

// Record errors covered: an unknown id, no sourcePath, a directory, a missing file, and an empty
// path. The size lookup and the upload give the same message, and nothing is sent.
TEST_F(OssUploadTest, RecordErrors) {
  ASSERT_TRUE(store::save_store_value(app_, "local-transcriptions", Json{{"id", "no-path"}}).ok());
  ASSERT_TRUE(store::save_store_value(app_, "local-transcriptions",
                                      Json{{"id", "folder"}, {"sourcePath", dir_.path().string()}})
                  .ok());
  ASSERT_TRUE(store::save_store_value(app_, "local-transcriptions",
                                      Json{{"id", "gone"}, {"sourcePath", "/nonexistent/a.wav"}})
                  .ok());
  ASSERT_TRUE(store::save_store_value(app_, "local-transcriptions",
                                      Json{{"id", "empty"}, {"sourcePath", ""}})
                  .ok());
  const struct {
    const char* id;
    const char* message;
  } rows[] = {{"unknown", "本地记录不存在"},
              {"no-path", "本地记录缺少音频路径"},
              {"folder", "本地音频文件不存在或已被清理"},
              {"gone", "本地音频文件不存在或已被清理"},
              {"empty", "本地音频文件不存在或已被清理"}};
  for (const auto& row : rows) {
    EXPECT_EQ(sync_upload_audio_size(app_, row.id).status().message(), row.message);
    EXPECT_EQ(upload(put(row.id, "k.wav")).status().message(), row.message);
  }
  EXPECT_TRUE(oss_->requests().empty());
  // A zero-byte file is not an error: it uploads with an empty body and reports size 0.
  const std::string id = record("local:empty", "");
  EXPECT_EQ(upload(put(id, "k.wav")).value(), (Json{{"sizeBytes", 0}}));
  EXPECT_EQ(oss_->requests().at(0).body, "");
}

// Decoding reads the camelCase keys, names a missing or mistyped field in its message, and ignores
// extra keys.
TEST(SignedOssPutDecoding, FieldsAreRequiredStrings) {
  Json full{{"recordId", "r"},      {"bucket", "b"},      {"endpoint", "e"},
            {"objectKey", "k"},     {"accessKeyId", "i"}, {"accessKeySecret", "s"},
            {"securityToken", "t"}, {"contentType", "c"}, {"extra", 1}};
  EXPECT_EQ(decode_signed_oss_put(full).value().security_token, "t");
  Json missing = full;
  missing.erase("bucket");
  EXPECT_EQ(decode_signed_oss_put(missing).status().message(), "missing field `bucket`");
  Json wrong = full;
  wrong["objectKey"] = 5;
  EXPECT_EQ(decode_signed_oss_put(wrong).status().message(),
            "invalid type: integer `5`, expected a string");
  // An HMAC-SHA1 digest is 20 bytes, which base64 encodes to 28 characters.
  EXPECT_EQ(oss_v1_signature("k", "a/b", "d", "t", "b", "o").size(), 28u);
  EXPECT_EQ(oss_date(std::chrono::system_clock::from_time_t(784111777)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace kavro::notes::cloud
