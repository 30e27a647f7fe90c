// feishu/registration_test.cpp
// App registration against two loopback accounts hosts (the Feishu one and
// the Lark one): the exact form requests, the begin answer and its link, the
// poll outcomes, the move to the Lark host, and what a success leaves behind
// (the secret in the secret store only, the settings file, a connecting bot).
#include "feishu/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "feishu/bot_control.h"
#include "feishu/bot_lifecycle.h"
#include "testing/fake_app.h"
#include "testing/fake_clock.h"
#include "testing/fake_secret_backend.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kavro::feishu::registration {
namespace {

using testing::CannedResponse;
using testing::RecordedRequest;

constexpr const char* kPath = "/oauth/v1/app/registration";
// The exact begin form. form_body keeps the given pair order, so this string must match byte for
// byte.
constexpr const char* kBeginBody =
    "action=begin&archetype=PersonalAgent&auth_method=client_secret&request_user_info=open_id";

// The fixture runs two loopback accounts hosts, the Feishu one and the Lark one, passed to env_ as
// its last two URLs, and records every request made to each.
class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest()
      : app_(temp_.path()),
        handle_(clock_),
        feishu_host_(std::move(testing::HttpServer::start().value())),
        lark_host_(std::move(testing::HttpServer::start().value())),
        env_{handle_,
             [this] { return secrets_.get(); },
             clock_,
             "http://127.0.0.1:9/",
             &timers_,
             &blocking_,
             feishu_host_->url(""),
             lark_host_->url("")} {
    // The default begin answer gives device code dc1, interval 3 and expiry 300. Most expected
    // answers below follow from these values.
    auto backend = std::make_unique<testing::FakeSecretBackend>();
    secrets_ = std::make_unique<secrets::SecretStore>(std::move(backend));
    begin_answers(R"({"device_code":"dc1","verification_uri_complete":)"
                  R"("https://accounts.test/verify?u=1","interval":3,"expires_in":300})");
  }
  // Stops any bot that a successful registration started, before the fixture's members are torn
  // down.
  ~RegistrationTest() override { stop_bot(app_, env_, std::nullopt); }

  // The Feishu host answers begin with `begin_body` and each poll with the
  // next of `polls` (the last one repeats).
  void begin_answers(std::string begin_body) { begin_body_ = std::move(begin_body); }
  void feishu_polls(std::vector<std::string> polls) { serve(*feishu_host_, std::move(polls)); }
  void lark_polls(std::vector<std::string> polls) { serve(*lark_host_, std::move(polls)); }

  // The counter and the answers live in shared_ptrs so every copy of the handler shares them. A
  // begin is recognised by its body prefix and does not advance the counter. min keeps repeating
  // the last answer, so a fifth poll against four answers gets answers[3].
  void serve(testing::HttpServer& host, std::vector<std::string> polls) {
    auto answers = std::make_shared<std::vector<std::string>>(std::move(polls));
    auto next = std::make_shared<size_t>(0);
    host.route(kPath, [this, answers, next](const RecordedRequest& r) {
      if (r.body.rfind("action=begin", 0) == 0) return CannedResponse{.body = begin_body_};
      const size_t i = std::min((*next)++, answers->size() - 1);
      return CannedResponse{.body = (*answers)[i]};
    });
  }

  // Turns a failed poll into the string "error: …", so one EXPECT_EQ can check either outcome.
  Json poll_json() {
    Result<FeishuRegistrationPoll> answer = poll(app_, env_);
    if (!answer.ok()) return Json("error: " + answer.error());
    return Json(answer->to_json());
  }
  // Builds the to_json shape of a poll answer, with error and config null unless given.
  static Json answer(const char* status, uint64_t interval, Json error = nullptr,
                     Json config = nullptr) {
    return Json{
        {"status", status}, {"intervalSecs", interval}, {"error", error}, {"config", config}};
  }
  std::filesystem::path data_dir() const { return *app_.paths().app_data_dir(); }
  std::vector<std::string> bodies(const testing::HttpServer& host) const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : host.requests()) out.push_back(r.body);
    return out;
  }

  testing::TempDir temp_;
  testing::FakeApp app_;
  testing::FakeClock clock_;
  FeishuHandle handle_;
  testing::FakeTaskRunner timers_{clock_};
  testing::FakeTaskRunner blocking_{clock_};  // the bot's loop stays queued
  std::unique_ptr<secrets::SecretStore> secrets_;
  std::unique_ptr<testing::HttpServer> feishu_host_;
  std::unique_ptr<testing::HttpServer> lark_host_;
  FeishuEnv env_;
  std::string begin_body_;
};

