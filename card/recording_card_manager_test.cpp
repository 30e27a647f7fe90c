// card/recording_card_manager_test.cpp
// The card manager and the card commands through the BlueZ realisation against
// a fake org.bluez on a private bus hosting simulated cards, on fake time: the
// poller's, the watcher's and the commands' delays fall due only when a test
// moves the FakeTaskRunner on, and their steps then run on the test's thread.
// Only the session tasks run on threads of their own.
#include "card/recording_card_manager.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "card/bluez_central.h"
#include "card/bytes_text_test_support.h"
#include "card/card_commands.h"
#include "store/record_store.h"
#include "store/set_aside.h"
#include "testing/card_opus_encoder.h"
#include "testing/dbus_session.h"
#include "testing/eventually.h"
#include "testing/fake_app.h"
#include "testing/fake_bluez.h"
#include "testing/fake_clock.h"
#include "testing/fake_task_runner.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"

namespace kavro::card {
namespace {

using namespace std::chrono_literals;
using kavro::testing::SimCard;

using kavro::testing::eventually;

using test::as_text;

class CardManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
    auto b = kavro::testing::PrivateSessionBus::start(dir.path() / "bus");
    ASSERT_TRUE(b.ok()) << b.error();
    bus = std::move(*b);
    auto f = kavro::testing::FakeBluez::start(bus->address());
    ASSERT_TRUE(f.ok()) << f.error();
    bluez = std::move(*f);
    strong->rssi = -40;
    weak->address = "C0:FF:EE:00:00:02";
    weak->name = "Other Card";
    weak->rssi = -70;
    weak->protocol_version = 20;
    stranger->address = "C0:FF:EE:00:00:03";
    stranger->name = "Headphones";
    stranger->advertisement_override = Bytes{1, 2, 3, 4, 5, 6, 7, 8};
    for (auto& c : {strong, weak, stranger}) ASSERT_TRUE(bluez->add_card(c).ok());
  }

  CardTimings timings() {
    CardTimings t;
    t.query_wait = 50ms;
    t.login_attempt = 300ms;
    t.scan_poll = 50ms;
    t.reconnect_watch = 300ms;
    t.reconnect_pass = 50ms;
    return t;
  }
  std::unique_ptr<RecordingCardManager> make(const std::string& address) {
    return std::make_unique<RecordingCardManager>(
        CardManagerServices{app, timers, timers, clock, timings(),
                            [this](std::span<const int16_t> samples, uint64_t elapsed) {
                              std::lock_guard lock(sink_mu);
                              fed.push_back(samples.size());
                              last_elapsed = elapsed;
                              return true;
                            },
                            [address]() -> Result<std::shared_ptr<BleCentral>> {
                              return std::make_shared<BluezCentral>(address);
                            }});
  }
  std::unique_ptr<RecordingCardManager> make() { return make(bus->address()); }

  // Sends one card command; its answer, which the session task gives on its
  // own thread (or the fake timers when a test moves them on).
  using Send = std::function<void(CardCommandDone)>;
  std::future<Result<OrderedJson>> send(const Send& command) {
    auto answer = std::make_shared<std::promise<Result<OrderedJson>>>();
    std::future<Result<OrderedJson>> future = answer->get_future();
    command([answer](Result<OrderedJson> r) { answer->set_value(std::move(r)); });
    return future;
  }
  // The command's failure text ("" for success).
  std::string answer(const Send& command) {
    std::future<Result<OrderedJson>> future = send(command);
    if (future.wait_for(15s) != std::future_status::ready) return "no answer";
    return future.get().error();
  }
  // Moves fake time on by `step` until `done` holds; the session tasks run on
  // threads of their own, so each step first gives them a moment.
  bool advance_until(const std::function<bool()>& done, std::chrono::milliseconds step) {
    for (int i = 0; i < 200; ++i) {
      if (eventually(done, 20ms)) return true;
      timers.advance(step);
    }
    return done();
  }

