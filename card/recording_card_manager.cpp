// card/recording_card_manager.cpp
// The manager's state, settings, adapter, scan, connect and disconnect, the
// snapshot, and the two chains of delayed tasks (scan poller, reconnect watcher).
#include "card/recording_card_manager.h"

#include <algorithm>

#include "base/json_record.h"
#include "card/card_store.h"
#include "framework/app.h"
#include "store/record_store.h"

namespace kavro::card {
namespace {

constexpr char kAdaptersFailed[] = "没有可用蓝牙适配器 / no bluetooth adapters: ";
constexpr char kNoAdapter[] = "没有可用的蓝牙适配器 / No Bluetooth adapter available";
constexpr char kAlreadyConnected[] = "已连接设备，请先断开 / already connected";
constexpr char kNotInScan[] = "设备不在扫描结果中，请重新扫描 / device not in scan results";

// Reports the first key of `keys`, in list order, that the object lacks, naming the record. It
// checks presence only; read_record then checks the values.
Status require_keys(const Json& value, std::string_view record,
                    std::initializer_list<const char*> keys) {
  if (!value.is_object()) return Status::Ok();  // read_record names the type
  for (const char* key : keys) {
    if (!value.contains(key)) {
      return Error(std::string("missing field `") + key + "` in struct " + std::string(record));
    }
  }
  return Status::Ok();
}

}  // namespace

// All three keys must be present, and any read failure returns an error instead of partial
// settings.
Result<CardSettings> decode_card_settings(const Json& value) {
  if (value.is_object()) {
    KAVRO_RETURN_IF_ERROR(
        require_keys(value, "CardSettings", {"manufacturerCode", "liveFeed", "autoReconnect"}));
  }
  CardSettings s;
  KAVRO_RETURN_IF_ERROR(read_record(value, "CardSettings",
                                    {{"manufacturerCode", read_into(s.manufacturer_code)},
                                     {"liveFeed", read_into(s.live_feed)},
                                     {"autoReconnect", read_into(s.auto_reconnect)}}));
  return s;
}

Result<SavedDevice> decode_saved_device(const Json& value) {
  if (value.is_object()) KAVRO_RETURN_IF_ERROR(require_keys(value, "SavedDevice", {"id", "name"}));
  SavedDevice d;
  KAVRO_RETURN_IF_ERROR(
      read_record(value, "SavedDevice", {{"id", read_into(d.id)}, {"name", read_into(d.name)}}));
  if (value.is_object()) {
    // cardId is optional and is taken only when it is a non-empty string. Any other value leaves
    // card_id empty, and the reconnect search then matches by name alone.
    if (auto it = value.find("cardId"); it != value.end() && it->is_string() && !it->empty()) {
      d.card_id = it->get<std::string>();
    }
  }
  return d;
}

std::vector<DiscoveredDevice> sorted_discovered(
    const std::map<std::string, DiscoveredDevice>& discovered) {
  std::vector<DiscoveredDevice> out;
  for (const auto& [id, d] : discovered) out.push_back(d);
  // Strongest signal first. A device with no rssi sorts as -32768, among the last, and stable_sort
  // keeps map order by id among equal values.
  std::stable_sort(out.begin(), out.end(),
                   [](const DiscoveredDevice& a, const DiscoveredDevice& b) {
                     return a.rssi.value_or(-32768) > b.rssi.value_or(-32768);
                   });
  return out;
}

RecordingCardManager::RecordingCardManager() = default;

// Keeps pointers to the app, timers, blocking runner and clock, so those objects must outlive the
// manager.
RecordingCardManager::RecordingCardManager(CardManagerServices services)
    : app_(&services.app),
      timers_(&services.timers),
      blocking_(&services.blocking),
      clock_(&services.clock),
      timings_(services.timings),
      live_sink_(std::move(services.live_sink)),
      open_central_(std::move(services.open_central)) {}

RecordingCardManager::~RecordingCardManager() { close(); }

// Only the first call acts; later calls see closing and return. The flag goes first so no session
// is installed afterwards. The central is closed next so blocked stack calls return, and the
// session is taken last and destroyed outside mu_.
void RecordingCardManager::close() {
  std::shared_ptr<BleCentral> ble;
  {
    // From here on no session is put in place and no poll goes on.
    std::lock_guard lock(mu_);
    if (state_.closing) return;
    state_.closing = true;
    state_.scanning = false;
    ble = state_.central;
  }
  // Every call to the Bluetooth stack in flight ends now (a command's, a
  // step's, the session task's), however long the stack would keep it.
  if (ble) ble->close();
  // Wakes a connect or reopen waiting in begin_opening, which then sees closing and gives up.
  opened_.notify_all();
  tasks_.close();  // no step of the poller or the watcher runs from here on
  std::shared_ptr<SessionActorHandle> session;
  std::optional<std::string> searching;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock so that the join done by the reset below runs without mu_ held.
    session = std::move(state_.session);
    searching = std::move(state_.searching);
  }
  if (searching && ble) (void)ble->stop_scan(*searching);  // sent, not waited for
  session.reset();                                         // closes the session and joins its task
}

