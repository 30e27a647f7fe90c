// card/bluez_central_test.cpp
// The BlueZ realisation and the session task against a fake org.bluez on a
// private bus, hosting a simulated card.
#include "card/bluez_central.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <future>
#include <thread>

#include "base/unique_fd.h"
#include "card/session.h"
#include "store/vault_config.h"
#include "testing/card_opus_encoder.h"
#include "testing/dbus_session.h"
#include "testing/eventually.h"
#include "testing/fake_app.h"
#include "testing/fake_bluez.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"

namespace kavro::card {
namespace {

using namespace std::chrono_literals;

using kavro::testing::eventually;

// Each test gets its own private bus with a fake org.bluez on it, serving two simulated cards: one
// in range holding one file, and one out of range. The central is bound to that bus's address.
class BluezTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The private bus is run by dbus-daemon, so every test here needs that program.
    KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
    Result<std::unique_ptr<kavro::testing::PrivateSessionBus>> b =
        kavro::testing::PrivateSessionBus::start(dir.path() / "bus");
    ASSERT_TRUE(b.ok()) << b.error();
    bus = std::move(*b);
    Result<std::unique_ptr<kavro::testing::FakeBluez>> f =
        kavro::testing::FakeBluez::start(bus->address());
    ASSERT_TRUE(f.ok()) << f.error();
    bluez = std::move(*f);
    // This is the only file on the in-range card; SessionThroughBluez lists it and then downloads
    // it.
    card->files.push_back({5, "0000000005", kavro::testing::card_opus_stream(20), 80});
    ASSERT_TRUE(bluez->add_card(card).ok());
    // The second card is added with in_range false, so the peripherals listing must leave it out;
    // the scan test expects exactly one peripheral.
    auto away = std::make_shared<kavro::testing::SimCard>();
    away->address = "C0:FF:EE:00:00:02";
    ASSERT_TRUE(bluez->add_card(away, /*in_range=*/false).ok());
    // The bus address keeps the central off the system bus; nothing is connected until the first
    // call.
    central = std::make_unique<BluezCentral>(bus->address());
  }

  // Members are destroyed in reverse order: the central first, then the fake stack, then the bus,
  // and last the directory that holds the bus socket.
  kavro::testing::TempDir dir;
  std::unique_ptr<kavro::testing::PrivateSessionBus> bus;
  std::unique_ptr<kavro::testing::FakeBluez> bluez;
  std::shared_ptr<kavro::testing::SimCard> card = std::make_shared<kavro::testing::SimCard>();
  std::unique_ptr<BluezCentral> central;
};

TEST_F(BluezTest, AdaptersScanAndPeripherals) {
  Result<std::vector<std::string>> adapters = central->adapters();
  ASSERT_TRUE(adapters.ok()) << adapters.error();
  EXPECT_EQ(*adapters, std::vector<std::string>{"/org/bluez/hci0"});
  ASSERT_TRUE(central->start_scan("/org/bluez/hci0").ok());
  ASSERT_TRUE(central->stop_scan("/org/bluez/hci0").ok());
  auto counts = bluez->counts();
  EXPECT_EQ(counts.start_discovery, 1);
  EXPECT_EQ(counts.stop_discovery, 1);
  // The fake records the discovery filter the central set as text. These checks look for the LE
  // transport and for duplicate-data reporting.
  EXPECT_NE(counts.discovery_filter.find("'Transport': <'le'>"), std::string::npos)
      << counts.discovery_filter;
  EXPECT_NE(counts.discovery_filter.find("'DuplicateData': <true>"), std::string::npos);

  auto peripherals = central->peripherals("/org/bluez/hci0");
  ASSERT_TRUE(peripherals.ok()) << peripherals.error();
  ASSERT_EQ(peripherals->size(), 1u);  // the card without RSSI is out of range
  Result<AdvertisedProperties> props = peripherals->front()->properties();
  ASSERT_TRUE(props.ok()) << props.error();
  // The name, the RSSI of -55 and protocol version 21 all come from the in-range card's advertised
  // properties.
  std::optional<DiscoveredDevice> device = properties_to_device(peripherals->front()->id(), *props);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->id, card->address);
  EXPECT_EQ(device->name, "Kavro Card");
  EXPECT_EQ(device->rssi, -55);
  EXPECT_EQ(device->protocol_version, 21);
  // An id that matches no device fails with a message that names the id.
  EXPECT_EQ(central->peripheral("/org/bluez/hci0", "AA:BB").error(), "device AA:BB not found");
}

