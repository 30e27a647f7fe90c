// store/secrets_libsecret.cpp
// The only file that talks to libsecret, through its table of functions
// opened on the first connection; every GLib handle is held in RAII.
#include "store/secrets_libsecret.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/dbus_private_connection.h"
#include "base/thread_cancel.h"
#include "store/libsecret_library.h"

namespace kavro::secrets {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct ValueUnref {
  const LibsecretLibrary* lib;
  void operator()(SecretValue* v) const { lib->secret_value_unref(v); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

// Items are matched by their attributes alone, whatever schema name wrote them.
const SecretSchema kSchema = {
    "com.kavro.tolvimark",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// An out-parameter for one call, owned afterwards.
class ErrorSlot {
 public:
  GError** out() { return &raw_; }
  ErrorPtr take() { return ErrorPtr(std::exchange(raw_, nullptr)); }
  ~ErrorSlot() {
    if (raw_ != nullptr) g_error_free(raw_);
  }

 private:
  GError* raw_ = nullptr;
};

// True for failures that mean the service cannot be reached or used at all.
bool is_unreachable(const LibsecretLibrary& lib, const GError* e) {
  if (e->domain == G_IO_ERROR) return true;  // no bus, connection closed
  if (e->domain == lib.secret_error_get_quark()) return e->code == SECRET_ERROR_IS_LOCKED;
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_FILE_NOT_FOUND:
    case G_DBUS_ERROR_ACCESS_DENIED:
    case G_DBUS_ERROR_AUTH_FAILED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

// What a failed call tells of the service it was sent to. The proxy that
// libsecret made stays bound to the unique name of the owner it first met,
// so once that owner left the bus (the keyring daemon ended, a password
// manager that served the Secret Service was closed) every call through it
// failed at once for the rest of the run ("The name :1.1 was not provided by
// any .service files"), even after the service was back.
enum class Lost {
  kNo,              // the owner answered, or the failure says nothing of it
  kUndelivered,     // nobody owned the name: the call reached no service
  kMaybeDelivered,  // the owner left while the call was under way
};

Lost lost_by(const GError* e) {
  if (e == nullptr) return Lost::kNo;
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        return Lost::kUndelivered;
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_DISCONNECTED:
        return Lost::kMaybeDelivered;
      default:
        return Lost::kNo;
    }
  }
  if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CLOSED) return Lost::kMaybeDelivered;
  return Lost::kNo;
}

std::string limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// A call that D-Bus itself gave up on: the service took it and did not
// answer. Said plainly instead of GLib's "Timeout was reached".
bool is_dbus_time_out(const GError* e) {
  return e != nullptr && e->domain == G_IO_ERROR && e->code == G_IO_ERROR_TIMED_OUT;
}

Status service_silent() {
  return storage_unavailable("the Secret Service did not answer within " +
                             limit_text(kServiceAnswerLimit));
}

// The session bus, not the service, left a call unanswered: the call never
// reached the service, or its answer never came back.
Status bus_silent_for(std::chrono::milliseconds limit) {
  return storage_unavailable("the session bus did not answer within " + limit_text(limit));
}

// The failure of a call cut short by the program's end, naming what it
// waited on.
Status ending_before(bool bus_silent) {
  return Cancelled(std::string("the program is ending: ") +
                   (bus_silent ? "the session bus" : "the keyring") + " had not answered");
}

Status from_gerror(const LibsecretLibrary& lib, ErrorPtr e) {
  if (!e) return storage_failure("unknown error");
  if (is_dbus_time_out(e.get())) return service_silent();
  if (g_dbus_error_is_remote_error(e.get())) g_dbus_error_strip_remote_error(e.get());
  std::string message = e->message != nullptr ? e->message : "unknown error";
  return is_unreachable(lib, e.get()) ? storage_unavailable(message) : storage_failure(message);
}

TablePtr attributes_for(const LibsecretLibrary& lib, const std::string& account) {
  return TablePtr(lib.secret_attributes_build(&kSchema, "service", kSecretService, "account",
                                              account.c_str(), nullptr));
}

// How often a call looks whether its thread's runner is stopping.
constexpr guint kEndingLookMs = 20;
// How long a cancelled call is given to end before its wait is given up.
constexpr std::chrono::milliseconds kCancelGrace{1000};
// How long the bus daemon is given to answer a call's question to it before
// it counts as not answering (it answers within moments when it works).
constexpr gint64 kBusAnswerGraceUs = 1000 * 1000;

// One backend call: it runs libsecret's asynchronous calls to their end on a
// main context of this thread's own, and cancels them (libsecret then
// dismisses an open prompt) once `limit` has passed since the call began, or
// once the runner of the calling thread stops (base/thread_cancel.h): a
// Secret Service that takes the call and never answers (a stopped keyring
// daemon) held the program's quit, which joins the blocking pool, for D-Bus's
// 25 s.
// Given the bus connection the call goes through, it asks the bus daemon a
// question of its own (GetId) alongside, so that a call that got no answer
// names what did not answer: a stopped session bus and a stopped keyring
// daemon fail a call alike (D-Bus's time-out, or the limit), and both were
// said as the Secret Service's, or the keyring's, silence.
class BoundedCall {
 public:
  BoundedCall(const LibsecretLibrary& lib, std::chrono::milliseconds limit,
              GDBusConnection* bus = nullptr)
      : lib_(lib),
        limit_(limit),
        context_(g_main_context_new()),
        cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    if (bus != nullptr) ask_bus(bus);
    timer_ = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(timer_, &BoundedCall::on_limit, this, nullptr);
    g_source_attach(timer_, context_);
    ending_look_ = g_timeout_source_new(kEndingLookMs);
    g_source_set_callback(ending_look_, &BoundedCall::on_ending_look, this, nullptr);
    g_source_attach(ending_look_, context_);
  }
  ~BoundedCall() {
    if (question_ != nullptr) {
      // A question still open is cancelled; GIO tells its callback so on
      // this context, which runs it here when it can.
      if (!question_->done) g_cancellable_cancel(question_->cancellable);
      while (!question_->done && g_main_context_iteration(context_, FALSE)) {
      }
      if (question_->done) {
        delete question_;
      } else {
        question_->abandoned = true;  // on_bus_answer frees it, if it ever comes
      }
    }
    if (grace_ != nullptr) {
      g_source_destroy(grace_);
      g_source_unref(grace_);
    }
    g_source_destroy(ending_look_);
    g_source_unref(ending_look_);
    g_source_destroy(timer_);
    g_source_unref(timer_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_object_unref(cancellable_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  // Starts one call with `start(cancellable, callback, data)` and waits for
  // its result; none when the call was cancelled (the limit, the program's
  // end) and did not end within kCancelGrace after. A call waiting behind
  // GLib's shared session connection while another user's first handshake
  // with a silent bus hangs does not see its cancellation (the wait is on a
  // lock in a worker thread); it is left to end, or not, on its own, its
  // result dropped then.
  template <typename Start>
  std::unique_ptr<GAsyncResult, ObjectUnref> run(Start start) {
    auto* slot = new ResultSlot;
    start(cancellable_, &BoundedCall::on_ready, slot);
    while (slot->result == nullptr && !abandon_) g_main_context_iteration(context_, TRUE);
    if (slot->result == nullptr) {
      slot->abandoned = true;  // on_ready frees it, if it ever comes
      return nullptr;
    }
    std::unique_ptr<GAsyncResult, ObjectUnref> result(slot->result);
    delete slot;
    return result;
  }

  bool timed_out() const { return timed_out_; }
  bool ending_requested() const { return ending_; }
  // Whether the bus had not answered this call's own question to it (false
  // when none was asked). Its answer comes within moments on a bus that
  // works, whatever the service does.
  bool bus_silent() const {
    if (question_ == nullptr) return false;
    settle_question();
    return !question_->answered;
  }
  // Whether a failure of this call said the service's owner had gone.
  Lost lost() const { return lost_; }
  // What the call came to is not known: the service may still act on it.
  Status ending() const { return ending_before(bus_silent()); }

  // The failure of a call that ended with `e`: the time limit when it
  // passed, the program's end when it came first.
  Status failure(ErrorPtr e) const {
    note(e.get());
    if (ending_) return ending();
    if (timed_out_) return no_answer();
    return answered_failure(std::move(e));
  }
  // The failure of the prompt that creates or unlocks the keyring.
  Status prompt_failure(ErrorPtr e) const {
    note(e.get());
    if (ending_) return ending();
    if (timed_out_) return no_answer();
    if (e && is_unreachable(lib_, e.get())) return answered_failure(std::move(e));
    return keyring_did_not_unlock("the keyring prompt was dismissed");
  }

 private:
  // The question to the bus daemon; freed by the call's end once its answer
  // came, else by its answer's callback.
  struct BusQuestion {
    GCancellable* const cancellable = g_cancellable_new();
    const gint64 asked_at_us = g_get_monotonic_time();
    bool done = false;       // its callback ran
    bool answered = false;   // the bus answered (an error it sent counts)
    bool abandoned = false;  // the call ended first
    ~BusQuestion() { g_object_unref(cancellable); }
  };
  void ask_bus(GDBusConnection* bus) {
    question_ = new BusQuestion;
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, question_->cancellable,
                           &BoundedCall::on_bus_answer, question_);
  }
  static void on_bus_answer(GObject* source, GAsyncResult* result, gpointer data) {
    auto* question = static_cast<BusQuestion*>(data);
    ErrorSlot error;
    if (GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out())) {
      g_variant_unref(reply);
    }
    const ErrorPtr e = error.take();
    question->answered = !e || !(e->domain == G_IO_ERROR && (e->code == G_IO_ERROR_TIMED_OUT ||
                                                             e->code == G_IO_ERROR_CANCELLED));
    question->done = true;
    if (question->abandoned) delete question;
  }
  // Gives the bus kBusAnswerGraceUs from the question to answer it: an answer
  // already on its way is taken, and a call that ends (the program's end)
  // soon after it began waits for the rest of that grace, no longer. A
  // question older than that is not waited for: the bus has not answered.
  void settle_question() const {
    while (!question_->done && g_main_context_iteration(context_, FALSE)) {
    }
    const gint64 left_us = question_->asked_at_us + kBusAnswerGraceUs - g_get_monotonic_time();
    if (question_->done || left_us <= 0) return;
    bool over = false;
    GSource* grace = g_timeout_source_new(static_cast<guint>(left_us / 1000 + 1));
    g_source_set_callback(
        grace,
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &over, nullptr);
    g_source_attach(grace, context_);
    while (!question_->done && !over) g_main_context_iteration(context_, TRUE);
    g_source_destroy(grace);
    g_source_unref(grace);
  }
  // The call's limit passed.
  Status no_answer() const {
    if (bus_silent()) return bus_silent_for(limit_);
    return keyring_did_not_unlock("no answer from the keyring within " + limit_text(limit_));
  }
  // A failure the call came back with; D-Bus's own time-out names what did
  // not answer.
  Status answered_failure(ErrorPtr e) const {
    if (is_dbus_time_out(e.get())) {
      return bus_silent() ? bus_silent_for(kServiceAnswerLimit) : service_silent();
    }
    return from_gerror(lib_, std::move(e));
  }

  struct ResultSlot {
    GAsyncResult* result = nullptr;
    bool abandoned = false;
  };
  static void on_ready(GObject*, GAsyncResult* result, gpointer data) {
    auto* slot = static_cast<ResultSlot*>(data);
    if (slot->abandoned) {
      delete slot;
      return;
    }
    slot->result = G_ASYNC_RESULT(g_object_ref(result));
  }
  static gboolean on_limit(gpointer data) {
    auto* self = static_cast<BoundedCall*>(data);
    self->timed_out_ = true;
    self->cancel();
    return G_SOURCE_REMOVE;
  }
  static gboolean on_ending_look(gpointer data) {
    if (!thread_cancel_requested()) return G_SOURCE_CONTINUE;
    auto* self = static_cast<BoundedCall*>(data);
    self->ending_ = true;
    self->cancel();
    return G_SOURCE_REMOVE;
  }
  static gboolean on_grace_over(gpointer data) {
    static_cast<BoundedCall*>(data)->abandon_ = true;
    return G_SOURCE_REMOVE;
  }
  // Cancels the call under way, and gives it kCancelGrace to end.
  void cancel() {
    g_cancellable_cancel(cancellable_);
    if (grace_ != nullptr) return;
    grace_ = g_timeout_source_new(static_cast<guint>(kCancelGrace.count()));
    g_source_set_callback(grace_, &BoundedCall::on_grace_over, this, nullptr);
    g_source_attach(grace_, context_);
  }
  void note(const GError* e) const {
    const Lost lost = lost_by(e);
    if (lost != Lost::kNo) lost_ = lost;
  }
  const LibsecretLibrary& lib_;
  const std::chrono::milliseconds limit_;
  GMainContext* const context_;
  GCancellable* const cancellable_;
  GSource* timer_ = nullptr;
  GSource* ending_look_ = nullptr;
  GSource* grace_ = nullptr;
  bool timed_out_ = false;           // this thread only
  bool ending_ = false;              // this thread only
  bool abandon_ = false;             // this thread only
  mutable Lost lost_ = Lost::kNo;    // this thread only
  BusQuestion* question_ = nullptr;  // none when no bus was given
};

// The failure of a change (a store, a removal) that ended with `e`. One the
// service took and did not answer for may still have been made (the item is
// whole either way: the old secret or the new one): said so rather than
// taken for "not changed".
Status change_failure(const BoundedCall& call, ErrorPtr e) {
  if (!call.ending_requested() && !call.timed_out() && is_dbus_time_out(e.get())) {
    const std::string limit = limit_text(kServiceAnswerLimit);
    if (call.bus_silent()) {
      return storage_unavailable("the session bus did not answer within " + limit +
                                 "; whether the Secret Service made the change is not known");
    }
    return storage_unavailable("the Secret Service did not answer within " + limit +
                               "; whether it made the change is not known");
  }
  return call.failure(std::move(e));
}

// Makes sure the default collection exists and is unlocked, through the
// service's prompt when it must create or unlock it.
Status ensure_default_collection(const LibsecretLibrary& lib, SecretService* service,
                                 BoundedCall& call) {
  auto found = call.run([&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
    lib.secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c,
                                    done, data);
  });
  if (!found) return call.failure(nullptr);
  ErrorSlot error;
  std::unique_ptr<SecretCollection, ObjectUnref> collection(
      lib.secret_collection_for_alias_finish(found.get(), error.out()));
  if (ErrorPtr e = error.take()) return call.failure(std::move(e));
  if (!collection) {
    // No keyring yet: the service asks the user for the new keyring's password.
    auto created = call.run([&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
      lib.secret_collection_create(service, "Default keyring", SECRET_COLLECTION_DEFAULT,
                                   SECRET_COLLECTION_CREATE_NONE, c, done, data);
    });
    if (!created) return call.prompt_failure(nullptr);
    collection.reset(lib.secret_collection_create_finish(created.get(), error.out()));
    if (!collection) return call.prompt_failure(error.take());
    return Status::Ok();
  }
  if (!lib.secret_collection_get_locked(collection.get())) return Status::Ok();
  GList objects = {collection.get(), nullptr, nullptr};
  auto unlocked = call.run([&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
    lib.secret_service_unlock(service, &objects, c, done, data);
  });
  if (!unlocked) return call.prompt_failure(nullptr);
  const gint count =
      lib.secret_service_unlock_finish(service, unlocked.get(), nullptr, error.out());
  if (count < 1) return call.prompt_failure(error.take());
  return Status::Ok();
}

constexpr char kServiceName[] = "org.freedesktop.secrets";

std::string message_of(ErrorPtr e) {
  return e && e->message != nullptr ? e->message : "unknown error";
}

// Whether the bus has the Secret Service: somebody owns its name, or the bus
// can start a service for it.
Result<bool> bus_knows_service(const DBusPrivateConnection& bus, const DBusWait& wait) {
  KAVRO_ASSIGN_OR_RETURN(DBusReply owned, bus.call({.destination = "org.freedesktop.DBus",
                                                    .path = "/org/freedesktop/DBus",
                                                    .interface = "org.freedesktop.DBus",
                                                    .method = "NameHasOwner",
                                                    .args = g_variant_new("(s)", kServiceName),
                                                    .reply_type = "(b)"},
                                                   wait));
  gboolean has_owner = FALSE;
  g_variant_get(owned.get(), "(b)", &has_owner);
  if (has_owner) return true;
  KAVRO_ASSIGN_OR_RETURN(DBusReply names, bus.call({.destination = "org.freedesktop.DBus",
                                                    .path = "/org/freedesktop/DBus",
                                                    .interface = "org.freedesktop.DBus",
                                                    .method = "ListActivatableNames",
                                                    .reply_type = "(as)"},
                                                   wait));
  GVariantIter* iter = nullptr;
  g_variant_get(names.get(), "(as)", &iter);
  bool found = false;
  const gchar* name = nullptr;
  while (g_variant_iter_loop(iter, "&s", &name)) {
    if (std::string_view(name) == kServiceName) found = true;
  }
  g_variant_iter_free(iter);
  return found;
}

using ServicePtr = std::shared_ptr<SecretService>;

// Reaches the Secret Service (see SecretServiceBackend::connect). `again`:
// this run has used a Secret Service before, so a missing one is one that
// went away, said as "the Secret Service is not running", and never a
// machine without one (which would let "auto" move the secrets to the file).
Result<ServicePtr> open_service(const LibsecretLibrary& lib, const SecretServiceReach& reach,
                                bool again) {
  const auto none = [again](const std::string& reason) {
    return again ? storage_unavailable(reason) : no_secret_service(reason);
  };
  std::string address;
  {
    ErrorSlot error;
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (found == nullptr) return none("no session bus: " + message_of(error.take()));
    address = found;
    g_free(found);
  }
  const auto silent = [&](const std::string& who) {
    return storage_unavailable(who + " did not answer within " + limit_text(reach.answer_limit));
  };
  // Nobody serves the name and the bus cannot start a service for it: a
  // machine without a Secret Service. Asked on a connection of this call's
  // own, within the limit and ended by the runner's stop; kept open for the
  // opening below, whose question to the bus goes on it.
  const DBusWait wait = DBusWait::within(reach.answer_limit);
  Result<DBusPrivateConnection> bus = DBusPrivateConnection::connect(address, wait);
  {
    Result<bool> served = bus.ok() ? bus_knows_service(*bus, wait) : Result<bool>(bus.status());
    if (!served.ok()) {
      switch (served.status().code()) {
        case StatusCode::kCancelled:
          // Only the bus was asked so far.
          return ending_before(/*bus_silent=*/true);
        case StatusCode::kDeadlineExceeded:
          return silent("the session bus");
        default:
          // No bus takes the connection: there is no Secret Service.
          if (!bus.ok()) return none("the session bus cannot be reached: " + served.error());
          return storage_unavailable(served.error());
      }
    }
    if (!*served) {
      if (again) return secret_service_not_running();
      return no_secret_service(std::string("nobody serves ") + kServiceName +
                               " on the session bus");
    }
  }

  BoundedCall call(lib, reach.answer_limit, bus->get());
  const auto gave_up = [&](const GError* e) {
    return call.ending_requested() || call.timed_out() || is_dbus_time_out(e);
  };
  const auto service_silent = [&]() -> Status {
    if (call.ending_requested()) return call.ending();
    return silent(call.bus_silent() ? "the session bus" : "the Secret Service");
  };
  ErrorSlot error;
  // The service's proxy goes on GLib's shared session connection, which the
  // check above has just seen answer: this libsecret (0.20) cannot be given
  // a connection of its own (GDBusProxy aborts when a SecretService is made
  // with "g-connection"). Should the shared connection's first handshake
  // hang all the same, the call gives up its wait (BoundedCall::run).
  // SECRET_TYPE_SERVICE names the library's function, bound here instead.
  // A new proxy each time (never libsecret's shared one), with a session of
  // its own on the name's present owner.
  auto opened = call.run([&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
    lib.secret_service_open(lib.secret_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, c,
                            done, data);
  });
  if (!opened) return service_silent();
  SecretService* proxy = lib.secret_service_open_finish(opened.get(), error.out());
  if (proxy == nullptr) {
    ErrorPtr e = error.take();
    if (gave_up(e.get())) return service_silent();
    return from_gerror(lib, std::move(e));
  }
  return ServicePtr(proxy, ObjectUnref{});
}

}  // namespace