// Two hops: the timer callback only posts the step onto the blocking runner, where it runs. Both
// hops are wrapped by tasks_, so after tasks_.close() neither runs. Without timers or a blocking
// runner, nothing is scheduled and a poller or watcher chain simply stops.
void RecordingCardManager::after(std::chrono::milliseconds delay, std::function<void()> step) {
  if (timers_ == nullptr || blocking_ == nullptr) return;
  timers_->post_after(delay, tasks_.wrap([this, step = std::move(step)]() mutable {
    blocking_->post(tasks_.wrap(std::move(step)));
  }));
}

void RecordingCardManager::emit(const Json& payload) {
  if (app_ != nullptr) app_->emit(kCardEvent, OrderedJson(payload));
}

// ---- Settings ----

void RecordingCardManager::load_settings() {
  // Runs once per manager. The flag is set before reading, so a missing or unreadable record is
  // not retried. mu_ stays held across the store reads.
  std::lock_guard lock(mu_);
  if (state_.settings_loaded) return;
  state_.settings_loaded = true;
  if (app_ != nullptr) {
    // A record that does not read (a key given twice among them) or does not
    // decode is ignored, and the current values stay.
    Result<std::optional<Json>> settings = read_card_record(app_->paths(), "settings");
    if (settings.ok() && settings->has_value()) {
      if (Result<CardSettings> s = decode_card_settings(**settings); s.ok()) state_.settings = *s;
    }
    Result<std::optional<Json>> device = read_card_record(app_->paths(), "device");
    if (device.ok() && device->has_value()) {
      if (Result<SavedDevice> d = decode_saved_device(**device); d.ok()) state_.saved_device = *d;
    }
  }
  // Publishes the setting to live_feed_ even when no record was read, so the default is published
  // too.
  live_feed_.store(state_.settings.live_feed);
}

void RecordingCardManager::persist_settings(const CardSettings& s) {
  if (app_ == nullptr) return;
  // Written under id "settings" with a fresh createdAt. A failed save is ignored, so the in-memory
  // value and the event still change.
  const Json record = {{"manufacturerCode", s.manufacturer_code},
                       {"liveFeed", s.live_feed},
                       {"autoReconnect", s.auto_reconnect},
                       {"id", "settings"},
                       {"createdAt", store::now(*clock_)}};
  (void)store::save_store_value(app_->paths(), kCardStore, record);
}

void RecordingCardManager::persist_device(const SavedDevice& d) {
  if (app_ == nullptr) return;
  // The record's id is "device"; the card's address is kept as cardId.
  Json record = {{"id", "device"}, {"name", d.name}, {"createdAt", store::now(*clock_)}};
  if (d.card_id) record["cardId"] = *d.card_id;
  (void)store::save_store_value(app_->paths(), kCardStore, record);
}