TEST(FormBodyTest, EncodesLikeABrowserForm) {
  EXPECT_EQ(form_body({}), "");
  // Space becomes '+', while '&' and '=' inside keys or values are escaped, so the pair boundaries
  // survive.
  EXPECT_EQ(form_body({{"a", "b c"}, {"k y", "x&y=z"}}), "a=b+c&k+y=x%26y%3Dz");
  EXPECT_EQ(form_body({{"s", "*-._~!'()/+%"}}), "s=*-._%7E%21%27%28%29%2F%2B%25");
  EXPECT_EQ(form_body({{"n", "\xe4\xbc\x9a\xe8\xae\xae"}}), "n=%E4%BC%9A%E8%AE%AE");
}

TEST_F(RegistrationTest, BeginSendsTheFormAndAnswersTheLink) {
  feishu_polls({"{}"});
  // The name is trimmed and its space sent as '+'. The blank desc is dropped, so no desc parameter
  // appears in the link.
  Result<FeishuRegistrationStart> start = begin(env_, "  My bot  ", std::string(" \t "));
  ASSERT_TRUE(start.ok()) << start.error();
  EXPECT_EQ(start->to_json().dump(),
            R"({"url":"https://accounts.test/verify?u=1&from=sdk&source=kavro-desktop&tp=sdk)"
            R"(&name=My+bot","expiresInSecs":300,"intervalSecs":3})");
  ASSERT_EQ(feishu_host_->requests().size(), 1u);
  const RecordedRequest request = feishu_host_->requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, kPath);
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.body, kBeginBody);
  EXPECT_EQ(lark_host_->requests().size(), 0u);

  // The session: polls carry its device code and tell its interval.
  EXPECT_EQ(poll_json(), answer("pending", 3));
  EXPECT_EQ(feishu_host_->requests()[1].body, "action=poll&device_code=dc1");
}

