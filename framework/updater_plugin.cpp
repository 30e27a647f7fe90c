// framework/updater_plugin.cpp
#include "framework/updater_plugin.h"

namespace kavro::framework {
namespace {

// Commands that start with this prefix are claimed by handle(). The rest of the command name,
// after the prefix, selects the operation.
constexpr std::string_view kUpdaterPrefix = "plugin:updater|";
// Throttles progress events. If callbacks arrive every 65,536 bytes for a 1,000,000-byte package,
// Progress fires at 262,144, 524,288 and 786,432, and at 1,000,000 because that equals the total.
constexpr uint64_t kProgressStep = 256 * 1024;  // bytes between two progress events

// Accepts only a JSON object payload whose "rid" is a non-negative integer. A missing key, a wrong
// type, a negative number or a non-JSON payload all give the same InvalidArgument naming the
// command.
Result<uint64_t> rid_arg(const Invocation& inv) {
  const Json* args = std::get_if<Json>(&inv.payload);
  if (args != nullptr && args->is_object()) {
    auto it = args->find("rid");
    // The signed range test comes before the unsigned read, so -1 is refused instead of turning
    // into a huge id.
    if (it != args->end() && it->is_number_integer() && it->get<int64_t>() >= 0) {
      return it->get<uint64_t>();
    }
  }
  return InvalidArgument("invalid args `rid` for command `" + inv.command +
                         "`: expected a resource id");
}

Status unknown_rid(uint64_t rid) {
  return NotFound("resource id " + std::to_string(rid) + " is invalid");
}

}  // namespace

// Builds the Updater on first use, so make_settings_ runs only when a pool task first needs it.
// Concurrent callers block in call_once until updater_ is set.
const Updater& UpdaterPlugin::updater() {
  std::call_once(settings_once_,
                 [this] { updater_ = std::make_unique<Updater>(make_settings_()); });
  return *updater_;
}

// Returns false for commands this plugin does not own. For its own commands it returns true,
// having replied at once with an argument error or handed the reply to the blocking pool.
bool UpdaterPlugin::handle(AppCore& app, Invocation& inv) {
  std::string op;
  if (inv.command == "plugin:resources|close") {
    op = "close";
  } else if (inv.command.rfind(kUpdaterPrefix, 0) == 0) {
    op = inv.command.substr(kUpdaterPrefix.size());
    // Any other name under the updater prefix is left unclaimed rather than answered with an
    // error.
    if (op != "check" && op != "download" && op != "install" && op != "download_and_install") {
      return false;
    }
  } else {
    return false;
  }
  std::optional<uint64_t> rid;
  // Only "check" runs without a resource id; every other operation needs a valid rid before
  // anything is queued.
  if (op != "check") {
    Result<uint64_t> given = rid_arg(inv);
    if (!given.ok()) {
      inv.reply(given.status());
      return true;
    }
    rid = *given;
  }
  // The pool task keeps a shared_ptr to the plugin, so the plugin outlives this call. The window
  // name and reply are captured by value because inv is not kept.
  auto self = shared_from_this();
  App* target = &app;
  app.blocking_pool().post([self, target, op, rid, window = inv.window, reply = inv.reply] {
    if (op == "check") return reply(self->check());
    if (op == "close") return reply(self->close(*rid));
    if (op == "install") return reply(self->install(*rid));
    // For download_and_install, install runs only after a successful download. A failed download's
    // error is the reply.
    Result<OrderedJson> got = self->download(*target, window, *rid);
    if (!got.ok() || op == "download") return reply(got);
    reply(self->install(*rid));
  });
  return true;
}

// Replies null when nothing newer is found. Otherwise the update is stored under a fresh id, the
// first being 1, which later download, install and close calls name.
Result<OrderedJson> UpdaterPlugin::check() {
  KAVRO_ASSIGN_OR_RETURN(std::optional<UpdateInfo> found, updater().check());
  if (!found) return OrderedJson(nullptr);
  uint64_t rid = 0;
  {
    std::lock_guard lock(mu_);
    rid = next_rid_++;
    updates_[rid] = Entry{*found, std::nullopt};
  }
  OrderedJson answer = OrderedJson::object();
  answer["rid"] = rid;
  answer["currentVersion"] = found->current_version;
  answer["version"] = found->version;
  answer["date"] = found->date ? OrderedJson(*found->date) : OrderedJson(nullptr);
  answer["body"] = found->notes ? OrderedJson(*found->notes) : OrderedJson(nullptr);
  answer["rawJson"] = found->raw_json;
  return answer;
}

Result<OrderedJson> UpdaterPlugin::download(App& app, const std::string& window, uint64_t rid) {
  UpdateInfo info;
  {
    std::lock_guard lock(mu_);
    auto it = updates_.find(rid);
    if (it == updates_.end()) return unknown_rid(rid);
    // A rid that already holds a download answers at once without fetching again.
    if (it->second.downloaded) return OrderedJson(nullptr);
    info = it->second.info;
  }
  // Events go only to the calling window. They are dropped if that window no longer exists.
  const auto emit = [&](const char* event, OrderedJson data) {
    OrderedJson payload = OrderedJson::object();
    payload["rid"] = rid;
    payload["event"] = event;
    if (!data.is_null()) payload["data"] = std::move(data);
    if (Window* w = app.window(window)) w->emit(kUpdaterProgressEvent, payload);
  };
  bool started = false;
  uint64_t reported = 0;
  // Sends Started at most once. It carries the total from the first progress callback, or a null
  // contentLength if it is only called after the download finished.
  const auto start = [&](std::optional<uint64_t> total) {
    if (started) return;
    started = true;
    emit("Started", {{"contentLength", total ? OrderedJson(*total) : OrderedJson(nullptr)}});
  };
  UpdateProgress progress = [&](uint64_t received, std::optional<uint64_t> total) {
    start(total);
    if (received - reported >= kProgressStep || (total && received == *total)) {
      emit("Progress", {{"chunkLength", received - reported}});
      reported = received;
    }
  };
  KAVRO_ASSIGN_OR_RETURN(DownloadedUpdate got, updater().download(info, progress));
  start(std::nullopt);
  std::error_code ec;
  // Tops up the Progress sum to the file's size on disk, so the chunkLength values add up to it
  // even when the last callback fell between steps. If the size cannot be read, this event is
  // skipped.
  const uint64_t size = std::filesystem::file_size(got.package, ec);
  if (!ec && size > reported) emit("Progress", {{"chunkLength", size - reported}});
  emit("Finished", nullptr);
  // Looks the rid up again under the lock, because close or another download may have run while
  // the lock was not held.
  std::lock_guard lock(mu_);
  auto it = updates_.find(rid);
  if (it == updates_.end()) {  // closed meanwhile
    Updater::discard(got);
    return unknown_rid(rid);
  }
  // If a concurrent download for the same rid stored its package first, that package is discarded
  // and this one kept.
  if (it->second.downloaded) Updater::discard(*it->second.downloaded);
  it->second.downloaded = std::move(got);
  return OrderedJson(nullptr);
}

Result<OrderedJson> UpdaterPlugin::install(uint64_t rid) {
  DownloadedUpdate got;
  {
    std::lock_guard lock(mu_);
    auto it = updates_.find(rid);
    if (it == updates_.end()) return unknown_rid(rid);
    if (!it->second.downloaded) return FailedPrecondition("the update is not downloaded");
    // installing_ allows one install at a time across all rids. A second caller gets
    // FailedPrecondition instead of waiting.
    if (installing_) return FailedPrecondition("an update is being installed already");
    installing_ = true;
    // Moves the package out of the table while the lock is held, so close cannot discard it and no
    // second install can take it during the install.
    got = std::move(*it->second.downloaded);
    it->second.downloaded.reset();
  }
  Status installed = updater().install(got);
  std::lock_guard lock(mu_);
  installing_ = false;
  if (!installed.ok()) return installed;
  return OrderedJson(nullptr);
}

// Removes the rid under the lock but discards its downloaded files after unlocking. An unknown or
// already closed rid gives NotFound.
Result<OrderedJson> UpdaterPlugin::close(uint64_t rid) {
  std::optional<DownloadedUpdate> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = updates_.find(rid);
    if (it == updates_.end()) return unknown_rid(rid);
    dropped = std::move(it->second.downloaded);
    updates_.erase(it);
  }
  if (dropped) Updater::discard(*dropped);
  return OrderedJson(nullptr);
}

}  // namespace kavro::framework