  std::vector<Json> events(const std::string& type) {
    std::vector<Json> out;
    for (const auto& [name, payload] : app.emitted()) {
      if (name == kCardEvent && payload.value("type", "") == type) out.push_back(payload);
    }
    return out;
  }
  std::vector<std::string> written(const std::shared_ptr<SimCard>& c) {
    std::vector<std::string> out;
    bluez->run_on_bus([&] {
      for (const Bytes& b : c->received) out.push_back(as_text(b));
    });
    return out;
  }
  // Scans until the card is listed and connects it.
  void scan_and_connect(RecordingCardManager& m, const std::shared_ptr<SimCard>& c,
                        bool logs_in = true) {
    ASSERT_TRUE(m.scan_start().ok());
    timers.advance(timings().scan_poll);
    ASSERT_GE(events("scan").size(), 2u);
    DiscoveredDevice d;
    for (const Json& e : events("scan")) {
      if (e["device"]["id"] == c->address) d = *decode_discovered_device(Json(e["device"]));
    }
    m.scan_stop();
    Result<OrderedJson> connected = m.connect(d);
    ASSERT_TRUE(connected.ok()) << connected.error();
    if (!logs_in) return;
    ASSERT_TRUE(eventually([&] {
      for (const Json& e : events("connection"))
        if (e["connected"] == true) return true;
      return false;
    }));
  }
  // The session has ended (its events go out just before).
  static bool session_ended(RecordingCardManager& m) {
    Result<std::shared_ptr<SessionActorHandle>> h = m.session_handle();
    return h.ok() && (*h)->closed();
  }
  size_t count(const std::string& type, const std::string& key, const Json& value) {
    size_t n = 0;
    for (const Json& e : events(type)) n += e.value(key, Json()) == value;
    return n;
  }

  kavro::testing::TempDir dir;
  kavro::testing::FakeApp app{dir.path() / "app"};
  kavro::testing::FakeClock clock;
  kavro::testing::FakeTaskRunner timers{clock};
  std::unique_ptr<kavro::testing::PrivateSessionBus> bus;
  std::unique_ptr<kavro::testing::FakeBluez> bluez;
  std::shared_ptr<SimCard> strong = std::make_shared<SimCard>();
  std::shared_ptr<SimCard> weak = std::make_shared<SimCard>();
  std::shared_ptr<SimCard> stranger = std::make_shared<SimCard>();
  std::mutex sink_mu;
  std::vector<size_t> fed;
  uint64_t last_elapsed = 0;
};

TEST_F(CardManagerTest, SnapshotWithoutStore) {
  auto m = make();
  m->load_settings();
  OrderedJson s = m->snapshot();
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bluetoothReady", "bluetoothError", "connected",
                                            "scanning", "discovered", "device", "battery", "memory",
                                            "recording", "files", "transfer", "liveFeedEnabled",
                                            "manufacturerCodeSet", "savedDevice"}));
  EXPECT_EQ(s["liveFeedEnabled"], true);
  EXPECT_EQ(s["manufacturerCodeSet"], false);
  EXPECT_TRUE(s["savedDevice"].is_null());
  EXPECT_EQ(s["device"], to_json(CardDeviceInfo{}));
  EXPECT_EQ(s["files"], OrderedJson::array());
  EXPECT_EQ(answer([&](CardCommandDone done) { query_card(*m, "battery", done); }), kNotConnected);
  EXPECT_EQ(answer([&](CardCommandDone done) { query_card(*m, "Battery", done); }),
            "unknown query kind: Battery");
  EXPECT_EQ(answer([&](CardCommandDone done) { record_card(*m, "dance", {}, done); }),
            kNotConnected);
}