void RecordingCardManager::set_live_feed(bool enabled) {
  // The load comes first so a later first load cannot overwrite this choice with the stored value.
  load_settings();
  // Set before taking mu_. Sessions read this atomic through the pointer in their CardContext, so
  // they see the change without the manager's lock.
  live_feed_.store(enabled);
  CardSettings copy;
  {
    std::lock_guard lock(mu_);
    state_.settings.live_feed = enabled;
    copy = state_.settings;
  }
  persist_settings(copy);
  emit(Json{{"type", "settings"}, {"liveFeed", enabled}});
}

void RecordingCardManager::set_manufacturer_code(const std::string& code) {
  load_settings();
  // Trims C whitespace at both ends; for example, "  AB12\n" is stored as "AB12". An all-space
  // code becomes empty, which counts as unset for reconnecting.
  constexpr char kSpace[] = " \t\n\r\f\v";
  const size_t first = code.find_first_not_of(kSpace);
  const std::string trimmed = first == std::string::npos
                                  ? ""
                                  : code.substr(first, code.find_last_not_of(kSpace) - first + 1);
  CardSettings copy;
  {
    std::lock_guard lock(mu_);
    state_.settings.manufacturer_code = trimmed;
    copy = state_.settings;
  }
  persist_settings(copy);
  // The event tells only whether a code is set, never the code.
  emit(Json{{"type", "settings"}, {"manufacturerCodeSet", !trimmed.empty()}});
}

// ---- Adapter ----

Result<std::shared_ptr<BleCentral>> RecordingCardManager::central() {
  {
    std::lock_guard lock(mu_);
    // The central is opened once and then shared by scans, connects and searches.
    if (state_.central) return state_.central;
  }
  if (!open_central_) return Error(kAdaptersFailed + std::string("Bluetooth is not available"));
  // Called without mu_, so two callers may each open a central. Whichever is stored first is kept
  // and returned to both, and the other result is dropped.
  Result<std::shared_ptr<BleCentral>> opened = open_central_();
  if (!opened.ok()) return Error(kAdaptersFailed + opened.error());
  std::shared_ptr<BleCentral> held;
  bool closing = false;
  {
    std::lock_guard lock(mu_);
    if (!state_.central) state_.central = *opened;
    held = state_.central;
    closing = state_.closing;
  }
  // Opened while the manager closed: its calls fail at once too.
  if (closing) held->close();
  return held;
}

// Uses the first adapter listed and caches it; success also clears any recorded bluetooth_error.
// An empty list caches nothing, so the next call asks the stack again.
Result<std::string> RecordingCardManager::ensure_adapter() {
  {
    std::lock_guard lock(mu_);
    if (state_.adapter) return *state_.adapter;
  }
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<BleCentral> ble, central());
  Result<std::vector<std::string>> adapters = ble->adapters();
  if (!adapters.ok()) return Error(kAdaptersFailed + adapters.error());
  if (adapters->empty()) return Error(kNoAdapter);
  std::lock_guard lock(mu_);
  state_.adapter = adapters->front();
  state_.bluetooth_error.reset();
  return *state_.adapter;
}

CardContext RecordingCardManager::session_context() {
  // Dereferences app_, timers_ and clock_, so only a manager built with services may open
  // sessions. The session gets the address of live_feed_, not a copy of the flag.
  return CardContext{*app_, *timers_, *clock_, timings_, live_sink_, &live_feed_, false};
}

// ---- Snapshot and handle ----

