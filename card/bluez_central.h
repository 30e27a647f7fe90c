// card/bluez_central.h
// BleCentral over BlueZ on the system D-Bus (DBUS_SYSTEM_BUS_ADDRESS moves it):
// ObjectManager.GetManagedObjects of org.bluez at "/", Adapter1 discovery,
// Device1 Connect/Disconnect, GATT characteristics under the device path,
// StartNotify and WriteValue. One connection with its own GLib context and
// thread for signals; calls are synchronous and may come from any thread.
// Notification handlers run on that thread.
#pragma once

#include <memory>
#include <string>

#include "card/ble.h"

namespace kavro::card {

class BluezConnection;

class BluezCentral final : public BleCentral {
 public:
  // The system bus, or the bus at `address` when it is not empty.
  static Result<std::unique_ptr<BluezCentral>> connect(const std::string& address = "");
  ~BluezCentral() override;

  Result<std::vector<std::string>> adapters() override;
  Status start_scan(const std::string& adapter) override;
  Status stop_scan(const std::string& adapter) override;
  Result<std::vector<std::shared_ptr<BlePeripheral>>> peripherals(
      const std::string& adapter) override;
  Result<std::shared_ptr<BlePeripheral>> peripheral(const std::string& adapter,
                                                    const std::string& id) override;

 private:
  explicit BluezCentral(std::shared_ptr<BluezConnection> bus) : bus_(std::move(bus)) {}
  std::shared_ptr<BluezConnection> bus_;
};

}  // namespace kavro::card