// The stored settings and card are read by the records' rule: a record that
// gives a key twice is an error and is ignored (the current values stay),
// the other record is still read.
TEST_F(CardManagerTest, AStoredRecordThatGivesAKeyTwiceIsIgnored) {
  struct Case {
    const char* name;
    const char* settings;  // the settings record's members after its id
    const char* device;    // the device record's members after its id
    bool live_feed;
    bool code_set;
    bool device_read;
  };
  const Case cases[] = {
      {"both read", R"("manufacturerCode": "abc", "liveFeed": false, "autoReconnect": true)",
       R"("name": "Card A")", false, true, true},
      {"settings give liveFeed twice",
       R"("manufacturerCode": "abc", "liveFeed": false, "autoReconnect": true, "liveFeed": false)",
       R"("name": "Card A")", true, false, true},
      {"device gives its name twice",
       R"("manufacturerCode": "abc", "liveFeed": false, "autoReconnect": true)",
       R"("name": "Card A", "name": "Card B")", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kavro::testing::TempDir folder;
    kavro::testing::FakeApp fresh(folder.path());
    Result<std::filesystem::path> path = store::local_store_path(fresh.paths(), kCardStore);
    ASSERT_TRUE(path.ok());
    kavro::testing::write_file(
        *path, std::string(R"([{"id": "settings", "createdAt": "2025-01-01T00:00:00.000Z", )") +
                   c.settings + R"(}, {"id": "device", "createdAt": "2025-01-01T00:00:00.000Z", )" +
                   c.device + "}]");
    RecordingCardManager m(CardManagerServices{
        fresh, timers, timers, clock, timings(), nullptr,
        [] { return Result<std::shared_ptr<BleCentral>>(Error("no Bluetooth here")); }});
    m.load_settings();
    OrderedJson s = m.snapshot();
    EXPECT_EQ(s["liveFeedEnabled"], c.live_feed);
    EXPECT_EQ(s["manufacturerCodeSet"], c.code_set);
    if (c.device_read) {
      EXPECT_EQ(s["savedDevice"]["name"], "Card A");
    } else {
      EXPECT_TRUE(s["savedDevice"].is_null()) << s["savedDevice"].dump();
    }
    // Nothing was set aside: the file itself reads.
    EXPECT_TRUE(store::set_aside_copies(*path).empty());
  }
}

TEST_F(CardManagerTest, AdapterTexts) {
  // No org.bluez on the bus.
  auto none = make("unix:path=" + (dir.path() / "nowhere").string());
  EXPECT_EQ(none->scan_start().message().rfind("没有可用蓝牙适配器 / no bluetooth adapters: ", 0),
            0u)
      << none->scan_start().message();
  // org.bluez without an adapter object.
  kavro::testing::TempDir other;
  auto b = kavro::testing::PrivateSessionBus::start(other.path() / "bus");
  ASSERT_TRUE(b.ok());
  auto f = kavro::testing::FakeBluez::start((*b)->address(), /*with_adapter=*/false);
  ASSERT_TRUE(f.ok());
  auto empty = make((*b)->address());
  EXPECT_EQ(empty->scan_start().message(), "没有可用的蓝牙适配器 / No Bluetooth adapter available");
}

TEST_F(CardManagerTest, ScanConnectAndCommands) {
  auto m = make();
  m->set_manufacturer_code("  " + strong->manufacturer_code + " ");
  ASSERT_TRUE(m->scan_start().ok());
  EXPECT_TRUE(events("scan").empty());  // the first poll is one interval away
  timers.advance(50ms);
  ASSERT_EQ(events("scan").size(), 2u);
  ASSERT_TRUE(m->scan_start().ok());  // already scanning: nothing
  timers.advance(200ms);              // several polls
  EXPECT_EQ(events("scan-state").size(), 1u);
  ASSERT_EQ(events("scan").size(), 2u);  // the stranger is no card; each card once
  Json scan = events("scan")[0]["device"];
  std::vector<std::string> keys;
  for (auto& [k, v] : scan.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceCode", "hasMeetingRecording", "hasStorage", "id",
                                            "name", "protocolVersion", "rssi", "sku"}));
  OrderedJson snap = m->snapshot();
  ASSERT_EQ(snap["discovered"].size(), 2u);
  EXPECT_EQ(snap["discovered"][0]["id"], strong->address);  // stronger first
  m->scan_stop();
  EXPECT_EQ(events("scan-state").back()["scanning"], false);
  timers.advance(200ms);  // the poller has ended
  EXPECT_EQ(timers.delayed(), 0u);

  DiscoveredDevice unknown = *decode_discovered_device(Json(scan));
  unknown.id = "AA:AA:AA:AA:AA:AA";
  EXPECT_EQ(m->connect(unknown).error(),
            "设备不在扫描结果中，请重新扫描 / device not in scan results");

  DiscoveredDevice d = *decode_discovered_device(Json(snap["discovered"][0]));
  Result<OrderedJson> connected = m->connect(d);  // found before the stop
  ASSERT_TRUE(connected.ok()) << connected.error();
  EXPECT_EQ(m->connect(d).error(), "已连接设备，请先断开 / already connected");
  ASSERT_EQ(events("connected").size(), 1u);
  EXPECT_EQ(events("connected")[0]["deviceId"], strong->address);
  ASSERT_TRUE(eventually([&] { return count("connection", "connected", true) == 1; }));
  std::vector<std::string> w = written(strong);
  ASSERT_GE(w.size(), 4u);
  EXPECT_EQ(w[0].substr(0, 12), "*APP#appkey#");  // version 21: the key form
  EXPECT_EQ(w[1], "*APP#version#");
  EXPECT_EQ(w[2], "*APP#battery#");
  EXPECT_EQ(w[3], "*APP#memory#");
  snap = m->snapshot();
  EXPECT_EQ(snap["connected"], true);
  EXPECT_FALSE(snap["battery"].is_null());
  EXPECT_FALSE(snap["memory"].is_null());
  EXPECT_EQ(snap["manufacturerCodeSet"], true);
  EXPECT_EQ(snap["savedDevice"]["id"], strong->address);
  Result<std::optional<Json>> stored = store::get_store_value(app.paths(), kCardStore, "device");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((**stored)["id"], "device");
  EXPECT_EQ((**stored)["cardId"], strong->address);

  auto query = [&](const std::string& kind) {
    return [&m, kind](CardCommandDone done) { query_card(*m, kind, done); };
  };
  auto remove = [&](int64_t sn, const std::string& name) {
    return [&m, sn, name](CardCommandDone done) { delete_card_file(*m, sn, name, done); };
  };
  EXPECT_EQ(answer(query("version")), "");
  EXPECT_EQ(answer([&](CardCommandDone done) { record_card(*m, "dance", {}, done); }),
            "unknown record action: dance");
  EXPECT_EQ(answer([&](CardCommandDone done) { record_card(*m, "start", "call", done); }), "");
  EXPECT_EQ(written(strong).back().substr(0, 12), "*APP#record#");

  // Two queries back to back: the first is interrupted by the second.
  bluez->run_on_bus([&] { strong->silent["battery"] = true; });
  std::future<Result<OrderedJson>> first = send(query("battery"));
  EXPECT_EQ(answer(query("memory")), "");
  ASSERT_EQ(first.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(first.get().error(), "battery interrupted");

  // Deleting: the frame, a refusal, then success removing the file.
  EXPECT_EQ(answer(remove(7, "a#b")), "invalid file name: a#b");
  bluez->run_on_bus([&] { strong->override_answer["delfile"] = to_bytes("*DEV#delfile#2#"); });
  EXPECT_EQ(answer(remove(7, "20250101120000")), "device rejected delete (status 2)");
  EXPECT_EQ(written(strong).back(), "*APP#delfile#7#20250101120000#");
  {
    auto h = *m->session_handle();
    std::lock_guard lock(h->shared().mu);
    h->shared().session.files = {CardFile{7, "20250101120000"}, CardFile{7, "other"}};
  }
  bluez->run_on_bus([&] { strong->override_answer["delfile"] = to_bytes("*DEV#delfile#0#"); });
  EXPECT_EQ(answer(remove(7, "20250101120000")), "");
  ASSERT_EQ(m->snapshot()["files"].size(), 1u);
  EXPECT_EQ(m->snapshot()["files"][0]["name"], "other");
  EXPECT_EQ(
      answer([&](CardCommandDone done) { download_card_file(*m, 1, "../x", 10, 80, false, done); }),
      "invalid file name: ../x");

  m->set_live_feed(false);
  EXPECT_EQ((**store::get_store_value(app.paths(), kCardStore, "settings"))["liveFeed"], false);
  m->disconnect();
  EXPECT_EQ(events("connection").back()["reason"], "disconnected by user");
  EXPECT_EQ(answer(query("battery")), kNotConnected);
}

