// testing/fake_bluez.h
// A fake BlueZ (org.bluez) on a private bus, hosting SimCards: ObjectManager at
// "/", one adapter /org/bluez/hci0 with discovery, and per card a Device1 with
// the card's GATT service and two characteristics. WriteValue on the write
// characteristic goes to the SimCard; its notifications come back as
// PropertiesChanged of Value. Serves on its own thread; the SimCards are used
// on that thread once added. Test code only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "testing/sim_card.h"

namespace kavro::testing {

class FakeBluez {
 public:
  // `with_adapter` false: org.bluez answers, but has no Adapter1 object.
  static Result<std::unique_ptr<FakeBluez>> start(const std::string& bus_address,
                                                  bool with_adapter = true);
  ~FakeBluez();

  // Adds a card (in range: with RSSI unless `in_range` is false). Call before
  // the code under test looks.
  Status add_card(std::shared_ptr<SimCard> card, bool in_range = true);
  // Runs `job` on the serving thread (where the SimCards live) and waits.
  void run_on_bus(std::function<void()> job);
  // The link drops: Connected turns false (PropertiesChanged).
  void drop_link(const std::string& address);

  // What the program asked for.
  struct Counts {
    int connects = 0;
    int disconnects = 0;
    int start_discovery = 0;
    int stop_discovery = 0;
    int start_notify = 0;
    std::string discovery_filter;  // printed GVariant of the last filter
  };
  Counts counts() const;
  // Knob: WriteValue fails with this D-Bus error message.
  void set_write_error(const std::string& message);
  // Knob: how Device1.Connect goes. kSilent keeps it unanswered until the
  // fake ends; kUnresolved connects, but ServicesResolved stays false.
  enum class ConnectMode { kAnswer, kSilent, kUnresolved };
  void set_connect_mode(ConnectMode mode);

  struct Impl;

 private:
  explicit FakeBluez(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::testing
