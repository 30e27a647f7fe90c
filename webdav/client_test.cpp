// webdav/client_test.cpp
// The client against a scripted responder on loopback: URLs, the
// authentication dance, transport failures and the connection test.
#include "webdav/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/hashing.h"
#include "testing/fake_clock.h"
#include "testing/fake_secret_backend.h"
#include "testing/http_server.h"
#include "webdav/digest.h"

namespace kavro::webdav {
namespace {

using testing::CannedResponse;
using testing::HttpServer;
using testing::RecordedRequest;

ClientOptions test_options() {
  ClientOptions options;
  options.total_timeout = std::chrono::milliseconds(1500);
  options.connect_timeout = std::chrono::milliseconds(1500);
  options.cnonce = [] { return std::string("0a4f113b"); };
  return options;
}

WebdavConfig config_for(const std::string& url, const std::string& remote = "Kavro") {
  WebdavConfig config;
  config.enabled = true;
  config.url = url;
  config.username = "me";
  config.remote_path = remote;
  return config;
}

WebdavClient make_client(const WebdavConfig& config, const std::string& password = "pw") {
  Result<WebdavClient> client = WebdavClient::create(config, password, test_options());
  EXPECT_TRUE(client.ok()) << client.error();
  return std::move(client).value();
}

const char kDigest[] = R"(Digest realm="dav, home", nonce="abc", qop="auth", opaque="op")";

class WebdavClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = HttpServer::start().value(); }
  std::unique_ptr<HttpServer> server_;
};

TEST_F(WebdavClientTest, UrlsPutASlashBeforeEachSegmentAndFoldersEndInOne) {
  struct Case {
    const char* url;
    const char* remote;
    Names names;
    const char* file;
    const char* folder;
  };
  const Case cases[] = {
      {"http://h/dav",
       "Kavro",
       {"manifest.json"},
       "http://h/dav//Kavro/manifest.json",
       "http://h/dav//Kavro/manifest.json/"},
      {"http://h/dav/", "Kavro", {}, "http://h/dav//Kavro", "http://h/dav//Kavro/"},
      {"http://h/dav//",
       "Kavro",
       {"notes"},
       "http://h/dav///Kavro/notes",
       "http://h/dav///Kavro/notes/"},
      {"http://h",
       "Kavro",
       {"manifest.json"},
       "http://h/Kavro/manifest.json",
       "http://h/Kavro/manifest.json/"},
      {"http://h/", "/team/notes/", {}, "http://h/team/notes", "http://h/team/notes/"},
      {"http://h/",
       "team//my notes",
       {"a b"},
       "http://h/team/my%20notes/a%20b",
       "http://h/team/my%20notes/a%20b/"},
      {"http://h/",
       "Kavro",
       {"notes", "My note.md"},
       "http://h/Kavro/notes/My%20note.md",
       "http://h/Kavro/notes/My%20note.md/"},
      {"http://h/d?token=1",
       "Kavro",
       {"x"},
       "http://h/d//Kavro/x?token=1",
       "http://h/d//Kavro/x/?token=1"},
      {"http://h/", "Kavro", {".", "notes", ".."}, "http://h/Kavro/notes", "http://h/Kavro/notes/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WebdavClient client = make_client(config_for(c.url, c.remote));
    EXPECT_EQ(client.url_for(c.names).value(), c.file);
    EXPECT_EQ(client.folder_url_for(c.names).value(), c.folder);
  }
  for (const char* bad : {"..", "a/../b", "./x"}) {
    EXPECT_EQ(
        WebdavClient::create(config_for("http://h/", bad), "pw", test_options()).status().message(),
        "Remote folder is not valid");
  }
  EXPECT_EQ(WebdavClient::create(config_for("ftp://h/"), "pw", test_options()).status().message(),
            "Server URL must use http or https");
}

TEST_F(WebdavClientTest, HttpSendsNoCredentialsUntilAskedThenAnswersDigestOnce) {
  server_->route("/dav//Kavro/f.json", [](const RecordedRequest& req) {
    if (!req.header("Authorization")) {
      return CannedResponse{
          .status = 401,
          .headers = {{"WWW-Authenticate", R"(Basic realm="x")"}, {"WWW-Authenticate", kDigest}}};
    }
    return CannedResponse{.body = "content"};
  });
  WebdavClient client = make_client(config_for(server_->url("/dav")));
  Result<std::optional<std::string>> text = client.get_text({"f.json"});
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(**text, "content");
  std::vector<RecordedRequest> requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/dav//Kavro/f.json");
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  DigestChallenge challenge = *parse_digest_challenge(kDigest);
  EXPECT_EQ(
      requests[1].header("Authorization"),
      digest_authorization("me", "pw", challenge, "GET", "/dav//Kavro/f.json", "0a4f113b").value());
  EXPECT_NE(requests[1].header("Authorization")->find("nc=00000001"), std::string::npos);
}

TEST_F(WebdavClientTest, HttpAnswersABasicChallengeOnceAndGivesBackASecond401) {
  int calls = 0;
  server_->route("/Kavro/f.json", [&calls](const RecordedRequest&) {
    ++calls;
    return CannedResponse{.status = 401, .headers = {{"WWW-Authenticate", R"(Basic realm="x")"}}};
  });
  WebdavClient client = make_client(config_for(server_->url()));
  EXPECT_EQ(client.get_text({"f.json"}).error(), "Download failed with status 401");
  std::vector<RecordedRequest> requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
  EXPECT_EQ(requests[1].header("Authorization"), "Basic " + base64_encode("me:pw"));
}

TEST_F(WebdavClientTest, A401WithoutAChallengeOrAfterDigestGoesBackToTheCaller) {
  server_->route("/Kavro/none", CannedResponse{.status = 401});
  server_->route("/Kavro/digest",
                 CannedResponse{.status = 401, .headers = {{"WWW-Authenticate", kDigest}}});
  server_->route("/Kavro/upload",
                 CannedResponse{.status = 401, .headers = {{"WWW-Authenticate", kDigest}}});
  WebdavClient client = make_client(config_for(server_->url()));
  EXPECT_EQ(client.get_text({"none"}).error(), "Download failed with status 401");
  EXPECT_EQ(server_->hits("/Kavro/none"), 1u);
  EXPECT_EQ(client.get_text({"digest"}).error(), "Download failed with status 401");
  EXPECT_EQ(server_->hits("/Kavro/digest"), 2u);  // no third attempt
  EXPECT_EQ(client.put_text({"upload"}, "{}").message(), "Upload failed with status 401");
  std::vector<RecordedRequest> requests = server_->requests();
  ASSERT_GE(requests.size(), 2u);
  // The body and the content type go with both attempts; the first waits for
  // the go-ahead (which this server gives), the answer to the challenge not.
  for (size_t i = requests.size() - 2; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "PUT");
    EXPECT_EQ(requests[i].body, "{}");
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(requests[i].header("Expect").has_value(), i == requests.size() - 2);
  }
}

