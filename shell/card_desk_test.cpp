// shell/card_desk_test.cpp
// The recording card through the control socket of the real kavro-desk
// (--headless), with fake-bluezd serving org.bluez on a private bus given as
// DBUS_SYSTEM_BUS_ADDRESS: two cards of different signal strength and one
// device that is not a card.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "shell/desktop_app_test_fixture.h"
#include "testing/card_opus_encoder.h"
#include "testing/dbus_session.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::ControlClient;

constexpr char kStrong[] = "C0:FF:EE:00:00:01";
constexpr char kWeak[] = "C0:FF:EE:00:00:02";

// One line to fake-bluezd's control socket, its one-line answer.
class BluezControl {
 public:
  bool connect(const fs::path& path) { return socket_.connect(path); }
  Json send(const std::string& line) {
    if (!socket_.write_line(line)) return nullptr;
    return Json::parse(socket_.read_line().value_or(""), nullptr, false);
  }

 private:
  test::ControlSocket socket_;
};

class CardDeskTest : public ::testing::Test {
 protected:
  void start(bool with_adapter = true, bool with_bluez = true, bool with_system_bus = true) {
    KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
    auto b = testing::PrivateSessionBus::start(dir.path() / "bus");
    ASSERT_TRUE(b.ok()) << b.error();
    bus = std::move(*b);
    if (with_bluez) {
      std::vector<std::string> args{"--bus", bus->address(), "--control",
                                    (dir.path() / "bluez.sock").string()};
      if (!with_adapter) args.push_back("--no-adapter");
      bluezd = std::make_unique<Child>(fs::path(KAVRO_BINARY_DIR) / "testing" / "fake-bluezd", args,
                                       test::Env{}, dir.path() / "bluezd");
      ASSERT_TRUE(control.connect(dir.path() / "bluez.sock"));
      EXPECT_EQ(control.send(std::string("card ") + kStrong + " StrongCard -40 21")["ok"], true);
      EXPECT_EQ(control.send(std::string("card ") + kWeak + " WeakCard -70 20")["ok"], true);
      EXPECT_EQ(control.send("stranger C0:FF:EE:00:00:03 Headphones -30")["ok"], true);
    }
    test::Env env = test::private_env(dir);
    env["DBUS_SYSTEM_BUS_ADDRESS"] =
        with_system_bus ? bus->address() : "unix:path=" + (dir / "no-system-bus").string();
    desk = std::make_unique<Child>(
        test::desk_binary(),
        std::vector<std::string>{"--headless", "--control-socket", (dir / "control.sock").string()},
        env, dir / "desk");
    ASSERT_TRUE(desk->started() && client.connect(dir / "control.sock")) << desk->err_text();
  }
  fs::path data() const { return dir / "home" / "data" / "com.kavro.tolvimark"; }
  // The first card event not taken yet that matches, reading more as needed
  // (events of the session task and of the manager may come in either order).
  Json wait_event(const std::function<bool(const Json&)>& match) {
    for (size_t i = 0;; ++i) {
      while (i >= seen.size()) {
        std::optional<Json> e = client.next_event();
        if (!e) return nullptr;
        if ((*e)["event"] == "recording-card-event") seen.push_back((*e)["payload"]);
      }
      if (!seen[i].is_null() && match(seen[i])) {
        Json found = seen[i];
        seen[i] = nullptr;  // taken
        return found;
      }
    }
  }
  Json ok(const Json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.value("ok", Json());
  }

  testing::TempDir dir;
  std::unique_ptr<testing::PrivateSessionBus> bus;
  std::unique_ptr<Child> bluezd;
  BluezControl control;
  std::unique_ptr<Child> desk;
  ControlClient client;
  std::vector<Json> seen;
};