OrderedJson RecordingCardManager::snapshot() {
  // Copies manager state under mu_, then the session's shared part under its own mutex, never
  // holding both. The JSON is built after both locks are released.
  SharedSession copy;
  std::shared_ptr<SessionShared> shared;
  std::optional<std::string> bluetooth_error;
  bool ready = false, scanning = false, code_set = false;
  std::vector<DiscoveredDevice> discovered;
  std::optional<SavedDevice> saved;
  {
    std::lock_guard lock(mu_);
    if (state_.session) shared = state_.session->shared_ptr();
    bluetooth_error = state_.bluetooth_error;
    ready = state_.adapter.has_value();
    scanning = state_.scanning;
    discovered = sorted_discovered(state_.discovered);
    code_set = !state_.settings.manufacturer_code.empty();
    saved = state_.saved_device;
  }
  // Without a session, every session-derived field is null, empty or a default device, whatever
  // copy holds.
  const bool has_session = shared != nullptr;
  if (shared) {
    std::lock_guard session_lock(shared->mu);
    copy = shared->session;
  }
  OrderedJson s = OrderedJson::object();
  s["bluetoothReady"] = ready;
  s["bluetoothError"] = bluetooth_error ? OrderedJson(*bluetooth_error) : OrderedJson(nullptr);
  s["connected"] = has_session && copy.connected;
  s["scanning"] = scanning;
  OrderedJson list = OrderedJson::array();
  for (const DiscoveredDevice& d : discovered) list.push_back(to_json(d));
  s["discovered"] = std::move(list);
  s["device"] = has_session ? to_json(copy.device) : to_json(CardDeviceInfo{});
  s["battery"] = has_session && copy.battery ? to_json(*copy.battery) : OrderedJson(nullptr);
  s["memory"] = has_session && copy.memory ? to_json(*copy.memory) : OrderedJson(nullptr);
  s["recording"] = has_session && copy.recording ? to_json(*copy.recording) : OrderedJson(nullptr);
  OrderedJson files = OrderedJson::array();
  if (has_session) {
    for (const CardFile& f : copy.files) files.push_back(to_json(f));
  }
  s["files"] = std::move(files);
  s["transfer"] = has_session && copy.transfer ? to_json(*copy.transfer) : OrderedJson(nullptr);
  // Read from the atomic rather than from the settings copy.
  s["liveFeedEnabled"] = live_feed_.load();
  s["manufacturerCodeSet"] = code_set;
  if (saved) {
    s["savedDevice"] = OrderedJson{{"id", saved->id}, {"name", saved->name}};
  } else {
    s["savedDevice"] = nullptr;
  }
  return s;
}

Result<std::shared_ptr<SessionActorHandle>> RecordingCardManager::session_handle() {
  std::lock_guard lock(mu_);
  // Returns the stored handle even if its session has closed since.
  if (!state_.session) return Error(kNotConnected);
  return state_.session;
}

// ---- Scan ----

Status RecordingCardManager::scan_start() {
  load_settings();
  // Adapter or central errors return before any state changes.
  KAVRO_ASSIGN_OR_RETURN(std::string adapter, ensure_adapter());
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<BleCentral> ble, central());
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // A scan already running is left as it is. Each new start clears earlier results and bumps
    // scan_generation, so pollers from older scans see a different number and stop.
    if (state_.scanning) return Status::Ok();
    state_.scanning = true;
    state_.discovered.clear();
    state_.peripheral_ids.clear();
    generation = ++state_.scan_generation;
  }
  // A failed start rolls back scanning, but the lists stay cleared.
  if (Status started = ble->start_scan(adapter); !started.ok()) {
    std::lock_guard lock(mu_);
    state_.scanning = false;
    return Error("scan failed: " + started.message());
  }
  after(timings_.scan_poll, [this, generation] { poll_scan(generation); });
  emit(Json{{"type", "scan-state"}, {"scanning", true}});
  return Status::Ok();
}