TEST_F(WebdavClientTest, UnanswerableDigestChallengesFail) {
  server_->route(
      "/Kavro/sha",
      CannedResponse{.status = 401,
                     .headers = {{"WWW-Authenticate",
                                  R"(Digest realm="r", nonce="n", algorithm=SHA-512-256)"}}});
  server_->route("/Kavro/int",
                 CannedResponse{.status = 401,
                                .headers = {{"WWW-Authenticate",
                                             R"(Digest realm="r", nonce="n", qop="auth-int")"}}});
  WebdavClient client = make_client(config_for(server_->url()));
  EXPECT_EQ(client.get_text({"sha"}).error(), "Unsupported digest algorithm: SHA-512-256");
  EXPECT_EQ(client.get_text({"int"}).error(), "Unsupported digest quality-of-protection");
}

// A Digest server in miniature: checks each Authorization against its own
// computation (RFC 7616, MD5) and challenges with `challenges` otherwise. Where a
// challenge says "{nonce}", it carries the server's current nonce ("n1",
// "n2", ...), and only that one is taken; with `nonce_uses`, a nonce goes
// stale after that many answers, and the next challenge says stale=true and
// brings a new one.
class DigestChecker {
 public:
  DigestChecker(std::vector<std::string> challenges, std::string password)
      : challenges_(std::move(challenges)), password_(std::move(password)) {}