TEST_F(CardDeskTest, TranscribeSourceWritesTheWav) {
  start(true, false);
  const fs::path folder = data() / "recordings" / "card";
  fs::create_directories(folder);
  const std::vector<uint8_t> opus = testing::card_opus_stream(100);
  testing::write_file(folder / "0000000009-9.opus", std::string(opus.begin(), opus.end()));
  const Json args = {{"name", "0000000009"}, {"sn", 9}, {"frameBytes", 80}};
  Json path = ok(client.command("recording_card_transcribe_source", args));
  EXPECT_EQ(path, (folder / "0000000009-9.wav").string());
  EXPECT_EQ(fs::file_size(folder / "0000000009-9.wav"), 128044u);
  fs::resize_file(folder / "0000000009-9.wav", 10);
  EXPECT_EQ(ok(client.command("recording_card_transcribe_source", args)), path);
  EXPECT_EQ(fs::file_size(folder / "0000000009-9.wav"), 128044u);  // written again
  Json missing = client.command("recording_card_transcribe_source",
                                {{"name", "0000000010"}, {"sn", 10}, {"frameBytes", 80}});
  EXPECT_EQ(missing["err"].get<std::string>().rfind("read opus: ", 0), 0u) << missing.dump();
  EXPECT_EQ(client.command("recording_card_transcribe_source",
                           {{"name", "../x"}, {"sn", 1}, {"frameBytes", 80}})["err"],
            "invalid file name: ../x");
}

// Without a system bus, or without BlueZ on it, the scan says in words that
// there is no Bluetooth here; the bus's reason is in the log.
constexpr char kNoBluetooth[] =
    "没有可用蓝牙适配器 / no bluetooth adapters: Bluetooth is not available on this computer";

TEST_F(CardDeskTest, AdapterTexts) {
  start(true, false);  // nothing owns org.bluez
  EXPECT_EQ(client.command("recording_card_scan_start")["err"], kNoBluetooth);
}

TEST_F(CardDeskTest, NoSystemBus) {
  start(true, false, false);
  EXPECT_EQ(client.command("recording_card_scan_start")["err"], kNoBluetooth);
}

TEST_F(CardDeskTest, NoAdapterObject) {
  start(false, true);
  EXPECT_EQ(client.command("recording_card_scan_start")["err"],
            "没有可用的蓝牙适配器 / No Bluetooth adapter available");
}