// Each command's limit is a delay on the timers: a silent card's command is
// answered "timed out" when the limit passes on fake time, not a moment before.
TEST_F(CardManagerTest, CommandLimitsOnFakeTime) {
  auto m = make();
  m->set_manufacturer_code(strong->manufacturer_code);
  scan_and_connect(*m, strong);
  bluez->run_on_bus([&] {
    for (const char* key : {"battery", "delfile"}) strong->silent[key] = true;
  });
  struct Case {
    Send command;
    std::chrono::milliseconds limit;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[&](CardCommandDone done) { query_card(*m, "battery", done); }, 4000ms, "battery timed out"},
      {[&](CardCommandDone done) { delete_card_file(*m, 7, "20250101120000", done); }, 35000ms,
       "delete timed out (device busy?)"},
  };
  for (const Case& c : cases) {
    std::future<Result<OrderedJson>> answered = send(c.command);
    timers.advance(c.limit - 1ms);
    EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout) << c.text;
    timers.advance(1ms);
    ASSERT_EQ(answered.wait_for(0s), std::future_status::ready) << c.text;
    EXPECT_EQ(answered.get().error(), c.text);
  }
  // A closed manager drops what is in flight: the command is interrupted.
  std::future<Result<OrderedJson>> pending =
      send([&](CardCommandDone done) { query_card(*m, "battery", done); });
  m->close();
  ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), "battery interrupted");
  EXPECT_EQ(answer([&](CardCommandDone done) { query_card(*m, "battery", done); }), kNotConnected);
}