struct SecretServiceBackend::Service {
  const LibsecretLibrary* lib = nullptr;
  SecretServiceReach reach;
  std::mutex mu;
  ServicePtr proxy;  // guarded by mu; none once its owner was seen gone

  // The service's proxy, opened again (the bus asked first) when the last
  // one's owner was seen gone.
  Result<ServicePtr> current() {
    {
      std::lock_guard lock(mu);
      if (proxy) return proxy;
    }
    // Not under the lock: a call that waits on a silent bus holds nobody else.
    KAVRO_ASSIGN_OR_RETURN(ServicePtr opened, open_service(*lib, reach, /*again=*/true));
    std::lock_guard lock(mu);
    if (!proxy) proxy = std::move(opened);
    return proxy;
  }

  // Runs `op(service, call)` on the present proxy, within the call limit.
  // A failure that says the proxy's owner has gone drops the proxy, so that
  // the next call finds the service's new owner; when that call reached no
  // service at all, it is run once more at once on a new proxy (nothing can
  // have been done by the first), so the first call after the service is
  // back reaches it.
  template <typename T, typename Op>
  T run(Op op) {
    for (int attempt = 0;; ++attempt) {
      Result<ServicePtr> present = current();
      if (!present.ok()) return present.status();
      BoundedCall call(*lib, reach.call_limit,
                       g_dbus_proxy_get_connection(G_DBUS_PROXY(present->get())));
      T result = op(present->get(), call);
      if (call.lost() == Lost::kNo) return result;
      {
        std::lock_guard lock(mu);
        if (proxy == *present) proxy.reset();
      }
      if (call.lost() != Lost::kUndelivered || attempt > 0) return result;
    }
  }
};

