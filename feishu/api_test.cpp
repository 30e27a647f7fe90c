// feishu/api_test.cpp
// The REST client against a loopback platform: exact requests per operation,
// the error texts, the token cache on a fake clock, the id escaping and the
// endpoint request.
#include "feishu/api.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/http_server.h"

namespace kavro::feishu {
namespace {

using testing::CannedResponse;

// Each test gets its own loopback HTTP server, which records every request it receives; the routes
// are filled in per test through answer.
class FeishuApiTest : public ::testing::Test {
 protected:
  FeishuApiTest() : server_(std::move(testing::HttpServer::start().value())) {}
  // The base URL ends in "//" and the App ID and secret carry surrounding blanks. The expected
  // targets begin with a single "/open-apis" and the token body holds "app1" and "sec", so the
  // client joins paths without doubled slashes and trims both credentials.
  FeishuApi api() const { return FeishuApi(server_->url("/") + "//", " app1 ", " sec\t"); }
  // Answering a path again replaces its earlier canned response, as ErrorTexts does with the token
  // path.
  void answer(const std::string& path, std::string body, int status = 200) {
    server_->route(path, CannedResponse{.status = status, .body = std::move(body)});
  }

  std::unique_ptr<testing::HttpServer> server_;
};

TEST_F(FeishuApiTest, SendsExactRequests) {
  // One body serves every route: card_id feeds create_card_entity and items feeds list_chats; the
  // other operations only look at code.
  const std::string ok =
      R"({"code":0,"msg":"ok","data":{"card_id":"c9","items":[{"chat_id":"oc1"}]}})";
  // Ids go into the path percent-escaped: "om/1" becomes om%2F1 and "c?9" becomes c%3F9, so
  // neither can open a new segment or a query.
  for (const char* path :
       {"/open-apis/im/v1/messages", "/open-apis/im/v1/messages/om%2F1/reply",
        "/open-apis/im/v1/messages/om%2F1", "/open-apis/cardkit/v1/cards",
        "/open-apis/cardkit/v1/cards/c%3F9/elements/markdown_1/content",
        "/open-apis/cardkit/v1/cards/c%3F9/settings", "/open-apis/im/v1/chats"}) {
    answer(path, ok);
  }
  const FeishuApi client = api();
  ASSERT_TRUE(client.send_message("tok", "oc1", "text", Json{{"text", "hi"}}).ok());
  ASSERT_TRUE(client.reply_message("tok", "om/1", "text", Json{{"text", "re"}}).ok());
  ASSERT_TRUE(client.update_card("tok", "om/1", Json{{"a", 1}}).ok());
  EXPECT_EQ(client.create_card_entity("tok", Json{{"b", 2}}).value(), "c9");
  ASSERT_TRUE(client.stream_card_content("tok", "c?9", "markdown_1", "part", 7).ok());
  ASSERT_TRUE(client.finish_streaming_card("tok", "c?9", 8).ok());
  EXPECT_EQ(Json(client.list_chats("tok").value()), Json::parse(R"([{"chat_id":"oc1"}])"));

  struct Expected {
    const char* method;
    const char* target;
    const char* body;
  };
  // Message and card payloads go out as JSON text inside a string member, and the members of each
  // expected body appear in alphabetical order. Only send_message and list_chats add a query
  // string.
  const std::vector<Expected> expected = {
      {"POST", "/open-apis/im/v1/messages?receive_id_type=chat_id",
       R"({"content":"{\"text\":\"hi\"}","msg_type":"text","receive_id":"oc1"})"},
      {"POST", "/open-apis/im/v1/messages/om%2F1/reply",
       R"({"content":"{\"text\":\"re\"}","msg_type":"text"})"},
      {"PATCH", "/open-apis/im/v1/messages/om%2F1", R"({"content":"{\"a\":1}"})"},
      {"POST", "/open-apis/cardkit/v1/cards", R"({"data":"{\"b\":2}","type":"card_json"})"},
      {"PUT", "/open-apis/cardkit/v1/cards/c%3F9/elements/markdown_1/content",
       R"({"content":"part","sequence":7})"},
      {"PATCH", "/open-apis/cardkit/v1/cards/c%3F9/settings",
       R"({"sequence":8,"settings":"{\"config\":{\"streaming_mode\":false}}"})"},
      {"GET", "/open-apis/im/v1/chats?page_size=100", ""},
  };
  // The requests are compared index by index, so they must arrive in the order the calls were made
  // above.
  std::vector<testing::RecordedRequest> seen = server_->requests();
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, expected[i].method) << i;
    EXPECT_EQ(seen[i].target, expected[i].target) << i;
    EXPECT_EQ(seen[i].body, expected[i].body) << i;
    EXPECT_EQ(seen[i].header("Authorization"), "Bearer tok") << i;
  }
}