TEST_F(BluezTest, SessionThroughBluez) {
  kavro::testing::FakeApp app(dir.path() / "app");
  kavro::testing::ThreadPoolTaskRunner timers(1);
  CardTimings timings;
  timings.query_wait = 100ms;
  const SystemClock clock;
  // A 100 ms query wait keeps the session's waits for card answers short.
  CardContext context{app, timers, clock, timings, {}, nullptr, false};
  auto peripheral = *central->peripheral("/org/bluez/hci0", card->address);
  DiscoveredDevice device = *properties_to_device(card->address, *peripheral->properties());
  Result<SessionActorHandle> handle =
      open_session(context, peripheral, device, card->manufacturer_code);
  ASSERT_TRUE(handle.ok()) << handle.error();
  // open_session has already connected once and subscribed once before it returns.
  EXPECT_EQ(bluez->counts().connects, 1);
  EXPECT_EQ(bluez->counts().start_notify, 1);

  command::ListFiles list;
  auto listed = list.reply.get_future();
  handle->send(std::move(list));
  ASSERT_EQ(listed.wait_for(10s), std::future_status::ready);
  Result<std::vector<CardFile>> files = listed.get();
  ASSERT_TRUE(files.ok()) << files.error();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_TRUE(card->logged_in());
  // Once listing has answered, the card is logged in and the shared session holds its battery
  // reading.
  EXPECT_EQ(handle->shared().session.battery->main, 90);

  command::Download download{files->front(), false, {}};
  auto accepted = download.reply.get_future();
  handle->send(std::move(download));
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(accepted.get().ok());
  // Acceptance only starts the download. The test polls, under the shared mutex, until the
  // transfer is finished and has a WAV path.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(handle->shared().mu);
    const auto& t = handle->shared().session.transfer;
    return t && t->finished && t->wav_path;
  }));

  // Every later WriteValue fails with this text, and the failure reaches the caller inside "BLE
  // write failed: ".
  bluez->set_write_error("Operation failed");
  auto failed = handle->send_request("battery", control_frame("battery"));
  ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(failed.get().error(), "BLE write failed: Operation failed");

  // The fake stack drops the link; the session closes and still sends one Disconnect.
  bluez->drop_link(card->address);
  EXPECT_TRUE(eventually([&] { return handle->closed(); }));
  EXPECT_EQ(bluez->counts().disconnects, 1);
}

// Login failures and a handle dropped mid-download, through BlueZ with short timings.
TEST_F(BluezTest, LoginFailuresAndDroppedHandle) {
  kavro::testing::FakeApp app(dir.path() / "app");
  kavro::testing::ThreadPoolTaskRunner timers(1);
  CardTimings timings;
  timings.login_attempt = 100ms;
  timings.query_wait = 100ms;
  const SystemClock clock;
  CardContext context{app, timers, clock, timings, {}, nullptr, false};
  auto peripheral = *central->peripheral("/org/bluez/hci0", card->address);
  DiscoveredDevice device = *properties_to_device(card->address, *peripheral->properties());
  // reason(nth) counts only disconnection events and returns the reason of the nth one, counting
  // from zero, or an empty string if there are fewer. For events [disconnect A, connect,
  // disconnect B], reason(1) gives "B". The seen++ runs only after both earlier conditions hold.
  auto reason = [&](size_t nth) -> std::string {
    std::string found;
    size_t seen = 0;
    for (const auto& [name, payload] : app.emitted()) {
      if (payload.value("type", "") == "connection" && payload.value("connected", true) == false &&
          seen++ == nth) {
        found = payload.value("reason", "");
      }
    }
    return found;
  };

  // An empty code: nothing written, the session ends at once.
  Result<SessionActorHandle> empty = open_session(context, peripheral, device, "");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(eventually([&] { return empty->closed(); }));
  EXPECT_TRUE(card->received.empty());
  EXPECT_EQ(reason(0), "厂商码未设置，请先输入厂商码 / manufacturer code not set");

  // A wrong code: two login frames, then the login-failure text.
  Result<SessionActorHandle> wrong = open_session(context, peripheral, device, "WRONG");
  ASSERT_TRUE(wrong.ok()) << wrong.error();
  EXPECT_TRUE(eventually([&] { return wrong->closed(); }));
  // With the wrong code the card receives two login frames before the session gives up.
  EXPECT_EQ(card->logins, 2);
  EXPECT_EQ(reason(1),
            "鉴权失败：厂商码不正确，或固件需要加密 appkey（等待厂商提供算法）/ authentication "
            "failed: check the manufacturer code");

  // The right code; the handle goes while a download runs: no files.
  card->hold_packets = true;
  // The shared state outlives the handle, so the test can watch the session close after the block
  // ends.
  std::shared_ptr<SessionShared> shared;
  {
    Result<SessionActorHandle> h =
        open_session(context, peripheral, device, card->manufacturer_code);
    ASSERT_TRUE(h.ok()) << h.error();
    shared = h->shared_ptr();
    // hold_packets keeps this transfer unfinished, so the handle is dropped while the download is
    // still running.
    command::Download download{CardFile{5, "0000000005", 1600, 0, {}, {}, {}, 80}, false, {}};
    auto accepted = download.reply.get_future();
    h->send(std::move(download));
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(accepted.get().ok());
  }
  // The block's end dropped the only handle, and the session closes on its own with the reason
  // "session closed".
  EXPECT_TRUE(eventually([&] { return shared->closed.load(); }));
  EXPECT_EQ(reason(2), "session closed");
  // The aborted download leaves no content directory behind.
  EXPECT_FALSE(std::filesystem::exists(*vault::content_dir(app.paths(), 3)));
  // Three sessions were opened, and each one disconnected once.
  EXPECT_EQ(bluez->counts().disconnects, 3);
}

