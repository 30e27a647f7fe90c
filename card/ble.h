// card/ble.h
// The Bluetooth LE central as the card code uses it: adapters, scanning, the
// peripherals an adapter knows with their advertised properties, and for one
// peripheral connect, GATT lookup, notifications, write without response,
// is-connected and disconnect. Errors are texts. BlueZ realises it
// (card/bluez_central.h); tests use testing/sim_card.h.
// Calls may block (connect waits for service discovery) and come from any thread;
// each has a time limit, and the central's close() ends them all at once.
// Notification handlers run on the realisation's own thread and must not block.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "card/protocol.h"

namespace kavro::card {

// The failure of a call that the central's close() ended, or that came after it.
inline constexpr char kBleInterrupted[] = "request interrupted";
// The platform's answer when there is no system bus or no Bluetooth service on it.
inline constexpr char kBluetoothUnavailable[] = "Bluetooth is not available on this computer";

class BlePeripheral {
 public:
  virtual ~BlePeripheral() = default;
  // The card id: its address.
  virtual std::string id() const = 0;
  // What the peripheral advertises (name, signal strength, manufacturer data).
  virtual Result<AdvertisedProperties> properties() = 0;
  // Connects and waits until its services are resolved.
  virtual Status connect() = 0;
  // UUIDs (lower case) of the discovered services.
  virtual Result<std::vector<std::string>> services() = 0;
  // UUIDs (lower case) of all discovered characteristics.
  virtual Result<std::vector<std::string>> characteristics() = 0;
  // Turns on notifications of a characteristic.
  virtual Status subscribe(const std::string& uuid) = 0;
  // Where the subscribed characteristic's notifications go: one call per
  // value, then one call with nothing when the link or the device goes.
  using NotificationHandler = std::function<void(std::optional<Bytes>)>;
  virtual Status set_notification_handler(const std::string& uuid, NotificationHandler handler) = 0;
  // One write without response of the whole frame; the error is the stack's text.
  virtual Status write_without_response(const std::string& uuid, const Bytes& frame) = 0;
  virtual Result<bool> is_connected() = 0;
  // After the central's close() the request still goes out, but nothing waits
  // for its answer.
  virtual Status disconnect() = 0;
};

class BleCentral {
 public:
  virtual ~BleCentral() = default;
  // Adapter ids in a stable order.
  virtual Result<std::vector<std::string>> adapters() = 0;
  // A scan that reports every peripheral (no service filter).
  virtual Status start_scan(const std::string& adapter) = 0;
  // After close() the request still goes out, but nothing waits for its answer.
  virtual Status stop_scan(const std::string& adapter) = 0;
  // The peripherals in range that the adapter knows.
  virtual Result<std::vector<std::shared_ptr<BlePeripheral>>> peripherals(
      const std::string& adapter) = 0;
  virtual Result<std::shared_ptr<BlePeripheral>> peripheral(const std::string& adapter,
                                                            const std::string& id) = 0;
  // Ends every call in flight, of the central and of its peripherals, at once
  // with kBleInterrupted, and fails every later call the same way. Any thread
  // but the notification handlers'; later calls do nothing.
  virtual void close() = 0;
};

}  // namespace kavro::card