TEST_F(FeishuApiTest, RefusesIdsThatWouldLeaveTheirSegment) {
  const FeishuApi client = api();
  // The empty id and the dot segments are refused before any request is made. The same error text
  // appears through both the Result and the Status interfaces.
  for (const char* id : {"", ".", ".."}) {
    EXPECT_EQ(client.reply_message("tok", id, "text", Json::object()).error(),
              std::string("Invalid Feishu id: ") + id);
    EXPECT_EQ(client.stream_card_content("tok", id, "markdown_1", "x", 1).message(),
              std::string("Invalid Feishu id: ") + id);
  }
  EXPECT_TRUE(server_->requests().empty());
  // Escaping covers "/", "?" and "#" but leaves dots as they are, which is why "." and ".." must
  // be refused outright.
  EXPECT_EQ(id_segment("../x?y#z").value(), "..%2Fx%3Fy%23z");
}

TEST_F(FeishuApiTest, ErrorTexts) {
  const FeishuApi client = api();
  answer("/open-apis/im/v1/messages", "<html>", 502);
  // rfind(prefix, 0) == 0 checks for a prefix: the HTTP status and its reason phrase are named,
  // followed by the body that failed to parse.
  EXPECT_EQ(client.send_message("t", "oc", "text", Json::object())
                .error()
                .rfind("Feishu send message response is not JSON (HTTP 502 Bad Gateway): ", 0),
            0u);
  // A code given as the string "0" is not a number; it is reported as -1, so the reply counts as
  // failed.
  answer("/open-apis/im/v1/messages/m1/reply", R"({"code":"0","msg":"x"})");
  EXPECT_EQ(client.reply_message("t", "m1", "text", Json::object()).error(),
            "Feishu reply failed: code=-1, msg=x");
  // A status without a standard reason phrase is shown as "<unknown status code>".
  answer("/open-apis/im/v1/messages/m1", "nope", 599);
  EXPECT_NE(client.update_card("t", "m1", Json::object())
                .error()
                .find("card update response is not JSON (HTTP 599 <unknown status code>)"),
            std::string::npos);
  answer("/open-apis/cardkit/v1/cards", R"({"code":0})");
  EXPECT_EQ(client.create_card_entity("t", Json::object()).error(),
            "Feishu card entity response missing card_id");
  // A chat list without items is an empty list, not an error.
  answer("/open-apis/im/v1/chats", R"({"code":0})");
  EXPECT_TRUE(client.list_chats("t").value().empty());
  answer("/open-apis/auth/v3/tenant_access_token/internal", R"({"code":0})");
  EXPECT_EQ(client.fetch_tenant_access_token().error(),
            "Feishu token response missing tenant_access_token");
  // Even under HTTP 400, the JSON body's own code and msg are what the error reports.
  answer("/open-apis/auth/v3/tenant_access_token/internal", R"({"code":99991663,"msg":"bad"})",
         400);
  EXPECT_EQ(client.fetch_tenant_access_token().error(),
            "Feishu token failed: code=99991663, msg=bad");
  // A code above the signed 64-bit range (here 2^64-1) is reported as -1, and a missing msg is
  // reported as empty.
  answer("/open-apis/bot/v3/info", R"({"code":18446744073709551615})");
  EXPECT_EQ(client.bot_info("t").error(), "Feishu bot info failed: code=-1, msg=");
  // A redirect is not followed: the answer's own (empty) body is judged.
  server_->redirect("/open-apis/cardkit/v1/cards/c1/settings", "/elsewhere");
  EXPECT_NE(client.finish_streaming_card("t", "c1", 2)
                .message()
                .find("Feishu card stream finish response is not JSON: "),
            std::string::npos);
  // The redirect target was never requested.
  EXPECT_EQ(server_->hits("/elsewhere"), 0u);

  // Port 1 on loopback gets a connection failure, which still carries the operation's prefix.
  const FeishuApi unreachable("http://127.0.0.1:1", "a", "s");
  EXPECT_EQ(unreachable.bot_info("t").error().rfind("Feishu bot info failed: ", 0), 0u);
  EXPECT_EQ(
      unreachable.pull_connect_config().error().rfind("Feishu WS endpoint request failed: ", 0),
      0u);
}