void RecordingCardManager::poll_scan(uint64_t generation) {
  std::optional<std::string> adapter;
  std::shared_ptr<BleCentral> ble;
  {
    std::lock_guard lock(mu_);
    // Ends this poller when the scan stopped or a newer scan replaced it.
    if (!state_.scanning || state_.scan_generation != generation) return;
    adapter = state_.adapter;
    ble = state_.central;
  }
  // The next poll, whatever this one finds.
  after(timings_.scan_poll, [this, generation] { poll_scan(generation); });
  if (!adapter || !ble) return;
  Result<std::vector<std::shared_ptr<BlePeripheral>>> peripherals = ble->peripherals(*adapter);
  if (!peripherals.ok()) return;
  // Properties are read without mu_, so slow stack calls do not block snapshots or commands.
  std::vector<std::pair<DiscoveredDevice, std::string>> cards;
  for (const std::shared_ptr<BlePeripheral>& p : *peripherals) {
    Result<AdvertisedProperties> props = p->properties();
    if (!props.ok()) continue;
    if (std::optional<DiscoveredDevice> d = properties_to_device(p->id(), *props)) {
      cards.emplace_back(std::move(*d), p->id());
    }
  }
  std::vector<DiscoveredDevice> fresh;
  {
    std::lock_guard lock(mu_);
    for (auto& [device, peripheral_id] : cards) {
      // A device seen again is updated in place, so snapshots show its latest rssi. Only ids new
      // to this scan emit a "scan" event.
      const bool known = state_.discovered.contains(device.id);
      state_.discovered[device.id] = device;
      state_.peripheral_ids[device.id] = peripheral_id;
      if (!known) fresh.push_back(device);
    }
  }
  for (const DiscoveredDevice& d : fresh) {
    emit(Json{{"type", "scan"}, {"device", Json(to_json(d))}});
  }
}

void RecordingCardManager::scan_stop() {
  std::optional<std::string> adapter;
  std::shared_ptr<BleCentral> ble;
  {
    std::lock_guard lock(mu_);
    // The poller sees scanning false at its next step and stops. The stop result is ignored, and
    // the event is sent even when no scan was running.
    state_.scanning = false;
    adapter = state_.adapter;
    ble = state_.central;
  }
  if (adapter && ble) (void)ble->stop_scan(*adapter);
  emit(Json{{"type", "scan-state"}, {"scanning", false}});
}

// ---- Connect and disconnect ----

Result<OrderedJson> RecordingCardManager::connect(const DiscoveredDevice& device) {
  load_settings();
  KAVRO_ASSIGN_OR_RETURN(std::string adapter, ensure_adapter());
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<BleCentral> ble, central());
  std::string peripheral_id;
  CardSettings settings;
  std::shared_ptr<SessionActorHandle> closed;  // dropped after the lock
  {
    // Waits for a reconnect that is opening a session to the card.
    std::unique_lock lock(mu_);
    // Waits while a reconnect is opening a session, and fails only once the manager is closing.
    if (!begin_opening(lock)) return Error(kNotConnected);
    // A stored session that has closed by itself is replaced; a live one refuses the connect.
    if (state_.session && !state_.session->closed()) {
      stop_opening(lock);
      return Error(kAlreadyConnected);
    }
    // Only ids found since the last scan_start can be connected, because scan_start clears this
    // map.
    auto it = state_.peripheral_ids.find(device.id);
    if (it == state_.peripheral_ids.end()) {
      stop_opening(lock);
      return Error(kNotInScan);
    }
    closed = std::move(state_.session);
    peripheral_id = it->second;
    settings = state_.settings;
  }
  // The closed handle is destroyed here, outside mu_, since destroying it joins its task.
  closed.reset();
  // From here on, each failure calls end_opening, so a waiting connect or reopen can go ahead.
  Result<std::shared_ptr<BlePeripheral>> peripheral = ble->peripheral(adapter, peripheral_id);
  if (!peripheral.ok()) {
    end_opening();
    return Error("device lookup failed: " + peripheral.error());
  }
  Result<SessionActorHandle> handle =
      open_session(session_context(), *peripheral, device, settings.manufacturer_code);
  if (!handle.ok()) {
    end_opening();
    return handle.status();
  }
  auto held = std::make_shared<SessionActorHandle>(std::move(handle).value());
  // device.id is passed twice, and persist_device stores the card_id as cardId, which the
  // reconnect search later matches against peripheral ids.
  const SavedDevice saved{device.id, device.name, device.id};
  std::shared_ptr<SessionActorHandle> replaced;
  {
    std::lock_guard lock(mu_);
    state_.opening = false;
    // Closed meanwhile: the session goes with the rest.
    if (state_.closing) {
      replaced = std::move(held);
    } else {
      replaced = std::move(state_.session);
      state_.session = held;
      state_.saved_device = saved;
      // An explicit connect resumes reconnect watching after a user disconnect.
      state_.reconnect_suspended = false;
    }
  }
  opened_.notify_all();
  replaced.reset();
  // held is null only when the manager closed meanwhile and the new session was handed to replaced
  // and dropped.
  if (held == nullptr) return Error(kNotConnected);
  persist_device(saved);
  emit(Json{{"type", "connected"}, {"deviceId", device.id}});
  return snapshot();
}

