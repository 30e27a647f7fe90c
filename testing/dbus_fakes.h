// testing/dbus_fakes.h
// Desktop services on a private bus (testing/dbus_session.h), for tests of
// the code that talks to them:
// - FakeTrayHost: a StatusNotifierWatcher with a host, as a desktop panel
//   runs it. It records the icons that register and reads them back the way
//   a panel does (properties, the dbusmenu layout, "clicked" events), and
//   counts the update signals the icons send.
// - FakeFileManager: org.freedesktop.FileManager1, recording every request.
// Each fake answers the bus on a thread of its own; its methods may be called
// from any thread. Test code only.
//
//   auto host = testing::FakeTrayHost::start(bus.address());
//   ... create the icon ...
//   ASSERT_TRUE((*host)->wait_for_items(1));
//   EXPECT_EQ((*host)->tooltip().value(), "Kavro");
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace kavro::testing {

class FakeTrayHost {
 public:
  struct Options {
    bool host_registered = true;  // IsStatusNotifierHostRegistered
    // False: RegisteredStatusNotifierItems lists none of the icons that
    // registered, as a watcher that has lost them.
    bool lists_items = true;
  };
  static Result<std::unique_ptr<FakeTrayHost>> start(const std::string& bus_address,
                                                     Options options);
  static Result<std::unique_ptr<FakeTrayHost>> start(const std::string& bus_address) {
    return start(bus_address, Options{});
  }
  ~FakeTrayHost();

  // The services of the registered icons, in the order they registered.
  std::vector<std::string> items() const;
  bool wait_for_items(size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Reads of the most recently registered icon.
  // A property of type s, b, i, u or o as JSON.
  Result<Json> item_property(const std::string& name) const;
  // The ToolTip property's title text.
  Result<std::string> tooltip() const;
  // The first IconPixmap: {"width", "height", "bytes", "argb_first"} (the
  // first pixel's four bytes).
  Result<Json> icon() const;
  // The whole menu (GetLayout from the root): one entry per child,
  // {"label", "enabled"} with the mnemonic escapes undone, or
  // {"separator": true}.
  Result<Json> menu() const;
  // Sends a "clicked" event, as a panel does when the user chooses an item:
  // for the child whose label is `label`, or for the child at `position`
  // (separators count).
  Status click(const std::string& label) const;
  Status click_position(size_t position) const;

  // Update signals received from icons so far.
  int menu_signals() const;     // LayoutUpdated and ItemsPropertiesUpdated
  int tooltip_signals() const;  // NewToolTip

  struct Impl;

 private:
  explicit FakeTrayHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class FakeFileManager {
 public:
  static Result<std::unique_ptr<FakeFileManager>> start(const std::string& bus_address);
  ~FakeFileManager();

  // Every request so far: {"method": "ShowItems", "uris": [...]}.
  std::vector<Json> requests() const;

  struct Impl;

 private:
  explicit FakeFileManager(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::testing