  CannedResponse operator()(const RecordedRequest& req) {
    std::optional<std::string> header = req.header("Authorization");
    if (header && valid(*header, req)) return CannedResponse{.status = 200, .body = "ok"};
    const bool stale = nonce_uses > 0 && uses_ >= nonce_uses;
    if (current_.empty() || stale) {
      current_ = "n" + std::to_string(++issued_);
      uses_ = 0;
    }
    CannedResponse refusal{.status = 401};
    for (std::string c : challenges_) {
      if (size_t at = c.find("{nonce}"); at != std::string::npos) c.replace(at, 7, current_);
      refusal.headers.emplace_back("WWW-Authenticate", stale ? c + ", stale=true" : c);
    }
    return refusal;
  }
  int nonce_uses = 0;
  std::vector<std::string> algorithms;  // of every valid answer, in order
  std::vector<std::string> counts;      // their nc values
  std::vector<std::string> nonces;      // their nonces
  std::vector<std::string> cnonces;     // their cnonces
  size_t repeated = 0;                  // answers that repeated a nonce's count

 private:
  bool valid(const std::string& header, const RecordedRequest& req) {
    std::optional<DigestChallenge> a = parse_digest_challenge(header);
    if (!a) return false;
    const std::string algorithm = (*a)["algorithm"];
    if (algorithm != "MD5") return false;  // the only one this server takes
    auto h = [](const std::string& text) { return kavro::md5_hex(text); };
    const std::string ha1 = h((*a)["username"] + ":" + (*a)["realm"] + ":" + password_);
    const std::string ha2 = h(req.method + ":" + req.target);
    const std::string expected = h(ha1 + ":" + (*a)["nonce"] + ":" + (*a)["nc"] + ":" +
                                   (*a)["cnonce"] + ":" + (*a)["qop"] + ":" + ha2);
    if ((*a)["uri"] != req.target || (*a)["response"] != expected) return false;
    const bool templated = std::ranges::any_of(
        challenges_, [](const std::string& c) { return c.find("{nonce}") != std::string::npos; });
    if (templated && ((*a)["nonce"] != current_ || (nonce_uses > 0 && uses_ >= nonce_uses))) {
      return false;
    }
    ++uses_;
    if (!seen_.insert((*a)["nonce"] + " " + (*a)["nc"]).second) ++repeated;
    algorithms.push_back(algorithm);
    counts.push_back((*a)["nc"]);
    nonces.push_back((*a)["nonce"]);
    cnonces.push_back((*a)["cnonce"]);
    return true;
  }
  std::vector<std::string> challenges_;
  std::string password_;
  int issued_ = 0;
  std::string current_;
  int uses_ = 0;
  std::set<std::string> seen_;
};