Result<std::unique_ptr<SecretServiceBackend>> SecretServiceBackend::connect(
    const SecretServiceReach& reach) {
  return connect(libsecret_library(), reach);
}

Result<std::unique_ptr<SecretServiceBackend>> SecretServiceBackend::connect(
    const Result<const LibsecretLibrary*>& library, const SecretServiceReach& reach) {
  // Without libsecret the service cannot be reached, as without a bus.
  if (!library.ok()) return no_secret_service(library.error());
  KAVRO_ASSIGN_OR_RETURN(ServicePtr proxy, open_service(**library, reach, /*again=*/false));
  auto service = std::make_unique<Service>();
  service->lib = *library;
  service->reach = reach;
  service->proxy = std::move(proxy);
  return std::unique_ptr<SecretServiceBackend>(new SecretServiceBackend(std::move(service)));
}

SecretServiceBackend::SecretServiceBackend(std::unique_ptr<Service> service)
    : service_(std::move(service)) {}

SecretServiceBackend::~SecretServiceBackend() = default;

Result<std::optional<std::string>> SecretServiceBackend::read(std::string_view account) {
  const LibsecretLibrary& lib = *service_->lib;
  TablePtr attributes = attributes_for(lib, std::string(account));
  using Read = Result<std::optional<std::string>>;
  return service_->run<Read>([&](SecretService* service, BoundedCall& call) -> Read {
    // Locked items are unlocked through the prompt; one that stays locked is
    // a failure, never "no secret", so that no caller writes over it.
    auto searched = call.run([&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
      lib.secret_service_search(
          service, &kSchema, attributes.get(),
          static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                         SECRET_SEARCH_LOAD_SECRETS),
          c, done, data);
    });
    if (!searched) return call.failure(nullptr);
    ErrorSlot error;
    GList* items = lib.secret_service_search_finish(service, searched.get(), error.out());
    if (ErrorPtr e = error.take()) return call.failure(std::move(e));
    std::optional<std::string> secret;
    bool locked = false;
    for (GList* at = items; at != nullptr; at = at->next) {
      auto* item = static_cast<SecretItem*>(at->data);
      if (lib.secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      ValuePtr value(lib.secret_item_get_secret(item), ValueUnref{&lib});
      if (value && !secret) {
        gsize length = 0;
        const gchar* bytes = lib.secret_value_get(value.get(), &length);
        secret.emplace(bytes, length);
      }
    }
    g_list_free_full(items, g_object_unref);
    if (!secret && locked) return call.prompt_failure(nullptr);
    return secret;
  });
}