// A connect the Bluetooth stack never answers is ended by close() at once,
// with the connect's own failure text, and the link asked for is let go.
// (The 5 s limit on the answer only stands for "not the stack's 25 s".)
TEST_F(CardManagerTest, CloseEndsAConnectTheStackNeverAnswers) {
  auto m = make();
  m->set_manufacturer_code(strong->manufacturer_code);
  ASSERT_TRUE(m->scan_start().ok());
  timers.advance(timings().scan_poll);
  DiscoveredDevice d;
  for (const Json& e : events("scan")) {
    if (e["device"]["id"] == strong->address) d = *decode_discovered_device(Json(e["device"]));
  }
  ASSERT_EQ(d.id, strong->address);
  bluez->set_connect_mode(kavro::testing::FakeBluez::ConnectMode::kSilent);
  std::future<Result<OrderedJson>> connecting =
      std::async(std::launch::async, [&] { return m->connect(d); });
  ASSERT_TRUE(eventually([&] { return bluez->counts().connects == 1; }));
  m->close();
  ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(connecting.get().error(), "连接失败 / connect failed: request interrupted");
  EXPECT_TRUE(eventually([&] { return bluez->counts().disconnects == 1; }));
  EXPECT_EQ(m->snapshot()["connected"], false);
}

// The watcher brings a lost card back once and then ends: a card lost again
// is neither reported by it nor searched for.
TEST_F(CardManagerTest, TheWatcherEndsAfterItsFirstReconnection) {
  auto m = make();
  m->set_manufacturer_code(strong->manufacturer_code);
  m->spawn_reconnect_watcher();
  scan_and_connect(*m, strong);
  bluez->drop_link(strong->address);
  ASSERT_TRUE(eventually([&] { return count("connection", "reason", "session closed") == 1; }));
  ASSERT_TRUE(advance_until(
      [&] { return count("connection", "reason", "device disconnected") == 1; }, 100ms));
  ASSERT_TRUE(advance_until([&] { return count("connection", "connected", true) == 2; }, 50ms));

  const int connects = bluez->counts().connects;
  const int searches = bluez->counts().start_discovery;
  bluez->drop_link(strong->address);
  ASSERT_TRUE(eventually([&] { return count("connection", "reason", "session closed") == 2; }));
  timers.advance(1500ms);  // several watch intervals
  EXPECT_EQ(count("connection", "reason", "device disconnected"), 1u);
  EXPECT_EQ(bluez->counts().start_discovery, searches);
  EXPECT_EQ(bluez->counts().connects, connects);
}

