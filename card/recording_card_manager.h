// card/recording_card_manager.h
// The recording card's manager: one per process, registered by the setup hook
// and shared by reference. It holds the adapter, the scan and its cards, the
// connected card's session, the settings and the saved card. The scan poller
// and the reconnect watcher are chains of delayed tasks: each delay falls due
// on the timers, each step's calls to the Bluetooth stack run on the blocking
// pool, and no thread sleeps in between. One mutex (the card manager lock)
// guards its state; no other lock is taken while it is held, and it is never
// held across a call to the card or the adapter. close() ends it all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "base/task_runner.h"
#include "card/ble.h"
#include "card/records.h"
#include "card/session.h"
#include "card/task_scope.h"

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
  framework::App& app;   // events, store and content folder
  TaskRunner& timers;    // delays: the sessions' and commands' limits, ticks, polls
  TaskRunner& blocking;  // the poller's and the watcher's calls to the Bluetooth stack
  const Clock& clock;
  CardTimings timings;
  CardPcmSink live_sink;  // the live feed's target entry
  // Opens the Bluetooth central without waiting on the stack; its error is the
  // platform's text.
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

  // Closes the Bluetooth central first, so that every call to the stack in
  // flight (a command's, a step's, the session task's) ends at once; then
  // stops the poller and the watcher (waiting for a step in progress), wakes
  // a connect waiting for another, and closes the session, joining its task.
  // Called at exit, before the application goes; later calls do nothing. Not
  // from a task of the manager's.
  void close();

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

  // Starts the reconnect watcher (once). It ends after its first successful
  // reconnection: no further automatic reconnection happens until the
  // program starts again.
  void spawn_reconnect_watcher();

  bool live_feed() const { return live_feed_.load(); }
  // Where the commands' time limits fall due; null without services.
  TaskRunner* timers() const { return timers_; }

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
    // Which scan the poller serves: a newer scan ends an older poller.
    uint64_t scan_generation = 0;
    // The user's connect or the watcher's reconnect is opening a session: the
    // other does not open one to a card at once (ending one would disconnect
    // the card under the other).
    bool opening = false;
    // The adapter the watcher is searching on (its scan is stopped at close).
    std::optional<std::string> searching;
    bool watcher_started = false;
    bool closing = false;
  };
  // One reconnect search: its target and how far it has come.
  struct Search {
    SavedDevice target;
    CardSettings settings;
    std::string adapter;
    std::shared_ptr<BleCentral> ble;
    int pass = 0;
  };

  void emit(const Json& payload);
  void persist_settings(const CardSettings& settings);
  void persist_device(const SavedDevice& device);
  Result<std::shared_ptr<BleCentral>> central();
  CardContext session_context();
  // Runs `step` on the blocking pool once `delay` has passed, unless closed.
  void after(std::chrono::milliseconds delay, std::function<void()> step);
  void poll_scan(uint64_t generation);
  void watch();
  // Starts a reconnect search; false when it could not (the watch goes on).
  bool start_search(const SavedDevice& target, const CardSettings& settings);
  void search_pass(Search search);
  void finish_search(const Search& search, std::shared_ptr<BlePeripheral> found,
                     std::optional<DiscoveredDevice> device);
  // Opens a session to the card the search found, unless one is open or the
  // user disconnected meanwhile; true when the session it opened is held.
  bool reopen(const Search& search, std::shared_ptr<BlePeripheral> found,
              const DiscoveredDevice& device);
  // Waits until no session is being opened, then marks one as being opened;
  // false once closing. With the card manager lock held through `lock`.
  bool begin_opening(std::unique_lock<std::mutex>& lock);
  // Ends the mark and releases `lock`.
  void stop_opening(std::unique_lock<std::mutex>& lock);
  void end_opening();

  framework::App* app_ = nullptr;
  TaskRunner* timers_ = nullptr;
  TaskRunner* blocking_ = nullptr;
  const Clock* clock_ = nullptr;
  CardTimings timings_;
  CardPcmSink live_sink_;
  std::function<Result<std::shared_ptr<BleCentral>>()> open_central_;

  std::atomic<bool> live_feed_{true};  // LIVE_FEED
  std::mutex mu_;                      // the card manager lock: guards state_
  std::condition_variable opened_;     // with mu_: state_.opening ended or closing
  State state_;
  TaskScope tasks_;  // the poller's and the watcher's steps
};

// Cards strongest first; no reading counts as -32768.
std::vector<DiscoveredDevice> sorted_discovered(
    const std::map<std::string, DiscoveredDevice>& discovered);

}  // namespace kavro::card
