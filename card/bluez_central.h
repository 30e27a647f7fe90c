// card/bluez_central.h
// BleCentral over BlueZ on the system D-Bus (DBUS_SYSTEM_BUS_ADDRESS moves it):
// ObjectManager.GetManagedObjects of org.bluez at "/", Adapter1 discovery,
// Device1 Connect/Disconnect, GATT characteristics under the device path,
// StartNotify and WriteValue. One private connection, opened at the first
// call, with its own GLib context and thread for signals; calls are
// synchronous, may come from any thread, and each has a time limit (25 s for
// opening the bus and for each call, 10 s for the services to resolve after a
// connect). close() cancels them all and joins the signal thread; the
// connection itself goes with the last of the central and its peripherals.
// Notification handlers run on the signal thread.
#pragma once

#include <memory>
#include <string>

#include "card/ble.h"

namespace kavro::card {

class BluezConnection;

class BluezCentral final : public BleCentral {
 public:
  // The system bus, or the bus at `address` when it is not empty. Nothing is
  // reached until the first call.
  explicit BluezCentral(const std::string& address);
  ~BluezCentral() override;

  Result<std::vector<std::string>> adapters() override;
  Status start_scan(const std::string& adapter) override;
  Status stop_scan(const std::string& adapter) override;
  Result<std::vector<std::shared_ptr<BlePeripheral>>> peripherals(
      const std::string& adapter) override;
  Result<std::shared_ptr<BlePeripheral>> peripheral(const std::string& adapter,
                                                    const std::string& id) override;
  void close() override;

 private:
  std::shared_ptr<BluezConnection> bus_;
};

}  // namespace kavro::card