Status SecretServiceBackend::write(std::string_view account, std::string_view secret) {
  const LibsecretLibrary& lib = *service_->lib;
  const std::string name(account);
  TablePtr attributes = attributes_for(lib, name);
  const std::string label = "Kavro: " + name;
  ValuePtr value(
      lib.secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"),
      ValueUnref{&lib});
  return service_->run<Status>([&](SecretService* service, BoundedCall& call) -> Status {
    KAVRO_RETURN_IF_ERROR(ensure_default_collection(lib, service, call));
    // Replaces the item with the same attributes, so one item per account.
    auto stored = call.run([&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
      lib.secret_service_store(service, &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                               label.c_str(), value.get(), c, done, data);
    });
    if (!stored) return call.failure(nullptr);
    ErrorSlot error;
    if (!lib.secret_service_store_finish(service, stored.get(), error.out())) {
      return change_failure(call, error.take());
    }
    return Status::Ok();
  });
}

Status SecretServiceBackend::erase(std::string_view account) {
  const LibsecretLibrary& lib = *service_->lib;
  TablePtr attributes = attributes_for(lib, std::string(account));
  return service_->run<Status>([&](SecretService* service, BoundedCall& call) -> Status {
    auto cleared = call.run([&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
      lib.secret_service_clear(service, &kSchema, attributes.get(), c, done, data);
    });
    if (!cleared) return call.failure(nullptr);
    ErrorSlot error;
    // FALSE without an error means there was nothing to remove.
    if (!lib.secret_service_clear_finish(service, cleared.get(), error.out())) {
      if (ErrorPtr e = error.take()) return change_failure(call, std::move(e));
    }
    return Status::Ok();
  });
}

}  // namespace kavro::secrets
