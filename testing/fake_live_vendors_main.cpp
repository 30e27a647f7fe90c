// testing/fake_live_vendors_main.cpp
// fake-live-vendors: the loopback Volcano Engine, DashScope realtime and
// Tencent Cloud fakes (testing/volc_fake.h, dashscope_fake.h, tencent_fake.h)
// as one program, for the page's live-subtitle flows against the real
// kavro-desk.
//   fake-live-vendors --tencent-secret-id ID --tencent-secret-key KEY
// Prints one JSON line with the three addresses ({"volc", "dashscope",
// "tencent"}; Tencent's without its app id), then serves until killed. Each
// connection answers after its fifth audio message with one subtitle whose
// text names the vendor and the language the connection was opened with
// ("volc hello [en>zh]"), so a language change shows in the texts. One
// command per line on standard input:
//   report   one JSON line: per vendor its connections, audio messages, the
//            language pairs it was opened with, the keys it was given and
//            what it found wrong
// Test code only.
#include <unistd.h>

#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/dashscope_fake.h"
#include "testing/tencent_fake.h"
#include "testing/volc_fake.h"

namespace {

using kavro::Json;
using namespace kavro::testing;

constexpr int kAnswerAfter = 5;

// Audio messages per connection, and the language pair each was opened with.
struct Tally {
  std::mutex mu;
  std::map<size_t, int> audio;
  std::map<size_t, std::string> pair;
  int count(size_t connection) {
    std::lock_guard lock(mu);
    return ++audio[connection];
  }
  void open(size_t connection, std::string languages) {
    std::lock_guard lock(mu);
    pair[connection] = std::move(languages);
  }
  std::string languages(size_t connection) {
    std::lock_guard lock(mu);
    return pair[connection];
  }
  Json report() {
    std::lock_guard lock(mu);
    int total = 0;
    for (const auto& [c, n] : audio) total += n;
    Json pairs = Json::array();
    for (const auto& [c, p] : pair) pairs.push_back(p);
    return Json{{"connections", pair.size()}, {"audio", total}, {"languages", pairs}};
  }
};

Json upgrade_headers(WebSocketServer& server, const char* name) {
  Json out = Json::array();
  for (const WsUpgrade& u : server.upgrades()) out.push_back(u.header(name).value_or(""));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string secret_id, secret_key;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--tencent-secret-id") secret_id = argv[i + 1];
    if (a == "--tencent-secret-key") secret_key = argv[i + 1];
  }
  if (secret_id.empty() || secret_key.empty()) {
    std::cerr << "usage: fake-live-vendors --tencent-secret-id ID --tencent-secret-key KEY\n";
    return 2;
  }
  auto volc = VolcFake::start();
  auto dashscope = DashScopeFake::start();
  auto tencent = TencentFake::start(secret_id, secret_key);
  if (!volc.ok() || !dashscope.ok() || !tencent.ok()) {
    std::cerr << "fake-live-vendors: "
              << (!volc.ok()        ? volc.error()
                  : !dashscope.ok() ? dashscope.error()
                                    : tencent.error())
              << "\n";
    return 1;
  }
  Tally volc_tally, dashscope_tally, tencent_tally;

  (*volc)->on_request([&volc_tally](const VolcRequestSeen& r) {
    std::vector<VolcReply> out;
    if (r.event == 100u) {
      volc_tally.open(r.connection,
                      r.source_language.value_or("auto") + ">" + r.target_language.value_or(""));
    } else if (r.event == 200u && volc_tally.count(r.connection) == kAnswerAfter) {
      const std::string tag = " [" + volc_tally.languages(r.connection) + "]";
      out.push_back({651, "volc hello" + tag, 200});
      out.push_back({652, "", 0, 1400});
      out.push_back({654, "火山你好" + tag, 200});
      out.push_back({655, "", 200, 1400});
    } else if (r.event == 102u) {
      out.push_back({152});
    }
    return out;
  });

  (*dashscope)->on_event([&dashscope_tally](const DashScopeEventSeen& e) {
    std::vector<std::string> out;
    if (e.type == "session.update") {
      const Json& session = e.event.value("session", Json::object());
      const Json asr = session.value("input_audio_transcription", Json::object());
      const Json translation = session.value("translation", Json::object());
      dashscope_tally.open(e.connection,
                           asr.value("language", "auto") + ">" + translation.value("language", ""));
    } else if (e.type == "input_audio_buffer.append" &&
               dashscope_tally.count(e.connection) == kAnswerAfter) {
      const std::string tag = " [" + dashscope_tally.languages(e.connection) + "]";
      out.push_back(Json{{"type", "conversation.item.input_audio_transcription.completed"},
                         {"transcript", "dashscope hello" + tag}}
                        .dump());
      out.push_back(Json{{"type", "response.text.done"}, {"text", "灵积你好" + tag}}.dump());
    } else if (e.type == "session.finish") {
      out.push_back(R"({"type":"session.finished","event_id":"evt_end"})");
    }
    return out;
  });

  // Tencent recognises only; its address carries no language.
  (*tencent)->on_connect([&tencent_tally](size_t connection) {
    tencent_tally.open(connection, "-");
    return std::vector<std::string>{};
  });
  (*tencent)->on_audio([&tencent_tally](size_t connection, size_t) {
    std::vector<std::string> out;
    if (tencent_tally.count(connection) == kAnswerAfter) {
      out.push_back(Json{{"code", 0},
                         {"message", "success"},
                         {"message_id", "m" + std::to_string(connection)},
                         {"final", 0},
                         {"result",
                          {{"slice_type", 2},
                           {"index", 0},
                           {"voice_text_str", "tencent hello"},
                           {"start_time", 100},
                           {"end_time", 1200}}}}
                        .dump());
    }
    return out;
  });

  std::cout << Json{{"volc", (*volc)->server().url("/api/v3/ast")},
                    {"dashscope", (*dashscope)->server().url("/api-ws/v1/realtime")},
                    {"tencent", (*tencent)->server().url("/asr/v2")}}
                   .dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "report") {
      std::cout << Json{{"error", "unknown command " + line}}.dump() << std::endl;
      continue;
    }
    Json tencent_problems = (*tencent)->problems();
    const size_t tencent_connections = (*tencent)->server().connections();
    for (size_t c = 0; c < tencent_connections; ++c) {
      // The app id is the last segment of the path the page built.
      const std::vector<WsUpgrade> upgrades = (*tencent)->server().upgrades();
      const std::string target = c < upgrades.size() ? upgrades[c].target : "";
      const std::string path = target.substr(0, target.find('?'));
      auto verified = (*tencent)->verify(c, path);
      if (!verified.ok()) tencent_problems.push_back(verified.error());
    }
    Json report = {{"volc", volc_tally.report()},
                   {"dashscope", dashscope_tally.report()},
                   {"tencent", tencent_tally.report()}};
    report["volc"]["keys"] = upgrade_headers((*volc)->server(), "x-api-key");
    report["volc"]["problems"] = (*volc)->problems();
    report["dashscope"]["keys"] = upgrade_headers((*dashscope)->server(), "authorization");
    report["dashscope"]["problems"] = (*dashscope)->problems();
    Json paths = Json::array();
    for (const WsUpgrade& u : (*tencent)->server().upgrades()) {
      paths.push_back(u.target.substr(0, u.target.find('?')));
    }
    report["tencent"]["paths"] = paths;
    report["tencent"]["problems"] = tencent_problems;
    std::cout << report.dump() << std::endl;
  }
  // Standard input closed: keep serving until killed.
  for (;;) pause();
}