// The user's own disconnect is never undone by the watcher.
TEST_F(CardManagerTest, TheUsersDisconnectIsNotUndone) {
  auto m = make();
  m->set_manufacturer_code(strong->manufacturer_code);
  m->spawn_reconnect_watcher();
  scan_and_connect(*m, strong);
  m->disconnect();
  const int connects = bluez->counts().connects;
  timers.advance(1500ms);  // several watches
  EXPECT_EQ(bluez->counts().connects, connects);
  EXPECT_EQ(m->snapshot()["connected"], false);
}

TEST_F(CardManagerTest, WatcherReconnectsOnlyTheSavedAddress) {
  // A saved card with another address but the same name: never connected.
  ASSERT_TRUE(store::save_store_value(app.paths(), kCardStore,
                                      Json{{"id", "device"},
                                           {"name", strong->name},
                                           {"cardId", "AA:BB:CC:DD:EE:FF"},
                                           {"createdAt", "2025-01-01T00:00:00.000Z"}})
                  .ok());
  ASSERT_TRUE(store::save_store_value(app.paths(), kCardStore,
                                      Json{{"id", "settings"},
                                           {"manufacturerCode", strong->manufacturer_code},
                                           {"liveFeed", true},
                                           {"autoReconnect", true},
                                           {"createdAt", "2025-01-01T00:00:00.000Z"}})
                  .ok());
  auto m = make();
  m->spawn_reconnect_watcher();
  timers.advance(299ms);
  EXPECT_EQ(bluez->counts().start_discovery, 0);  // the first watch is one interval away
  timers.advance(1ms);
  EXPECT_EQ(bluez->counts().start_discovery, 1);
  timers.advance(500ms);  // ten passes, then the search ends
  EXPECT_EQ(bluez->counts().stop_discovery, 1);
  timers.advance(300ms);  // and the next watch searches again
  EXPECT_EQ(bluez->counts().start_discovery, 2);
  EXPECT_EQ(bluez->counts().connects, 0);
}

TEST_F(CardManagerTest, EmptyCodeEndsAtLoginAndIsNotReconnected) {
  auto m = make();
  m->spawn_reconnect_watcher();
  scan_and_connect(*m, strong, false);  // "connected", then the session ends at login
  ASSERT_TRUE(eventually([&] { return count("connection", "reason", kCodeNotSet) == 1; }));
  ASSERT_TRUE(eventually([&] { return session_ended(*m); }));
  timers.advance(300ms);
  EXPECT_EQ(count("connection", "reason", "device disconnected"), 1u);
  const int connects = bluez->counts().connects;
  timers.advance(1000ms);
  EXPECT_EQ(bluez->counts().connects, connects);
}