TEST_F(RegistrationTest, BeginAnswerTable) {
  struct Case {
    const char* body;
    int status;
    const char* expected;  // the answer's JSON, or the error text
  };
  // Row 1 shows the clamping. Row 2 shows that a 500 is read normally and that a null interval
  // takes the default. Row 3 shows an array read by position, with the fragment kept after the
  // added query.
  const Case cases[] = {
      {R"({"device_code":"d","verification_uri_complete":"https://a.test/v","interval":0,)"
       R"("expires_in":30,"other":[1]})",
       200,
       R"({"url":"https://a.test/v?from=sdk&source=kavro-desktop&tp=sdk","expiresInSecs":60,)"
       R"("intervalSecs":1})"},
      // Defaults; a non-2xx answer with a JSON body is read like any other.
      {R"({"device_code":"d","verification_uri_complete":"https://a.test/v?","interval":null})",
       500,
       R"({"url":"https://a.test/v?from=sdk&source=kavro-desktop&tp=sdk","expiresInSecs":600,)"
       R"("intervalSecs":5})"},
      {R"(["d","https://a.test/v#frag",7])", 200,
       R"({"url":"https://a.test/v?from=sdk&source=kavro-desktop&tp=sdk#frag",)"
       R"("expiresInSecs":600,"intervalSecs":7})"},
      {R"({"verification_uri_complete":"https://a.test/v"})", 200,
       "Feishu registration begin response is not JSON: missing field `device_code`"},
      {R"({"device_code":"d"})", 200,
       "Feishu registration begin response is not JSON: missing field "
       "`verification_uri_complete`"},
      {R"({"device_code":5,"verification_uri_complete":"https://a.test/v"})", 200,
       "Feishu registration begin response is not JSON: invalid type: integer `5`, expected a "
       "string"},
      {R"({"device_code":"d","verification_uri_complete":"https://a.test/v","interval":-1})", 200,
       "Feishu registration begin response is not JSON: invalid value: integer `-1`, expected "
       "u64"},
      {R"({"device_code":"d","device_code":"e","verification_uri_complete":"https://a.test/v"})",
       200, "Feishu registration begin response is not JSON: duplicate field `device_code`"},
      {"<html>", 502, nullptr},
      {"{\"device_code\":\"\xff\"}", 200,
       "Feishu registration begin response unreadable: stream did not contain valid UTF-8"},
      // Only an https link is handed to the page, which opens it.
      {R"({"device_code":"d","verification_uri_complete":"http://a.test/v"})", 200,
       "Feishu registration URL is invalid: the address must use https"},
      {R"j({"device_code":"d","verification_uri_complete":"javascript:alert(1)"})j", 200,
       "Feishu registration URL is invalid: the address must use https"},
      {R"({"device_code":"d","verification_uri_complete":"file:///etc/passwd"})", 200,
       "Feishu registration URL is invalid: the address must use https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    feishu_host_->route(kPath, CannedResponse{.status = c.status, .body = c.body});
    Result<FeishuRegistrationStart> start = begin(env_, std::nullopt, std::nullopt);
    // An expected value starting with '{' is the success JSON, any other text is the exact error,
    // and a null value checks only the prefix of the "<html>" failure.
    if (c.expected != nullptr && c.expected[0] == '{') {
      ASSERT_TRUE(start.ok()) << start.error();
      EXPECT_EQ(start->to_json().dump(), c.expected);
    } else if (c.expected != nullptr) {
      EXPECT_EQ(start.status().message(), c.expected);
    } else {
      EXPECT_THAT(start.status().message(),
                  ::testing::StartsWith("Feishu registration begin response is not JSON: "));
    }
  }
  // An answer over the cap is not read whole.
  feishu_host_->route(
      kPath,
      CannedResponse{.body = R"({"device_code":")" + std::string(kRegistrationAnswerBytes, 'd') +
                             R"(","verification_uri_complete":"https://a.test/v"})"});
  EXPECT_EQ(begin(env_, std::nullopt, std::nullopt).status().message(),
            "Feishu registration begin failed: the response body is larger than the limit of "
            "65536 bytes");
  feishu_host_->route(
      kPath, CannedResponse{.body = R"({"device_code":"d","verification_uri_complete":"/v"})"});
  // The relative link "/v" already fails at URL parsing, before any check on the scheme or host.
  EXPECT_THAT(begin(env_, std::nullopt, std::nullopt).status().message(),
              ::testing::StartsWith("Feishu registration URL is invalid: invalid URL"));
}

