// shell/zozizizer_desk_test.cpp
// The real kavro-desk, headless, with the three ZoziZizer variables pointing
// at a loopback HTTPS fake: an agent stream opened through the control socket
// arrives there as channel lines, in order, ending with one "closed".
#include <gtest/gtest.h>

#include "shell/desktop_app_test_fixture.h"
#include "testing/http_server.h"
#include "testing/test_ca.h"

namespace kavro::shell {
namespace {
using test::Child;
using test::ControlClient;

// The desk relays an OpenAPI request to the fake server, then opens an agent stream whose bytes
// come back as channel lines ending with one closed message.
TEST(ZoziZizerDesk, StreamChunksArriveAsChannelLines) {
  testing::TempDir dir;
  testing::TestCa ca = testing::TestCa::create().value();
  // The wildcard name covers acp.zz.test, the host of the URL opened below.
  testing::TestCertificate leaf = ca.issue({"*.zz.test", "www.zz.test"}).value();
  ASSERT_TRUE(ca.write_ca_file(dir / "ca.pem").ok());
  auto server = testing::HttpServer::start({leaf.certificate_pem, leaf.private_key_pem}).value();
  // Two stream events, sent in 5-byte pieces 5 ms apart, so they arrive as many chunks.
  const std::string stream = "data: {\"jsonrpc\":\"2.0\",\"method\":\"a\"}\n\ndata: b\n\n";
  server->route("/acp", testing::CannedResponse{.headers = {{"acp-connection-id", "desk-1"}},
                                                .body = stream,
                                                .piece_bytes = 5,
                                                .piece_delay = std::chrono::milliseconds(5)});
  // The request below asks for "/me", so the relay reaches this route at "/openapi/v2/me".
  server->route("/openapi/v2/me", testing::CannedResponse{.body = "{\"name\":\"Ada\"}"});

  test::Env env = test::private_env(dir);
  env["KAVRO_ZOZIZIZER_HOSTS"] = "www.zz.test,zz.test,zz2.test,zz3.test";
  env["KAVRO_ZOZIZIZER_CONNECT_TO"] = "127.0.0.1:" + std::to_string(server->port());
  env["KAVRO_ZOZIZIZER_CA_FILE"] = (dir / "ca.pem").string();
  const std::filesystem::path control_path = dir / "control.sock";
  Child desk(test::desk_binary(), {"--headless", "--control-socket", control_path.string()}, env,
             dir / "desk");
  ControlClient control;
  ASSERT_TRUE(control.connect(control_path));

  Json relayed = control.command(
      "zozizizer_openapi",
      Json{{"req", Json{{"path", "/me"}, {"method", "GET"}, {"accessToken", "t"}}}});
  // The id is echoed from the reply itself; only the status and body carried in ok are checked.
  EXPECT_EQ(relayed, (Json{{"id", relayed["id"]},
                           {"ok", {{"status", 200}, {"body", "{\"name\":\"Ada\"}"}}}}));

  Json opened = control.command(
      "zozizizer_acp_open",
      Json{{"url", "https://acp.zz.test/acp"}, {"token", "t"}, {"onEvent", "__CHANNEL__:42"}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  // The connection id comes from the acp-connection-id header of the canned response.
  EXPECT_EQ(opened["ok"]["connectionId"], "desk-1");

  std::string bytes;
  int closed = 0;
  // Lines without a channel are skipped; each channel line must carry channel 42 from onEvent and
  // the main window.
  while (closed == 0) {
    std::optional<Json> line = control.next_event();
    ASSERT_TRUE(line) << "the program ended";
    if (!line->contains("channel")) continue;
    EXPECT_EQ((*line)["channel"], 42);
    EXPECT_EQ((*line)["window"], "main");
    const Json& message = (*line)["message"];
    if (message["kind"] == "chunk") {
      EXPECT_EQ(closed, 0);
      // A chunk carries its bytes as an array of integers, each appended as one character.
      for (const Json& b : message["bytes"]) bytes.push_back(static_cast<char>(b.get<int>()));
    } else {
      EXPECT_EQ(message, (Json{{"kind", "closed"}}));
      ++closed;
    }
  }
  // Joined in arrival order, the chunks must equal the stream exactly, with nothing lost or
  // reordered.
  EXPECT_EQ(bytes, stream);
}

}  // namespace
}  // namespace kavro::shell