// Once the code is set the watcher brings the card back by itself; the user
// connecting it at the same moment must not open a second session (ending one
// would disconnect the card under the other).
TEST_F(CardManagerTest, TheUsersConnectAndTheWatchersReconnectLeaveOneSession) {
  auto m = make();
  m->spawn_reconnect_watcher();
  scan_and_connect(*m, strong, false);
  ASSERT_TRUE(eventually([&] { return count("connection", "reason", kCodeNotSet) == 1; }));
  ASSERT_TRUE(eventually([&] { return session_ended(*m); }));
  timers.advance(300ms);  // the watch reports the loss; without a code it does not search
  ASSERT_EQ(count("connection", "reason", "device disconnected"), 1u);
  const int connects = bluez->counts().connects;
  const int searches = bluez->counts().start_discovery;
  DiscoveredDevice d;
  for (const Json& e : events("scan")) {
    if (e["device"]["id"] == strong->address) d = *decode_discovered_device(Json(e["device"]));
  }
  m->set_manufacturer_code(strong->manufacturer_code);
  timers.advance(300ms);  // the next watch searches for the card to bring it back
  ASSERT_EQ(bluez->counts().start_discovery, searches + 1);
  // The user connects while the watcher's pass finds the card on another
  // thread: one of them opens the session, the other finds it open.
  std::thread pass([&] { timers.advance(50ms); });
  Result<OrderedJson> connected = m->connect(d);
  pass.join();
  if (!connected.ok()) {
    EXPECT_EQ(connected.error(), "已连接设备，请先断开 / already connected");
  }
  ASSERT_TRUE(eventually([&] { return count("connection", "connected", true) == 1; }));
  timers.advance(1500ms);  // several watches
  EXPECT_EQ(bluez->counts().connects, connects + 1);
  EXPECT_EQ(count("connection", "reason", "session closed"), 0u);
  EXPECT_EQ(m->snapshot()["connected"], true) << m->snapshot().dump();
}

TEST_F(CardManagerTest, LiveFeedInWholeFramesAndLevels) {
  auto m = make();
  m->set_manufacturer_code(strong->manufacturer_code);
  scan_and_connect(*m, strong);
  bluez->run_on_bus([&] { strong->send(to_bytes("*DEV#record#1#0#1#1#0#1#0000000001#")); });
  const Bytes frame = kavro::testing::card_opus_stream(1);
  // One second of stream: 25 frames of 40 ms.
  for (int i = 0; i < 25; ++i) {
    clock.advance(40ms);
    bluez->run_on_bus([&] { strong->send_live_chunk(frame, 80); });
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(sink_mu);
      return last_elapsed == 40u * (i + 1);
    }));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sink_mu);
    return last_elapsed == 1000;
  }));
  {
    std::lock_guard lock(sink_mu);
    size_t total = 0;
    for (size_t n : fed) {
      EXPECT_EQ(n % kCardFeedFrame, 0u);
      total += n;
    }
    EXPECT_EQ(total, 16000u);
  }
  std::vector<Json> levels = events("level");
  EXPECT_GE(levels.size(), 4u);
  EXPECT_LE(levels.size(), 5u);
  EXPECT_EQ(levels.back()["elapsedMs"], 1000);

  // With the feed off the levels go on and the sink gets nothing.
  m->set_live_feed(false);
  const size_t before = fed.size();
  for (size_t i = 1; i <= 5; ++i) {
    clock.advance(200ms);
    bluez->run_on_bus([&] { strong->send_live_chunk(frame, 80); });
    ASSERT_TRUE(eventually([&] { return events("level").size() == levels.size() + i; }));
  }
  EXPECT_EQ(events("level").back()["elapsedMs"], 1200);
  std::lock_guard lock(sink_mu);
  EXPECT_EQ(fed.size(), before);
}

}  // namespace
}  // namespace kavro::card