void RecordingCardManager::disconnect() {
  std::shared_ptr<SessionActorHandle> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::move(state_.session);
    // The user's own disconnect: the watcher waits for the next connect.
    // Bringing back, a few seconds later, the card the user has just let go
    // would undo their choice, so the saved card is not searched for until
    // they connect again.
    state_.reconnect_suspended = true;
  }
  taken.reset();
  emit(Json{{"type", "connection"}, {"connected", false}, {"reason", "disconnected by user"}});
}

bool RecordingCardManager::begin_opening(std::unique_lock<std::mutex>& lock) {
  // Precondition: lock holds mu_. On true, opening is set, so only one connect or reopen opens a
  // session at a time.
  opened_.wait(lock, [&] { return !state_.opening || state_.closing; });
  if (state_.closing) return false;
  state_.opening = true;
  return true;
}

void RecordingCardManager::stop_opening(std::unique_lock<std::mutex>& lock) {
  state_.opening = false;
  // Unlocks before notifying so woken waiters can take mu_ at once. The caller's lock is released
  // on return.
  lock.unlock();
  opened_.notify_all();
}

void RecordingCardManager::end_opening() {
  std::unique_lock lock(mu_);
  stop_opening(lock);
}

// ---- Reconnect watcher ----

void RecordingCardManager::spawn_reconnect_watcher() {
  {
    std::lock_guard lock(mu_);
    // Starts the watcher chain at most once per manager, and never once closing.
    if (state_.watcher_started || state_.closing) return;
    state_.watcher_started = true;
  }
  after(timings_.reconnect_watch, [this] { watch(); });
}

void RecordingCardManager::watch() {
  // Runs until the first successful reconnection (see finish_search). A
  // search takes the watch over until it ends.
  load_settings();
  bool lost = false;
  bool live = false;
  std::optional<SavedDevice> target;
  CardSettings settings;
  std::shared_ptr<SessionActorHandle> ended;
  {
    std::lock_guard lock(mu_);
    // A closed session still in state_ counts as lost. It is removed and reported once as "device
    // disconnected".
    live = state_.session && !state_.session->closed();
    if (!live) {
      if (state_.session) {
        ended = std::move(state_.session);
        lost = true;
      }
      // A search needs auto_reconnect, a manufacturer code, a saved device, and no user disconnect
      // since the last connect.
      if (state_.settings.auto_reconnect && !state_.settings.manufacturer_code.empty() &&
          state_.saved_device && !state_.reconnect_suspended) {
        target = state_.saved_device;
        settings = state_.settings;
      }
    }
  }
  ended.reset();
  if (lost) {
    emit(Json{{"type", "connection"}, {"connected", false}, {"reason", "device disconnected"}});
  }
  // When a search starts, it owns the chain and schedules the next watch itself. Otherwise the
  // watch polls again after reconnect_watch.
  if (target && start_search(*target, settings)) return;
  after(timings_.reconnect_watch, [this] { watch(); });
}