TEST_F(CardDeskTest, ScanConnectCommandsAndReconnect) {
  start();
  Json state = ok(client.command("recording_card_state"));
  EXPECT_EQ(state.size(), 14u);
  EXPECT_EQ(state["liveFeedEnabled"], true);
  EXPECT_EQ(state["manufacturerCodeSet"], false);
  EXPECT_TRUE(state["savedDevice"].is_null());
  EXPECT_EQ(client.command("recording_card_query", {{"kind", "Battery"}})["err"],
            "unknown query kind: Battery");
  EXPECT_EQ(client.command("recording_card_query", {{"kind", "battery"}})["err"],
            "设备未连接 / device not connected");
  ok(client.command("recording_card_set_manufacturer_code", {{"code", " CODE-1234 "}}));

  ok(client.command("recording_card_scan_start"));
  EXPECT_EQ(wait_event([](const Json& e) { return e["type"] == "scan-state"; }),
            (Json{{"type", "scan-state"}, {"scanning", true}}));
  Json first = wait_event([](const Json& e) { return e["type"] == "scan"; });
  Json second = wait_event([](const Json& e) { return e["type"] == "scan"; });
  std::vector<std::string> keys;
  for (auto& [k, v] : first["device"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceCode", "hasMeetingRecording", "hasStorage", "id",
                                            "name", "protocolVersion", "rssi", "sku"}));
  ok(client.command("recording_card_scan_start"));  // nothing new
  state = ok(client.command("recording_card_state"));
  ASSERT_EQ(state["discovered"].size(), 2u);
  EXPECT_EQ(state["discovered"][0]["id"], kStrong);
  EXPECT_EQ(state["discovered"][0]["rssi"], -40);
  EXPECT_EQ(state["discovered"][1]["protocolVersion"], 20);
  ok(client.command("recording_card_scan_stop"));
  Json unknown = state["discovered"][0];
  unknown["id"] = "AA:AA:AA:AA:AA:AA";
  EXPECT_EQ(client.command("recording_card_connect", {{"device", unknown}})["err"],
            "设备不在扫描结果中，请重新扫描 / device not in scan results");

  Json snap = ok(client.command("recording_card_connect", {{"device", state["discovered"][0]}}));
  EXPECT_EQ(wait_event([](const Json& e) { return e["type"] == "connected"; })["deviceId"],
            kStrong);
  Json up = wait_event([](const Json& e) { return e["type"] == "connection"; });
  EXPECT_EQ(up["connected"], true);
  Json frames = control.send(std::string("frames ") + kStrong);
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[0].get<std::string>().rfind("*APP#appkey#", 0), 0u);
  EXPECT_EQ(frames[1], "*APP#version#");
  EXPECT_EQ(frames[2], "*APP#battery#");
  EXPECT_EQ(frames[3], "*APP#memory#");
  state = ok(client.command("recording_card_state"));
  EXPECT_EQ(state["connected"], true);
  EXPECT_FALSE(state["battery"].is_null());
  EXPECT_EQ(state["manufacturerCodeSet"], true);

  ok(client.command("recording_card_record", {{"action", "start"}, {"mode", "media"}}));
  EXPECT_EQ(client.command("recording_card_record", {{"action", "dance"}})["err"],
            "unknown record action: dance");
  control.send(std::string("answer ") + kStrong + " delfile *DEV#delfile#2#");
  EXPECT_EQ(
      client.command("recording_card_delete_file", {{"sn", 7}, {"name", "20250101120000"}})["err"],
      "device rejected delete (status 2)");
  EXPECT_EQ(control.send(std::string("frames ") + kStrong).back(),
            "*APP#delfile#7#20250101120000#");
  Json files = ok(client.command("recording_card_list_files"));
  ASSERT_EQ(files.size(), 1u);
  ok(client.command("recording_card_download", {{"sn", files[0]["sn"]},
                                                {"name", files[0]["name"]},
                                                {"size", files[0]["size"]},
                                                {"frameBytes", files[0]["frameBytes"]},
                                                {"autoDelete", false}}));
  Json done = wait_event(
      [](const Json& e) { return e["type"] == "transfer" && e["transfer"]["finished"] == true; });
  EXPECT_TRUE(done["transfer"]["error"].is_null()) << done.dump();

  // Live audio after the record answer with stream information.
  control.send(std::string("live ") + kStrong + " 10");
  ok(client.command("recording_card_set_live_feed", {{"enabled", false}}));
  Json stored = Json::parse(testing::read_file(data() / "recording-card" / "index.json"));
  bool live_off = false;
  for (const Json& r : stored) live_off |= r["id"] == "settings" && r["liveFeed"] == false;
  EXPECT_TRUE(live_off) << stored.dump();

  // The link drops: reported and repaired once. The watcher then ends, so a
  // second loss is reported by the session alone and not repaired.
  control.send(std::string("drop ") + kStrong);
  EXPECT_EQ(wait_event([](const Json& e) { return e["type"] == "connection"; })["reason"],
            "session closed");
  EXPECT_EQ(wait_event([](const Json& e) { return e["type"] == "connection"; })["reason"],
            "device disconnected");
  EXPECT_EQ(wait_event([](const Json& e) { return e["type"] == "connection"; })["connected"], true);
  const int connects = control.send("counts")["connects"];
  control.send(std::string("drop ") + kStrong);
  EXPECT_EQ(wait_event([](const Json& e) { return e["type"] == "connection"; })["reason"],
            "session closed");
  std::this_thread::sleep_for(std::chrono::seconds(12));  // two watcher intervals and a search
  EXPECT_EQ(control.send("counts")["connects"], connects);
  ok(client.command("recording_card_disconnect"));
}

// A connect that BlueZ never answers holds a call to the stack when the
// desktop ends the program: SIGTERM still ends it, with exit code 0 and every
// thread joined, without waiting for the call. The call would end on its own
// only at its 25 s limit, and the wait for the exit is shorter.
TEST_F(CardDeskTest, SigtermWithAConnectBluezNeverAnswersEndsTheProgramAtOnce) {
  start();
  ok(client.command("recording_card_scan_start"));
  Json device = wait_event([](const Json& e) { return e["type"] == "scan"; })["device"];
  EXPECT_EQ(control.send("connect silent")["ok"], true);
  client.send_line(Json{
      {"id", 9000},
      {"cmd", "recording_card_connect"},
      {"args", {{"device", device}}},
      {"window",
       "main"}}.dump());
  ASSERT_TRUE(test::poll_until([&] { return control.send("counts")["connects"] == 1; },
                               std::chrono::seconds(30)));
  desk->signal(SIGTERM);
  // A program that waited for the connect would still run: the call ends at
  // D-Bus's 25 s, counted from when it was sent a moment ago.
  const std::optional<int> code = desk->wait_exit(std::chrono::seconds(20));
  EXPECT_EQ(code, std::optional<int>(0)) << desk->err_text();
  EXPECT_EQ(desk->err_text().find("threads still running"), std::string::npos) << desk->err_text();
}

}  // namespace
}  // namespace kavro::shell