// With expire 7200 the token is reused up to 6899 s and fetched again at 6900 s, so the cache
// treats a token as stale 300 s before its stated lifetime.
TEST_F(FeishuApiTest, TokenCacheFollowsTheLifetime) {
  testing::FakeClock clock;
  FeishuHandle handle(clock);
  const FeishuApi client = api();
  answer("/open-apis/auth/v3/tenant_access_token/internal",
         R"({"code":0,"tenant_access_token":"t1","expire":7200})");
  EXPECT_EQ(tenant_token(handle, clock, client).value(), "t1");
  clock.advance(std::chrono::seconds(6899));
  EXPECT_EQ(tenant_token(handle, clock, client).value(), "t1");
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].body, R"({"app_id":"app1","app_secret":"sec"})");
  // The token request itself carries no bearer header.
  EXPECT_FALSE(server_->requests()[0].header("Authorization").has_value());
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(tenant_token(handle, clock, client).value(), "t1");
  EXPECT_EQ(server_->requests().size(), 2u);  // 6900 s: expired

  answer("/open-apis/auth/v3/tenant_access_token/internal",
         R"({"code":0,"tenant_access_token":"t2","expire":200})");
  handle.clear_token_cache();
  EXPECT_EQ(tenant_token(handle, clock, client).value(), "t2");
  EXPECT_EQ(tenant_token(handle, clock, client).value(), "t2");
  // With expire 200, fewer than the 300 s margin, the token counts as expired at once, so both
  // calls fetch: requests 3 and 4.
  EXPECT_EQ(server_->requests().size(), 4u);  // 200 s expires at once
}

// service_id comes from the URL's query string. A positive PingInterval is kept, while a negative
// or missing one becomes 30. Every answer is HTTP 500, yet its body decides the outcome.
TEST_F(FeishuApiTest, EndpointRequest) {
  struct Case {
    std::string body;
    std::string error;  // empty: success
    int32_t service = 0;
    uint64_t ping = 0;
  };
  const std::string url = "wss://h/ws?a=1&service_id=42&x=1";
  const std::vector<Case> cases = {
      {R"({"code":0,"data":{"URL":")" + url + R"(","ClientConfig":{"PingInterval":2}}})", "", 42,
       2},
      {R"({"code":0,"data":{"URL":")" + url + R"(","ClientConfig":{"PingInterval":-3}}})", "", 42,
       30},
      {R"({"code":0,"data":{"URL":")" + url + R"("}})", "", 42, 30},
      {R"({"code":514,"msg":"limit"})", "Feishu WS endpoint failed: code=514, msg=limit"},
      {R"({"msg":"x"})", "Feishu WS endpoint failed: code=-1, msg=x"},
      {R"({"code":0})", "Feishu WS endpoint response missing data"},
      {R"({"code":0,"data":{"URL":1}})", "Feishu WS endpoint response missing URL"},
      {R"({"code":0,"data":{"URL":"wss://h/ws?service_id=4x"}})",
       "Feishu WS endpoint URL missing service_id"},
  };
  const FeishuApi client = api();
  for (const Case& c : cases) {
    // The endpoint route is answered afresh on each pass, so request 0 belongs to the first case.
    answer("/callback/ws/endpoint", c.body, 500);
    Result<ConnectConfig> config = client.pull_connect_config();
    if (c.error.empty()) {
      ASSERT_TRUE(config.ok()) << c.body << ": " << config.error();
      EXPECT_EQ(config->url, url);
      EXPECT_EQ(config->service_id, c.service);
      EXPECT_EQ(config->ping_interval, c.ping) << c.body;
    } else {
      EXPECT_EQ(config.error(), c.error);
    }
  }
  testing::RecordedRequest request = server_->requests().at(0);
  EXPECT_EQ(request.method, "POST");
  // The endpoint takes the trimmed credentials under AppID/AppSecret and a "locale: zh" header.
  EXPECT_EQ(request.body, R"({"AppID":"app1","AppSecret":"sec"})");
  EXPECT_EQ(request.header("locale"), "zh");
}

// Only an exact key matches, and the value runs from the first "=" to the end of the URL,
// undecoded, with any fragment included. A key without "=" is skipped, and a URL without "?" gives
// nullopt.
TEST(ParseQueryParamTest, Table) {
  EXPECT_EQ(parse_query_param("wss://h/p?a=1&service_id=33&x", "service_id"), "33");
  EXPECT_EQ(parse_query_param("wss://h/p?a=1&service_id=33&x", "service"), std::nullopt);
  EXPECT_EQ(parse_query_param("a?k==v", "k"), "=v");
  EXPECT_EQ(parse_query_param("a?k=%41#f", "k"), "%41#f");
  EXPECT_EQ(parse_query_param("a", "k"), std::nullopt);
  EXPECT_EQ(parse_query_param("a?&k&k=2", "k"), "2");
}

}  // namespace
}  // namespace kavro::feishu