bool RecordingCardManager::start_search(const SavedDevice& target, const CardSettings& settings) {
  Result<std::string> adapter = ensure_adapter();
  if (!adapter.ok()) return false;
  Result<std::shared_ptr<BleCentral>> ble = central();
  if (!ble.ok()) return false;
  // Gives up quietly with no adapter or central, when reconnect_passes is 0 or less, or when the
  // scan does not start; the watcher then retries later.
  if (timings_.reconnect_passes <= 0 || !(*ble)->start_scan(*adapter).ok()) return false;
  {
    std::lock_guard lock(mu_);
    // Recorded so close can stop this scan.
    state_.searching = *adapter;
  }
  Search search{target, settings, *adapter, *ble, 0};
  after(timings_.reconnect_pass,
        [this, search = std::move(search)]() mutable { search_pass(std::move(search)); });
  return true;
}

void RecordingCardManager::search_pass(Search search) {
  // Passes count from 1. For example, reconnect_passes 3 gives three lookups reconnect_pass apart,
  // then a finish with nothing found.
  ++search.pass;
  Result<std::vector<std::shared_ptr<BlePeripheral>>> peripherals =
      search.ble->peripherals(search.adapter);
  if (peripherals.ok()) {
    for (const std::shared_ptr<BlePeripheral>& p : *peripherals) {
      // The saved card's own address (by name only for a record without one),
      // and only when it advertises as a card: the code goes to no one else.
      if (search.target.card_id && p->id() != *search.target.card_id) continue;
      Result<AdvertisedProperties> props = p->properties();
      // The name must equal the saved name, so a peripheral advertising no name never matches.
      if (!props.ok() || props->local_name != search.target.name) continue;
      if (props->manufacturer_data.empty()) continue;
      std::optional<DiscoveredDevice> device = properties_to_device(p->id(), *props);
      if (!device) continue;
      // The first match in the list wins and ends the search.
      return finish_search(search, p, std::move(device));
    }
  }
  if (search.pass < timings_.reconnect_passes) {
    return after(timings_.reconnect_pass,
                 [this, search = std::move(search)]() mutable { search_pass(std::move(search)); });
  }
  finish_search(search, nullptr, std::nullopt);
}

void RecordingCardManager::finish_search(const Search& search, std::shared_ptr<BlePeripheral> found,
                                         std::optional<DiscoveredDevice> device) {
  {
    std::lock_guard lock(mu_);
    // Cleared, and the scan stopped, before any reopen, so close no longer stops a scan that has
    // ended.
    state_.searching.reset();
  }
  (void)search.ble->stop_scan(search.adapter);
  if (found) {
    device->name = search.target.name;
    // The watcher's work is done once the card is back: it ends here.
    if (reopen(search, std::move(found), *device)) return;
  }
  // The next watch, once this search has ended without a reconnection.
  after(timings_.reconnect_watch, [this] { watch(); });
}

bool RecordingCardManager::reopen(const Search& search, std::shared_ptr<BlePeripheral> found,
                                  const DiscoveredDevice& device) {
  {
    std::unique_lock lock(mu_);
    // Same open protocol as connect: wait for any other open, check, open without mu_, then
    // install under mu_. Unlike connect, it does not save the device again or emit a "connected"
    // event.
    if (!begin_opening(lock)) return false;
    // The user connected (or disconnected) while the card was searched for.
    if ((state_.session && !state_.session->closed()) || state_.reconnect_suspended) {
      stop_opening(lock);
      return false;
    }
  }
  Result<SessionActorHandle> handle =
      open_session(session_context(), std::move(found), device, search.settings.manufacturer_code);
  if (!handle.ok()) {
    end_opening();
    return false;
  }
  auto held = std::make_shared<SessionActorHandle>(std::move(handle).value());
  std::shared_ptr<SessionActorHandle> replaced;
  bool kept = false;
  {
    std::lock_guard lock(mu_);
    state_.opening = false;
    // The user disconnected while the card was searched for, or the manager
    // closed: keep it that way.
    if (state_.reconnect_suspended || state_.closing) {
      replaced = std::move(held);
    } else {
      replaced = std::move(state_.session);
      state_.session = std::move(held);
      kept = true;
    }
  }
  opened_.notify_all();
  // True only when the session was installed, which ends the watcher chain for good.
  return kept;
}

}  // namespace kavro::card
