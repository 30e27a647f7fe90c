// card/recording_card_manager.cpp
// The manager's state, settings, adapter, scan, connect and disconnect, the
// snapshot, and the two background threads (scan poller, reconnect watcher).
#include "card/recording_card_manager.h"

#include <algorithm>

#include "base/json_record.h"
#include "framework/app.h"
#include "store/record_store.h"

namespace kavro::card {
namespace {

constexpr char kAdaptersFailed[] = "没有可用蓝牙适配器 / no bluetooth adapters: ";
constexpr char kNoAdapter[] = "没有可用的蓝牙适配器 / No Bluetooth adapter available";
constexpr char kAlreadyConnected[] = "已连接设备，请先断开 / already connected";
constexpr char kNotInScan[] = "设备不在扫描结果中，请重新扫描 / device not in scan results";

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
  std::stable_sort(out.begin(), out.end(),
                   [](const DiscoveredDevice& a, const DiscoveredDevice& b) {
                     return a.rssi.value_or(-32768) > b.rssi.value_or(-32768);
                   });
  return out;
}

RecordingCardManager::RecordingCardManager() = default;

RecordingCardManager::RecordingCardManager(CardManagerServices services)
    : app_(&services.app),
      timers_(&services.timers),
      clock_(&services.clock),
      timings_(services.timings),
      live_sink_(std::move(services.live_sink)),
      open_central_(std::move(services.open_central)) {}

RecordingCardManager::~RecordingCardManager() { shutdown(); }

void RecordingCardManager::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(thread_mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
  std::shared_ptr<SessionActorHandle> session;
  {
    std::lock_guard lock(mu_);
    session = std::move(state_.session);
    state_.scanning = false;
  }
}

bool RecordingCardManager::sleep_for(std::chrono::milliseconds delay) {
  std::unique_lock lock(thread_mu_);
  wake_.wait_for(lock, delay, [&] { return stopping_; });
  return !stopping_;
}

void RecordingCardManager::emit(const Json& payload) {
  if (app_ != nullptr) app_->emit(kCardEvent, OrderedJson(payload));
}

// ---- Settings ----

void RecordingCardManager::load_settings() {
  std::lock_guard lock(mu_);
  if (state_.settings_loaded) return;
  state_.settings_loaded = true;
  if (app_ != nullptr) {
    Result<std::optional<Json>> settings =
        store::get_store_value(app_->paths(), kCardStore, "settings");
    if (settings.ok() && settings->has_value()) {
      if (Result<CardSettings> s = decode_card_settings(**settings); s.ok()) state_.settings = *s;
    }
    Result<std::optional<Json>> device =
        store::get_store_value(app_->paths(), kCardStore, "device");
    if (device.ok() && device->has_value()) {
      if (Result<SavedDevice> d = decode_saved_device(**device); d.ok()) state_.saved_device = *d;
    }
  }
  live_feed_.store(state_.settings.live_feed);
}

void RecordingCardManager::persist_settings(const CardSettings& s) {
  if (app_ == nullptr) return;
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
  load_settings();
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
  emit(Json{{"type", "settings"}, {"manufacturerCodeSet", !trimmed.empty()}});
}

// ---- Adapter ----

Result<std::shared_ptr<BleCentral>> RecordingCardManager::central() {
  {
    std::lock_guard lock(mu_);
    if (state_.central) return state_.central;
  }
  if (!open_central_) return Error(kAdaptersFailed + std::string("Bluetooth is not available"));
  Result<std::shared_ptr<BleCentral>> opened = open_central_();
  if (!opened.ok()) return Error(kAdaptersFailed + opened.error());
  std::lock_guard lock(mu_);
  if (!state_.central) state_.central = *opened;
  return state_.central;
}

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
  return CardContext{*app_, *timers_, *clock_, timings_, live_sink_, &live_feed_, false};
}

// ---- Snapshot and handle ----

OrderedJson RecordingCardManager::snapshot() {
  SharedSession copy;
  bool has_session = false;
  std::optional<std::string> bluetooth_error;
  bool ready = false, scanning = false, code_set = false;
  std::vector<DiscoveredDevice> discovered;
  std::optional<SavedDevice> saved;
  {
    std::lock_guard lock(mu_);
    if (state_.session) {
      has_session = true;
      std::lock_guard session_lock(state_.session->shared().mu);
      copy = state_.session->shared().session;
    }
    bluetooth_error = state_.bluetooth_error;
    ready = state_.adapter.has_value();
    scanning = state_.scanning;
    discovered = sorted_discovered(state_.discovered);
    code_set = !state_.settings.manufacturer_code.empty();
    saved = state_.saved_device;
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
  if (!state_.session) return Error(kNotConnected);
  return state_.session;
}

// ---- Scan ----

Status RecordingCardManager::scan_start() {
  load_settings();
  KAVRO_ASSIGN_OR_RETURN(std::string adapter, ensure_adapter());
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<BleCentral> ble, central());
  {
    std::lock_guard lock(mu_);
    if (state_.scanning) return Status::Ok();
    state_.scanning = true;
    state_.discovered.clear();
    state_.peripheral_ids.clear();
  }
  if (Status started = ble->start_scan(adapter); !started.ok()) {
    std::lock_guard lock(mu_);
    state_.scanning = false;
    return Error("scan failed: " + started.message());
  }
  {
    std::lock_guard lock(thread_mu_);
    if (!stopping_) threads_.emplace_back([this] { poll_scan(); });
  }
  emit(Json{{"type", "scan-state"}, {"scanning", true}});
  return Status::Ok();
}

