// card/recording_card_manager.h
// The recording card's manager: one per process, registered by the setup hook
// and shared by reference. It holds the adapter, the scan and its cards, the
// connected card's session, the settings and the saved card, and runs the scan
// poller and the reconnect watcher as threads of its own. One mutex (the card
// manager lock) guards its state; it is taken before a session lock, never
// after, and never held across a wait on the card, the adapter or a timer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "base/task_runner.h"
#include "card/ble.h"
#include "card/records.h"
#include "card/session.h"

namespace kavro::framework {
class App;
}

namespace kavro::card {

inline constexpr char kCardStore[] = "recording-card";
inline constexpr char kNotConnected[] = "设备未连接 / device not connected";

struct CardSettings {
  std::string manufacturer_code;
  bool live_feed = true;
  bool auto_reconnect = true;
};

// The card to reconnect to. `card_id` is its address; a record written
// before addresses were kept has none and is matched by name only.
struct SavedDevice {
  std::string id;
  std::string name;
  std::optional<std::string> card_id;
};

// Reading the store records; errors name "struct CardSettings" and
// "struct SavedDevice". All CardSettings keys are required.
Result<CardSettings> decode_card_settings(const Json& value);
Result<SavedDevice> decode_saved_device(const Json& value);

// What the manager needs, all outliving it.
struct CardManagerServices {
  framework::App& app;  // events, store and content folder
  TaskRunner& timers;   // the sessions' time-outs and ticks
  const Clock& clock;
  CardTimings timings;
  CardPcmSink live_sink;  // the live feed's target entry
  // Opens the Bluetooth central; its error is the platform's text.
  std::function<Result<std::shared_ptr<BleCentral>>()> open_central;
};

class RecordingCardManager {
 public:
  // A manager without Bluetooth or application (tests of the command layer):
  // every adapter request fails and no event goes out.
  RecordingCardManager();
  explicit RecordingCardManager(CardManagerServices services);
  ~RecordingCardManager();
  RecordingCardManager(const RecordingCardManager&) = delete;
  RecordingCardManager& operator=(const RecordingCardManager&) = delete;

  // Stops the background threads and drops the session. Called at exit,
  // before the application goes; later calls do nothing.
  void shutdown();

  void load_settings();
  // The adapter id, or the adapter texts.
  Result<std::string> ensure_adapter();
  // CardStateSnapshot, keys in declared order.
  OrderedJson snapshot();
  // A shared hold on the session; kNotConnected without one.
  Result<std::shared_ptr<SessionActorHandle>> session_handle();

  // Command bodies.
  Status scan_start();
  void scan_stop();
  Result<OrderedJson> connect(const DiscoveredDevice& device);
  void disconnect();
  void set_live_feed(bool enabled);
  void set_manufacturer_code(const std::string& code);

  // Starts the reconnect watcher (once).
  void spawn_reconnect_watcher();

  bool live_feed() const { return live_feed_.load(); }

 private:
  struct State {
    CardSettings settings;
    bool settings_loaded = false;
    std::optional<std::string> bluetooth_error;
    std::optional<SavedDevice> saved_device;
    std::optional<std::string> adapter;
    std::shared_ptr<BleCentral> central;
    std::map<std::string, DiscoveredDevice> discovered;
    std::map<std::string, std::string> peripheral_ids;
    std::shared_ptr<SessionActorHandle> session;
    bool scanning = false;
    // The user disconnected: no automatic reconnection until the next connect.
    bool reconnect_suspended = false;
  };

  void emit(const Json& payload);
  void persist_settings(const CardSettings& settings);
  void persist_device(const SavedDevice& device);
  Result<std::shared_ptr<BleCentral>> central();
  CardContext session_context();
  void poll_scan();
  void watch();
  Status reconnect_once(const SavedDevice& target, const CardSettings& settings);
  // Waits `delay` or until shutdown; false once shutting down.
  bool sleep_for(std::chrono::milliseconds delay);

  framework::App* app_ = nullptr;
  TaskRunner* timers_ = nullptr;
  const Clock* clock_ = nullptr;
  CardTimings timings_;
  CardPcmSink live_sink_;
  std::function<Result<std::shared_ptr<BleCentral>>()> open_central_;

  std::atomic<bool> live_feed_{true};  // LIVE_FEED
  std::mutex mu_;                      // the card manager lock: guards state_
  State state_;
  // Held by the user's connect and the watcher's reconnect from the check for
  // a live session until their session is in place, so that the two never
  // open sessions to a card at once (ending one disconnects the card under
  // the other). Taken before the card manager lock, never after.
  std::mutex open_mu_;

  std::mutex thread_mu_;  // guards threads_, stopping_, watcher_started_
  std::condition_variable wake_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  bool watcher_started_ = false;
};

// Cards strongest first; no reading counts as -32768.
std::vector<DiscoveredDevice> sorted_discovered(
    const std::map<std::string, DiscoveredDevice>& discovered);

}  // namespace kavro::card