TEST_F(RegistrationTest, AFailedBeginKeepsTheEarlierSession) {
  feishu_polls({"{}"});
  ASSERT_TRUE(begin(env_, std::nullopt, std::nullopt).ok());
  // The second begin offers an http link and fails. The dc1 session, with interval 3, is still
  // used by the next poll.
  begin_answers(R"({"device_code":"dc2","verification_uri_complete":"http://evil.test/"})");
  EXPECT_FALSE(begin(env_, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(poll_json(), answer("pending", 3));
  EXPECT_EQ(bodies(*feishu_host_).back(), "action=poll&device_code=dc1");

  // Nothing listening: the client's text after the stage's prefix.
  const std::string gone = lark_host_->url("");
  // Destroying the Lark host leaves nothing listening at its URL, so the begin fails in transport.
  // The session keeps its own host, so after accounts_url is restored the poll still asks for dc1.
  lark_host_.reset();
  env_.accounts_url = gone;
  EXPECT_THAT(begin(env_, std::nullopt, std::nullopt).status().message(),
              ::testing::StartsWith("Feishu registration begin failed: "));
  env_.accounts_url = feishu_host_->url("");
  EXPECT_EQ(poll_json(), answer("pending", 3));
}

TEST_F(RegistrationTest, NoSecretStoreNoRequest) {
  FeishuEnv closed = env_;
  // With no secret store, begin fails with the store's own message and no request reaches the
  // host.
  closed.secrets = [] { return nullptr; };
  EXPECT_EQ(begin(closed, std::nullopt, std::nullopt).status().message(),
            "the secret store is not open");
  EXPECT_EQ(feishu_host_->requests().size(), 0u);
}

TEST_F(RegistrationTest, PollWithoutASessionAndAfterCancel) {
  EXPECT_EQ(poll_json(), answer("failed", 0, "no active registration"));
  feishu_polls({R"({"error":"authorization_pending"})"});
  ASSERT_TRUE(begin(env_, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(poll_json(), answer("pending", 3));
  // The two begins and polls plus the second clear add no request: once cleared, a poll answers
  // without contacting the host, which leaves 2 requests in all.
  clear_registration(handle_);
  clear_registration(handle_);  // nothing to forget: no harm
  EXPECT_EQ(poll_json(), answer("failed", 0, "no active registration"));
  EXPECT_EQ(feishu_host_->requests().size(), 2u);  // begin and one poll
}

TEST_F(RegistrationTest, SlowDownRaisesTheIntervalEachTime) {
  feishu_polls({R"({"error":"slow_down"})", R"({"error":"slow_down"})", R"({"error":"slow_down"})",
                R"({"client_id":"cli","error":null})"});
  ASSERT_TRUE(begin(env_, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(poll_json(), answer("pending", 8));
  EXPECT_EQ(poll_json(), answer("pending", 13));
  EXPECT_EQ(poll_json(), answer("pending", 18));
  // An id without a secret is judged by `error`: none is pending.
  EXPECT_EQ(poll_json(), answer("pending", 18));
}

TEST_F(RegistrationTest, RefusalsEndTheSession) {
  struct Case {
    const char* poll;
    Json expected;
  };
  const Case cases[] = {
      {R"({"error":"access_denied","error_description":"user said no"})",
       answer("denied", 3, "user said no")},
      {R"({"error":"expired_token"})", answer("expired", 3)},
      {R"({"error":"boom","error_description":"went wrong"})",
       answer("failed", 3, "boom: went wrong")},
      {R"({"error":"Access_Denied"})", answer("failed", 3, "Access_Denied")},
      {R"({"client_secret":"s","error":"server_error"})", answer("failed", 3, "server_error")},
  };
  // Each case begins afresh. The refusal ends the session, so the following poll finds none and
  // answers with interval 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.poll);
    feishu_polls({c.poll});
    ASSERT_TRUE(begin(env_, std::nullopt, std::nullopt).ok());
    EXPECT_EQ(poll_json(), c.expected);
    EXPECT_EQ(poll_json(), answer("failed", 0, "no active registration"));
  }
}

TEST_F(RegistrationTest, FailedPollRequestsKeepTheSession) {
  // A body that is not JSON and a user_info that is a string both fail the poll without ending the
  // session. The third answer, "{}", is then pending.
  feishu_polls({"not json", R"({"user_info":"x"})", "{}"});
  ASSERT_TRUE(begin(env_, std::nullopt, std::nullopt).ok());
  EXPECT_THAT(poll_json().get<std::string>(),
              ::testing::StartsWith("error: Feishu registration poll response is not JSON: "));
  EXPECT_EQ(poll_json(),
            Json("error: Feishu registration poll response is not JSON: invalid type: string "
                 "\"x\", expected struct UserInfo"));
  EXPECT_EQ(poll_json(), answer("pending", 3));
}

TEST_F(RegistrationTest, LarkTenantIsFollowedAndSucceeds) {
  testing::LogCapture log;
  // The saved target chat and push_summary false must survive the registration; only the app ID is
  // replaced.
  ASSERT_TRUE(save_config_file(
                  app_.paths(),
                  FeishuConfig{.app_id = "old", .target_chat_id = "oc_keep", .push_summary = false})
                  .ok());
  // "LaRk" from the Feishu host moves the session to the Lark host. The Lark host first answers
  // pending, then sends credentials wrapped in whitespace.
  feishu_polls({R"({"user_info":{"tenant_brand":"LaRk","name":"n"}})"});
  lark_polls({R"({"error":"authorization_pending","user_info":{"tenant_brand":"lark"}})",
              R"({"client_id":" cli_new ","client_secret":"  s3cret-value \n",)"
              R"("user_info":{"tenant_brand":"lark"}})"});
  ASSERT_TRUE(begin(env_, std::nullopt, std::nullopt).ok());

  // The first poll asks the Feishu host, then the Lark host within the same poll.
  EXPECT_EQ(poll_json(), answer("pending", 3));
  EXPECT_EQ(bodies(*feishu_host_),
            (std::vector<std::string>{kBeginBody, "action=poll&device_code=dc1"}));
  EXPECT_EQ(bodies(*lark_host_), (std::vector<std::string>{"action=poll&device_code=dc1"}));

  // Later polls go to the Lark host directly.
  const Json config = {{"appId", "cli_new"},
                       {"targetChatId", "oc_keep"},
                       {"enabled", true},
                       {"pushSummary", false},
                       {"hasSecret", true}};
  // The second poll goes only to the Lark host, so each host has served two requests.
  EXPECT_EQ(poll_json(), answer("success", 3, nullptr, config));
  EXPECT_EQ(feishu_host_->requests().size(), 2u);
  EXPECT_EQ(lark_host_->requests().size(), 2u);

  // The secret (trimmed) only in the secret store; the settings file and a
  // connecting bot.
  EXPECT_EQ(*secrets_->secret_get(secrets::kFeishuAppSecretAccount), "s3cret-value");
  const std::string file = testing::read_file(data_dir() / "feishu" / "config.json");
  EXPECT_EQ(Json::parse(file), config);
  // Neither the settings file nor any log line contains the secret.
  EXPECT_EQ(file.find("s3cret"), std::string::npos);
  EXPECT_EQ(handle_.status_snapshot().state, "connecting");
  // The launched bot loop waits on the blocking runner and never runs during the test.
  EXPECT_EQ(blocking_.pending(), 1u);  // the bot's loop, launched
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
  // A success leaves the session for the next begin or a cancel.
  EXPECT_EQ(poll_json(), answer("success", 3, nullptr, config));
}

TEST_F(RegistrationTest, AStoreFailureKeepsTheSession) {
  feishu_polls({R"({"client_id":"cli","client_secret":"sec"})"});
  ASSERT_TRUE(begin(env_, std::nullopt, std::nullopt).ok());
  // The settings folder cannot be made: a file stands where it would go.
  std::filesystem::create_directories(data_dir());
  testing::write_file(data_dir() / "feishu", "x");
  EXPECT_THAT(poll_json().get<std::string>(), ::testing::StartsWith("error: "));
  EXPECT_EQ(handle_.status_snapshot().state, "disabled");
  std::filesystem::remove(data_dir() / "feishu");
  EXPECT_EQ(poll_json()["status"], "success");
}

}  // namespace
}  // namespace kavro::feishu::registration
