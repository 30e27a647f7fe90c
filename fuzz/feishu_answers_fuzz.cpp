// fuzz/feishu_answers_fuzz.cpp
// Arbitrary bytes as what the Feishu platform sends; the first byte picks:
// the REST answers (token, bot info, chats, endpoint, cards, messages) from
// the loopback peer of fuzz/loopback_answer.h, the registration answers
// (begin, then a poll), or one event document as the long connection hands
// it up (its message content included). No crash, and an event the bot takes
// has a form the page can be sent.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/websocket_client.h"
#include "feishu/api.h"
#include "feishu/registration.h"
#include "feishu/session.h"
#include "fuzz/loopback_answer.h"
#include "store/secrets.h"

// The fuzz build leaves the WebSocket client out (base/CMakeLists.txt); the
// long connection is never dialled here, but its code is linked with the
// event reader.
std::unique_ptr<kavro::WebSocketConnection> kavro::WebSocketConnection::open(
    const WebSocketOptions&, WebSocketEventHandler, WebSocketOpenError*) {
  std::abort();
}

namespace feishu = kavro::feishu;
using kavro::Json;
using kavro::fuzzing::LoopbackAnswer;

namespace {

void rest(std::string_view input) {
  LoopbackAnswer& peer = LoopbackAnswer::instance();
  peer.set_answers(LoopbackAnswer::answers_of(input, 8));
  const feishu::FeishuApi api(peer.base(), "cli_app", "secret");
  (void)api.fetch_tenant_access_token();
  (void)api.bot_info("t");
  (void)api.bot_open_id("t");
  (void)api.list_chats("t");
  (void)api.pull_connect_config();
  (void)api.create_card_entity("t", Json::object());
  (void)api.send_message("t", "oc_1", "text", Json{{"text", "hi"}});
  (void)api.update_card("t", "om_1", Json::object());
}

// A file secret store in a process-private folder (never written: begin only
// checks that a store is open).
kavro::secrets::SecretStore& secret_store() {
  static kavro::secrets::SecretStore* store = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kavro-fuzz-feishu-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    static const std::filesystem::path root = pattern;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    return new kavro::secrets::SecretStore(
        kavro::secrets::open_secret_backend({"file", root / "secrets", nullptr}));
  }();
  return *store;
}

void registration(std::string_view input) {
  static const kavro::SystemClock clock;
  static feishu::FeishuHandle handle(clock);
  LoopbackAnswer& peer = LoopbackAnswer::instance();
  peer.set_answers(LoopbackAnswer::answers_of(input, 2));
  feishu::FeishuEnv env{handle, [] { return &secret_store(); }, clock, peer.base()};
  env.accounts_url = peer.base();
  (void)feishu::registration::begin(env, std::string("Kavro"), std::nullopt);
  const kavro::HttpClient client(feishu::platform_client_options());
  (void)feishu::registration::poll_once(client, peer.base(), "device-1");
}

void event(std::string_view input) {
  std::optional<Json> payload = feishu::bot_event_payload(input, "ou_bot");
  if (payload) (void)payload->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      rest(input);
      break;
    case 1:
      registration(input);
      break;
    default:
      event(input);
      break;
  }
  return 0;
}