void RecordingCardManager::poll_scan() {
  while (sleep_for(timings_.scan_poll)) {
    std::optional<std::string> adapter;
    std::shared_ptr<BleCentral> ble;
    {
      std::lock_guard lock(mu_);
      if (!state_.scanning) return;
      adapter = state_.adapter;
      ble = state_.central;
    }
    if (!adapter || !ble) continue;
    Result<std::vector<std::shared_ptr<BlePeripheral>>> peripherals = ble->peripherals(*adapter);
    if (!peripherals.ok()) continue;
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
}

void RecordingCardManager::scan_stop() {
  std::optional<std::string> adapter;
  std::shared_ptr<BleCentral> ble;
  {
    std::lock_guard lock(mu_);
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
  std::lock_guard opening(open_mu_);
  std::string peripheral_id;
  std::shared_ptr<SessionActorHandle> closed;  // dropped after the lock
  {
    std::lock_guard lock(mu_);
    if (state_.session && !state_.session->closed()) return Error(kAlreadyConnected);
    closed = std::move(state_.session);
    auto it = state_.peripheral_ids.find(device.id);
    if (it == state_.peripheral_ids.end()) return Error(kNotInScan);
    peripheral_id = it->second;
  }
  closed.reset();
  Result<std::shared_ptr<BlePeripheral>> peripheral = ble->peripheral(adapter, peripheral_id);
  if (!peripheral.ok()) return Error("device lookup failed: " + peripheral.error());
  CardSettings settings;
  {
    std::lock_guard lock(mu_);
    settings = state_.settings;
  }
  KAVRO_ASSIGN_OR_RETURN(
      SessionActorHandle handle,
      open_session(session_context(), *peripheral, device, settings.manufacturer_code));
  auto held = std::make_shared<SessionActorHandle>(std::move(handle));
  const SavedDevice saved{device.id, device.name, device.id};
  std::shared_ptr<SessionActorHandle> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::move(state_.session);
    state_.session = held;
    state_.saved_device = saved;
    state_.reconnect_suspended = false;
  }
  replaced.reset();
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
    state_.reconnect_suspended = true;
  }
  taken.reset();
  emit(Json{{"type", "connection"}, {"connected", false}, {"reason", "disconnected by user"}});
}

// ---- Reconnect watcher ----

void RecordingCardManager::spawn_reconnect_watcher() {
  std::lock_guard lock(thread_mu_);
  if (watcher_started_ || stopping_) return;
  watcher_started_ = true;
  threads_.emplace_back([this] { watch(); });
}

void RecordingCardManager::watch() {
  // Runs for the life of the process: a card lost again is reported and
  // repaired again.
  while (sleep_for(timings_.reconnect_watch)) {
    load_settings();
    bool lost = false;
    std::optional<SavedDevice> target;
    CardSettings settings;
    std::shared_ptr<SessionActorHandle> ended;
    {
      std::lock_guard lock(mu_);
      if (state_.session && !state_.session->closed()) continue;
      if (state_.session) {
        ended = std::move(state_.session);
        lost = true;
      }
      if (state_.settings.auto_reconnect && !state_.settings.manufacturer_code.empty() &&
          state_.saved_device && !state_.reconnect_suspended) {
        target = state_.saved_device;
        settings = state_.settings;
      }
    }
    ended.reset();
    if (lost) {
      emit(Json{{"type", "connection"}, {"connected", false}, {"reason", "device disconnected"}});
    }
    if (target) (void)reconnect_once(*target, settings);
  }
}

Status RecordingCardManager::reconnect_once(const SavedDevice& target,
                                            const CardSettings& settings) {
  KAVRO_ASSIGN_OR_RETURN(std::string adapter, ensure_adapter());
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<BleCentral> ble, central());
  if (Status started = ble->start_scan(adapter); !started.ok()) {
    return Error("scan failed: " + started.message());
  }
  std::shared_ptr<BlePeripheral> found;
  std::optional<DiscoveredDevice> device;
  for (int pass = 0; pass < timings_.reconnect_passes && !found; ++pass) {
    if (!sleep_for(timings_.reconnect_pass)) break;
    Result<std::vector<std::shared_ptr<BlePeripheral>>> peripherals = ble->peripherals(adapter);
    if (!peripherals.ok()) continue;
    for (const std::shared_ptr<BlePeripheral>& p : *peripherals) {
      // The saved card's own address (by name only for a record without one),
      // and only when it advertises as a card: the code goes to no one else.
      if (target.card_id && p->id() != *target.card_id) continue;
      Result<AdvertisedProperties> props = p->properties();
      if (!props.ok() || props->local_name != target.name) continue;
      if (props->manufacturer_data.empty()) continue;
      device = properties_to_device(p->id(), *props);
      if (!device) continue;
      found = p;
      break;
    }
  }
  (void)ble->stop_scan(adapter);
  if (!found) return Error("device not in range");
  device->name = target.name;
  std::lock_guard opening(open_mu_);
  {
    // The user connected (or disconnected) while the card was searched for.
    std::lock_guard lock(mu_);
    if ((state_.session && !state_.session->closed()) || state_.reconnect_suspended) {
      return Status::Ok();
    }
  }
  KAVRO_ASSIGN_OR_RETURN(SessionActorHandle handle, open_session(session_context(), found, *device,
                                                                 settings.manufacturer_code));
  auto held = std::make_shared<SessionActorHandle>(std::move(handle));
  std::shared_ptr<SessionActorHandle> replaced;
  {
    std::lock_guard lock(mu_);
    // The user disconnected while the card was searched for: keep it that way.
    if (state_.reconnect_suspended) {
      replaced = std::move(held);
    } else {
      replaced = std::move(state_.session);
      state_.session = std::move(held);
    }
  }
  return Status::Ok();
}

}  // namespace kavro::card