// The first Digest challenge decides (the first WWW-Authenticate header, as
// Digest servers send them), and only MD5 is answered: a server that offers
// SHA-256 first is refused with the algorithm's name as it wrote it, one that
// offers MD5 first is answered with MD5.
TEST_F(WebdavClientTest, TheFirstDigestChallengeDecidesAndOnlyMd5IsAnswered) {
  const std::string md5 = R"(Digest realm="r", nonce="n-md5", qop="auth", algorithm=MD5)";
  const std::string bare = R"(Digest realm="r", nonce="n-md5", qop="auth")";
  const std::string lower = R"(Digest realm="r", nonce="n-md5", qop="auth", algorithm=md5)";
  const std::string sha = R"(Digest realm="r", nonce="n-sha", qop="auth", algorithm=SHA-256)";
  const std::string sha_quoted =
      R"(Digest realm="r", nonce="n-sha", qop="auth", algorithm="sha-256")";
  const std::string sess = R"(Digest realm="r", nonce="n-s", qop="auth", algorithm=MD5-sess)";
  const std::string unknown = R"(Digest realm="r", nonce="n-u", algorithm=KANGAROO-12)";
  struct Case {
    const char* name;
    std::vector<std::string> challenges;  // one WWW-Authenticate header each
    std::string outcome;                  // "MD5", or the error text
  };
  const Case cases[] = {
      {"MD5 only", {md5}, "MD5"},
      {"no algorithm", {bare}, "MD5"},
      {"md5 in lower case", {lower}, "MD5"},
      {"MD5 then SHA-256", {md5, sha}, "MD5"},
      {"SHA-256 then MD5", {sha, md5}, "Unsupported digest algorithm: SHA-256"},
      {"SHA-256 only", {sha}, "Unsupported digest algorithm: SHA-256"},
      {"SHA-256 quoted, in lower case", {sha_quoted}, "Unsupported digest algorithm: sha-256"},
      {"MD5-sess then MD5", {sess, md5}, "Unsupported digest algorithm: MD5-sess"},
      {"an unknown algorithm", {unknown}, "Unsupported digest algorithm: KANGAROO-12"},
      // Challenges before the first Digest one are passed over.
      {"Basic, MD5, SHA-256 in one header", {R"(Basic realm="b", )" + md5 + ", " + sha}, "MD5"},
      {"Negotiate, then MD5", {"Negotiate", md5}, "MD5"},
      {"Basic, then SHA-256", {R"(Basic realm="b")", sha}, "Unsupported digest algorithm: SHA-256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DigestChecker checker(c.challenges, "pw");
    server_->route("/Kavro/f.json", [&checker](const RecordedRequest& r) { return checker(r); });
    const size_t before = server_->requests().size();
    WebdavClient client = make_client(config_for(server_->url()));
    Result<std::optional<std::string>> text = client.get_text({"f.json"});
    if (c.outcome == "MD5") {
      ASSERT_TRUE(text.ok()) << text.error();
      EXPECT_EQ(**text, "ok");
      EXPECT_EQ(checker.algorithms, std::vector<std::string>{"MD5"});
    } else {
      EXPECT_EQ(text.error(), c.outcome);
      // Refused without a second request.
      EXPECT_EQ(server_->requests().size(), before + 1);
      EXPECT_TRUE(checker.algorithms.empty());
    }
  }
}

// The last challenge is answered again on the following requests, with the
// nonce count going up and a fresh cnonce each: one 401 in all, and no body
// goes out twice. Basic over http goes out once the server asked for it,
// then with every request.
TEST_F(WebdavClientTest, TheLastDigestChallengeIsAnsweredAgainAndBasicFollowsAnAsk) {
  DigestChecker checker({R"(Digest realm="r", nonce="{nonce}", qop="auth", algorithm=MD5)"}, "pw");
  server_->fallback([&checker](const RecordedRequest& r) { return checker(r); });
  ClientOptions options = test_options();
  int made = 0;
  options.cnonce = [&made] { return "c" + std::to_string(++made); };
  Result<WebdavClient> client = WebdavClient::create(config_for(server_->url()), "pw", options);
  ASSERT_TRUE(client.ok()) << client.error();
  client->ensure_remote_dirs();
  EXPECT_TRUE(client->get_text({"a.json"}).ok());
  EXPECT_TRUE(client->put_text({"b.json"}, "{}").ok());
  std::vector<RecordedRequest> requests = server_->requests();
  ASSERT_EQ(requests.size(), 5u);  // MKCOL refused and answered, MKCOL, GET, PUT
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Authorization").has_value(), i > 0) << i;
  }
  EXPECT_EQ(checker.counts,
            (std::vector<std::string>{"00000001", "00000002", "00000003", "00000004"}));
  EXPECT_EQ(checker.nonces, std::vector<std::string>(4, "n1"));
  EXPECT_EQ(checker.cnonces, (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
  // The server has taken a request as first sent: the upload goes at once.
  EXPECT_EQ(requests[4].method, "PUT");
  EXPECT_FALSE(requests[4].header("Expect").has_value());
  EXPECT_EQ(requests[4].body, "{}");

  // Basic over http: only after the server asked, then with every request.
  server_->fallback([](const RecordedRequest& r) {
    if (r.header("Authorization") == "Basic " + base64_encode("me:pw")) {
      return CannedResponse{.status = 201};
    }
    return CannedResponse{.status = 401, .headers = {{"WWW-Authenticate", R"(Basic realm="x")"}}};
  });
  const size_t before = server_->requests().size();
  WebdavClient basic = make_client(config_for(server_->url()));
  basic.ensure_remote_dirs();
  EXPECT_TRUE(basic.put_text({"b.json"}, "{}").ok());
  requests = server_->requests();
  ASSERT_EQ(requests.size() - before, 4u);
  EXPECT_FALSE(requests[before].header("Authorization").has_value());
  for (size_t i = before + 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Authorization"), "Basic " + base64_encode("me:pw"));
  }
}

// A kept nonce that has gone stale meets a 401: its new challenge is
// answered at once (the count starting again at 1) and kept in turn.
TEST_F(WebdavClientTest, AStaleNonceFallsBackToTheServersNewChallenge) {
  DigestChecker checker({R"(Digest realm="r", nonce="{nonce}", qop="auth")"}, "pw");
  checker.nonce_uses = 2;
  server_->fallback([&checker](const RecordedRequest& r) { return checker(r); });
  WebdavClient client = make_client(config_for(server_->url()));
  for (int i = 0; i < 3; ++i) {
    Result<std::optional<std::string>> text = client.get_text({"f.json"});
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(**text, "ok");
    EXPECT_TRUE(client.put_text({"f.json"}, "{\"i\":" + std::to_string(i) + "}").ok());
  }
  // One 401 at the start and one each time the nonce went stale.
  std::vector<RecordedRequest> requests = server_->requests();
  EXPECT_EQ(requests.size(), 6u + 3u);
  EXPECT_EQ(checker.nonces, (std::vector<std::string>{"n1", "n1", "n2", "n2", "n3", "n3"}));
  EXPECT_EQ(checker.counts, (std::vector<std::string>{"00000001", "00000002", "00000001",
                                                      "00000002", "00000001", "00000002"}));
}

// The kept challenge answers requests to the server that sent it, and no
// other: another server gets no Authorization before it asks.
TEST_F(WebdavClientTest, AKeptChallengeGoesOnlyToItsServer) {
  DigestChecker checker({R"(Digest realm="r", nonce="{nonce}", qop="auth")"}, "pw");
  server_->fallback([&checker](const RecordedRequest& r) { return checker(r); });
  std::unique_ptr<HttpServer> other = HttpServer::start().value();
  other->route("/elsewhere", CannedResponse{.status = 204});
  WebdavClient client = make_client(config_for(server_->url()));
  ASSERT_TRUE(client.get_text({"f.json"}).ok());
  Result<WebdavResponse> sent = client.send("GET", other->url("/elsewhere"), std::nullopt, {});
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(sent->status, 204);
  ASSERT_EQ(other->requests().size(), 1u);
  EXPECT_FALSE(other->requests()[0].header("Authorization").has_value());
  // Its own server still gets the kept answer at once.
  ASSERT_TRUE(client.get_text({"f.json"}).ok());
  EXPECT_EQ(server_->requests().size(), 3u);
}

// Copies of a client share what the server asked for, and may send from
// several threads at once: every answer takes a count of its own.
TEST_F(WebdavClientTest, ThreadsSharingAClientNeverRepeatANonceCount) {
  DigestChecker checker({R"(Digest realm="r", nonce="{nonce}", qop="auth")"}, "pw");
  server_->fallback([&checker](const RecordedRequest& r) { return checker(r); });
  const WebdavClient client = make_client(config_for(server_->url()));
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([client, &failed] {
      for (int i = 0; i < 10; ++i) {
        if (!client.get_text({"f.json"}).ok()) ++failed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(checker.counts.size(), 40u);
  EXPECT_EQ(checker.repeated, 0u);
}

TEST_F(WebdavClientTest, AFirstUploadWaitsForTheGoAheadBeforeItsBody) {
  server_->route("/Kavro/f.json", CannedResponse{.status = 201});
  WebdavClient client = make_client(config_for(server_->url()));
  EXPECT_TRUE(client.put_text({"f.json"}, "{\"a\":1}").ok());
  EXPECT_TRUE(client.put_text({"f.json"}, "{\"a\":2}").ok());
  std::vector<RecordedRequest> requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Expect"), "100-continue");
  EXPECT_EQ(requests[0].body, "{\"a\":1}");
  // The server took a body without credentials: no more waiting.
  EXPECT_FALSE(requests[1].header("Expect").has_value());
}

TEST_F(WebdavClientTest, AnswersAreReadOnlyUpToTheirCap) {
  // A file answer announcing 1 GiB fails at once; 2 MiB is read.
  server_->route("/Kavro/manifest.json",
                 CannedResponse{.body = "[]", .declared_length = uint64_t{1} << 30});
  server_->route("/Kavro/todos.json", CannedResponse{.body = std::string(2 << 20, ' ')});
  // A PROPFIND answer of 2 MiB without a length is cut off at 1 MiB.
  server_->route(
      "/Kavro/",
      CannedResponse{.status = 207, .body = std::string(2 << 20, 'x'), .close_delimited = true});
  WebdavClient client = make_client(config_for(server_->url()));
  EXPECT_EQ(client.get_text({"manifest.json"}).error(),
            "Remote manifest.json is larger than 64 MiB");
  EXPECT_EQ(client.get_text({"todos.json"}).value()->size(), size_t{2} << 20);
  EXPECT_EQ(client.probe().error(), "The WebDAV server's answer is larger than 1 MiB");
}

TEST_F(WebdavClientTest, ALargeFileIsHeldInLittleMoreThanItsOwnSize) {
  // 9.5 MiB, with and without a declared length (a string grown piece by
  // piece ends at 16 MiB, after holding 8 and 16 at once).
  std::string file(19 << 19, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 23);
  server_->route("/Kavro/declared.json", CannedResponse{.body = file});
  server_->route("/Kavro/undeclared.json", CannedResponse{.body = file, .close_delimited = true});
  // No time limit (the test's own is the hang detector): on a loaded machine
  // 19 MiB through loopback can outlast the short limit of the failure tests.
  ClientOptions options = test_options();
  options.total_timeout = std::chrono::milliseconds(0);
  Result<WebdavClient> made = WebdavClient::create(config_for(server_->url()), "pw", options);
  ASSERT_TRUE(made.ok()) << made.error();
  WebdavClient client = std::move(made).value();
  for (const char* name : {"declared.json", "undeclared.json"}) {
    SCOPED_TRACE(name);
    Result<std::optional<std::string>> text = client.get_text({name});
    ASSERT_TRUE(text.ok() && text->has_value()) << text.status().message();
    EXPECT_TRUE(**text == file);
    EXPECT_LE((*text)->capacity(), file.size() + (size_t{1} << 20));
  }
}

TEST_F(WebdavClientTest, StatusesOfTheFileOperations) {
  server_->route("/Kavro/missing", CannedResponse{.status = 404});
  server_->route("/Kavro/created", CannedResponse{.status = 201, .body = "x"});
  server_->route("/Kavro/gone", CannedResponse{.status = 500});
  WebdavClient client = make_client(config_for(server_->url()));
  EXPECT_FALSE(client.get_text({"missing"}).value().has_value());
  EXPECT_EQ(client.get_text({"created"}).error(), "Download failed with status 201");
  EXPECT_TRUE(client.put_text({"created"}, "x").ok());
  EXPECT_EQ(client.put_text({"gone"}, "x").message(), "Upload failed with status 500");
}

TEST_F(WebdavClientTest, TransportFailuresReadAsTheUserSeesThem) {
  server_->route("/Kavro/", CannedResponse{.stall_before_head = true});
  WebdavClient stalled = make_client(config_for(server_->url()));
  EXPECT_EQ(stalled.probe().error(), "WebDAV request timed out");

  const uint16_t closed_port = [] {
    auto s = HttpServer::start().value();
    return s->port();
  }();
  WebdavClient refused =
      make_client(config_for("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  const std::string error = refused.probe().error();
  EXPECT_TRUE(error.starts_with("Cannot connect to the WebDAV server: ")) << error;
}

// A failure's code tells whether asking again could mend it: only an
// answer cut short could; a time-out, a refused connection, a refusal of
// the credentials or another status could not.
TEST_F(WebdavClientTest, AFailuresCodeSaysWhetherAskingAgainCanMendIt) {
  server_->route("/Kavro/cut.json", CannedResponse{.body = "[1,2]", .declared_length = 50});
  server_->route("/Kavro/silent.json", CannedResponse{.stall_before_head = true});
  server_->route("/Kavro/refused.json", CannedResponse{.status = 401});
  server_->route("/Kavro/forbidden.json", CannedResponse{.status = 403});
  server_->route("/Kavro/broken.json", CannedResponse{.status = 500});
  WebdavClient client = make_client(config_for(server_->url()));
  const struct {
    const char* name;
    StatusCode code;
  } cases[] = {
      {"cut.json", StatusCode::kUnavailable},
      {"silent.json", StatusCode::kDeadlineExceeded},
      {"refused.json", StatusCode::kPermissionDenied},
      {"forbidden.json", StatusCode::kPermissionDenied},
      {"broken.json", StatusCode::kInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client.read_file({c.name}).status().code(), c.code);
    EXPECT_EQ(client.put_text({c.name}, "x").code(), c.code);
  }
  const uint16_t closed_port = HttpServer::start().value()->port();
  WebdavClient nobody =
      make_client(config_for("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  EXPECT_EQ(nobody.read_file({"x.json"}).status().code(), StatusCode::kInternal);
  EXPECT_EQ(nobody.timed_out(), std::nullopt);
}

// An upload that failed after it went out (no answer within its limit, the
// connection cut once the server had it) may have been written; one that
// never went out (no connection, or a client that ended at an earlier
// time-out) or that was answered was not, or is known.
TEST_F(WebdavClientTest, AnUploadThatWentOutWithoutAnAnswerMayHaveBeenWritten) {
  server_->route("/Kavro/silent.json", CannedResponse{.stall_before_head = true});
  server_->route("/Kavro/dropped.json", CannedResponse{.drop_connection = true});
  server_->route("/Kavro/full.json", CannedResponse{.status = 507});
  server_->route("/Kavro/taken.json", CannedResponse{.status = 201});
  const uint16_t closed_port = HttpServer::start().value()->port();
  const std::string nobody = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  ClientOptions ending = test_options();
  ending.end_at_first_time_out = true;
  const WebdavClient once = WebdavClient::create(config_for(server_->url()), "pw", ending).value();
  ASSERT_FALSE(once.read_file({"silent.json"}).ok());
  const struct {
    const char* name;
    WebdavClient client;
    const char* file;
    bool unanswered;
    std::string error;  // empty: written
  } cases[] = {
      {"held", make_client(config_for(server_->url())), "silent.json", true,
       "WebDAV request timed out"},
      {"cut off", make_client(config_for(server_->url())), "dropped.json", true,
       "Recv failure: Connection reset by peer"},
      {"refused", make_client(config_for(server_->url())), "full.json", false,
       "Upload failed with status 507"},
      {"answered", make_client(config_for(server_->url())), "taken.json", false, ""},
      {"no connection", make_client(config_for(nobody)), "any.json", false, "..."},
      {"after a time-out", once, "taken.json", false, "WebDAV request timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool unanswered = false;
    const Result<WriteOutcome> put = c.client.put_text_over({c.file}, "[]", nullptr, &unanswered);
    EXPECT_EQ(unanswered, c.unanswered);
    if (c.error.empty()) {
      EXPECT_EQ(put.value(), WriteOutcome::kWritten);
    } else if (c.error == "...") {
      EXPECT_TRUE(put.error().starts_with("Cannot connect to the WebDAV server: ")) << put.error();
    } else {
      EXPECT_EQ(put.error(), c.error);
    }
  }
}

// A client asked to end at the first time-out (a sync's) sends nothing more
// once a request got no answer within its limit, also through a copy: a
// later request fails at once as a time-out without reaching the server.
// Either client names the request that timed out.
TEST_F(WebdavClientTest, AClientThatEndsAtTheFirstTimeOutSendsNothingAfterIt) {
  server_->route("/Kavro/silent.json", CannedResponse{.stall_before_head = true});
  server_->route("/Kavro/file.json", CannedResponse{.body = "[]"});
  for (const bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "ends at the first time-out" : "goes on");
    ClientOptions options = test_options();
    options.end_at_first_time_out = ends;
    WebdavClient client = WebdavClient::create(config_for(server_->url()), "pw", options).value();
    EXPECT_TRUE(client.read_file({"file.json"}).ok());
    EXPECT_EQ(client.timed_out(), std::nullopt);
    EXPECT_EQ(client.read_file({"silent.json"}).error(), "WebDAV request timed out");
    EXPECT_EQ(client.timed_out(), "GET /Kavro/silent.json");

    const size_t asked = server_->requests().size();
    const WebdavClient copy = client;
    EXPECT_EQ(copy.put_text({"file.json"}, "[1]").code(),
              ends ? StatusCode::kDeadlineExceeded : StatusCode::kOk);
    const Result<RemoteFile> later = client.read_file({"file.json"});
    EXPECT_EQ(later.ok(), !ends);
    if (ends) {
      EXPECT_EQ(later.error(), "WebDAV request timed out");
    }
    EXPECT_EQ(server_->requests().size(), asked + (ends ? 0 : 2));
    EXPECT_EQ(client.timed_out(), "GET /Kavro/silent.json");
  }
}

class ConnectionTest : public WebdavClientTest {
 protected:
  ConnectionTest()
      : backend_(new testing::FakeSecretBackend()),
        secrets_(std::unique_ptr<secrets::SecretBackend>(backend_)) {}
  testing::FakeSecretBackend* backend_;
  secrets::SecretStore secrets_;
};

TEST_F(ConnectionTest, CreatesAMissingFolderOnce) {
  int propfinds = 0;
  server_->route("/Kavro/", [&propfinds](const RecordedRequest& req) {
    if (req.method == "MKCOL") return CannedResponse{.status = 201};
    EXPECT_EQ(req.header("Depth"), "0");
    return CannedResponse{.status = ++propfinds == 1 ? 404 : 207};
  });
  EXPECT_TRUE(
      webdav_test_connection(config_for(server_->url()), "pw", secrets_, test_options()).ok());
  std::vector<RecordedRequest> requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PROPFIND");
  EXPECT_EQ(requests[1].method, "MKCOL");
  EXPECT_EQ(requests[2].method, "PROPFIND");
}

TEST_F(ConnectionTest, MakesEachMissingFolderFromTheTopDown) {
  // Collections as RFC 4918 has them: MKCOL needs the parent (else 409); a
  // run of slashes counts as one, as the servers of the tests take it.
  std::set<std::string> folders = {"/", "/dav/"};
  server_->fallback([&folders](const RecordedRequest& req) {
    std::string path = req.path;
    for (size_t at; (at = path.find("//")) != std::string::npos;) path.erase(at, 1);
    if (req.method == "MKCOL") {
      if (folders.contains(path)) return CannedResponse{.status = 405};
      const std::string parent = path.substr(0, path.rfind('/', path.size() - 2) + 1);
      if (!folders.contains(parent)) return CannedResponse{.status = 409};
      folders.insert(path);
      return CannedResponse{.status = 201};
    }
    return CannedResponse{.status = folders.contains(path) ? 207 : 404};
  });
  EXPECT_TRUE(webdav_test_connection(config_for(server_->url("/dav/"), "team/notes/2025"), "pw",
                                     secrets_, test_options())
                  .ok());
  std::vector<std::string> sent;
  for (const RecordedRequest& req : server_->requests())
    sent.push_back(req.method + " " + req.path);
  EXPECT_EQ(sent,
            (std::vector<std::string>{"PROPFIND /dav//team/notes/2025/", "MKCOL /dav//team/",
                                      "MKCOL /dav//team/notes/", "MKCOL /dav//team/notes/2025/",
                                      "PROPFIND /dav//team/notes/2025/"}));
}

TEST_F(ConnectionTest, ReportsEachOutcome) {
  server_->route("/Kavro/", CannedResponse{.status = 404});
  server_->route("/team/notes/", CannedResponse{.status = 207});
  server_->route("/auth/", CannedResponse{.status = 401});
  server_->route("/teapot/", CannedResponse{.status = 418});
  EXPECT_EQ(
      webdav_test_connection(config_for(server_->url()), "pw", secrets_, test_options()).message(),
      "Remote directory /Kavro does not exist and could not be created");
  EXPECT_TRUE(webdav_test_connection(config_for(server_->url(), "team/notes"), "pw", secrets_,
                                     test_options())
                  .ok());
  EXPECT_EQ(server_->requests().back().target, "/team/notes/");
  EXPECT_EQ(
      webdav_test_connection(config_for(server_->url(), "auth"), "pw", secrets_, test_options())
          .message(),
      "Authentication failed: check the username and app password");
  EXPECT_EQ(
      webdav_test_connection(config_for(server_->url(), "teapot"), "pw", secrets_, test_options())
          .message(),
      "Server responded with status 418");
  EXPECT_EQ(webdav_test_connection(config_for("nope"), "pw", secrets_, test_options()).message(),
            "Server URL is not a valid URL");
}

TEST_F(ConnectionTest, AnEmptyPasswordTakesTheStoredOne) {
  server_->route("/Kavro/", [](const RecordedRequest& req) {
    if (!req.header("Authorization")) {
      return CannedResponse{.status = 401, .headers = {{"WWW-Authenticate", R"(Basic realm="r")"}}};
    }
    return CannedResponse{
        .status = req.header("Authorization") == "Basic " + base64_encode("me:stored") ? 207 : 401};
  });
  for (std::optional<std::string> given :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_EQ(webdav_test_connection(config_for(server_->url()), given, secrets_, test_options())
                  .message(),
              "WebDAV password is not configured");
  }
  ASSERT_TRUE(secrets_.secret_set(secrets::kWebdavPasswordAccount, "stored").ok());
  EXPECT_TRUE(
      webdav_test_connection(config_for(server_->url()), "", secrets_, test_options()).ok());
  EXPECT_TRUE(
      webdav_test_connection(config_for(server_->url()), std::nullopt, secrets_, test_options())
          .ok());
  EXPECT_FALSE(
      webdav_test_connection(config_for(server_->url()), "other", secrets_, test_options()).ok());
}

}  // namespace
}  // namespace kavro::webdav