// Each call below would wait 10 s or more for a stack that keeps it waiting
// (Connect never answered, services that never resolve); the central's close
// ends it at once. The 5 s limit on the answer only stands for "not that long".
TEST_F(BluezTest, CloseEndsACallTheStackKeepsWaiting) {
  using Mode = kavro::testing::FakeBluez::ConnectMode;
  // Each mode gets its own central, so closing it leaves the fixture's central untouched.
  for (Mode mode : {Mode::kSilent, Mode::kUnresolved}) {
    SCOPED_TRACE(static_cast<int>(mode));
    BluezCentral own(bus->address());
    std::shared_ptr<BlePeripheral> peripheral = *own.peripheral("/org/bluez/hci0", card->address);
    const auto before = bluez->counts();
    bluez->set_connect_mode(mode);
    std::future<Status> connecting =
        std::async(std::launch::async, [&] { return peripheral->connect(); });
    ASSERT_TRUE(eventually([&] { return bluez->counts().connects == before.connects + 1; }));
    own.close();
    ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(connecting.get().message(), kBleInterrupted);
    // Later calls fail at once; a disconnect and a scan stop still go out.
    EXPECT_EQ(own.adapters().error(), kBleInterrupted);
    EXPECT_EQ(peripheral->subscribe(kNotifyCharacteristicUuid).message(), kBleInterrupted);
    (void)peripheral->disconnect();
    (void)own.stop_scan("/org/bluez/hci0");
    EXPECT_TRUE(eventually([&] {
      return bluez->counts().disconnects == before.disconnects + 1 &&
             bluez->counts().stop_discovery == before.stop_discovery + 1;
    }));
  }
}

// A system bus that takes the connection and never says a word: the first
// call waits for it (up to its own limit), and close ends the wait at once.
TEST(BluezSilentBusTest, CloseEndsTheWaitForTheBus) {
  kavro::testing::TempDir dir;
  // The listening Unix socket accepts the central's connection but never writes, so the D-Bus
  // handshake never completes.
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  (dir.path() / "bus").string().copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  BluezCentral central("unix:path=" + (dir.path() / "bus").string());
  std::future<Result<std::vector<std::string>>> listing =
      std::async(std::launch::async, [&] { return central.adapters(); });
  UniqueFd peer;
  ASSERT_TRUE(eventually([&] {
    pollfd p{listener.get(), POLLIN, 0};
    // accept runs only after poll reports a pending connection, so eventually can retry without
    // blocking.
    if (::poll(&p, 1, 0) == 1)
      peer.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return peer.get() >= 0;
  }));
  // The connection has been accepted, yet the call is still waiting on the silent peer.
  EXPECT_EQ(listing.wait_for(0s), std::future_status::timeout);
  central.close();
  ASSERT_EQ(listing.wait_for(5s), std::future_status::ready);  // not the 25 s of the bus's limit
  EXPECT_EQ(listing.get().error(), kBleInterrupted);
}

}  // namespace
}  // namespace kavro::card
