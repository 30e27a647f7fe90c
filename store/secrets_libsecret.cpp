// store/secrets_libsecret.cpp
// The only file that talks to libsecret, through its table of functions
// opened on the first connection; every GLib handle is held in RAII.
#include "store/secrets_libsecret.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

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

Status from_gerror(const LibsecretLibrary& lib, ErrorPtr e) {
  if (!e) return storage_failure("unknown error");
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

// One backend call: it runs libsecret's asynchronous calls to their end on a
// main context of this thread's own, and cancels them (libsecret then
// dismisses an open prompt) once `limit` has passed since the call began, or
// once the runner of the calling thread stops (base/thread_cancel.h): a
// Secret Service that takes the call and never answers (a stopped keyring
// daemon) held the program's quit, which joins the blocking pool, for D-Bus's
// 25 s.
class BoundedCall {
 public:
  BoundedCall(const LibsecretLibrary& lib, std::chrono::milliseconds limit)
      : lib_(lib),
        limit_(limit),
        context_(g_main_context_new()),
        cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    timer_ = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(timer_, &BoundedCall::on_limit, this, nullptr);
    g_source_attach(timer_, context_);
    ending_look_ = g_timeout_source_new(kEndingLookMs);
    g_source_set_callback(ending_look_, &BoundedCall::on_ending_look, this, nullptr);
    g_source_attach(ending_look_, context_);
  }
  ~BoundedCall() {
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
  // its result.
  template <typename Start>
  std::unique_ptr<GAsyncResult, ObjectUnref> run(Start start) {
    GAsyncResult* result = nullptr;
    start(cancellable_, &BoundedCall::on_ready, &result);
    while (result == nullptr) g_main_context_iteration(context_, TRUE);
    return std::unique_ptr<GAsyncResult, ObjectUnref>(result);
  }

  // The failure of a call that ended with `e`: the time limit when it
  // passed, the program's end when it came first.
  Status failure(ErrorPtr e) const {
    if (ending_) return ending();
    if (timed_out_) return keyring_did_not_unlock(no_answer());
    return from_gerror(lib_, std::move(e));
  }
  // The failure of the prompt that creates or unlocks the keyring.
  Status prompt_failure(ErrorPtr e) const {
    if (ending_) return ending();
    if (timed_out_) return keyring_did_not_unlock(no_answer());
    if (e && is_unreachable(lib_, e.get())) return from_gerror(lib_, std::move(e));
    return keyring_did_not_unlock("the keyring prompt was dismissed");
  }

 private:
  static void on_ready(GObject*, GAsyncResult* result, gpointer data) {
    *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result));
  }
  static gboolean on_limit(gpointer data) {
    auto* self = static_cast<BoundedCall*>(data);
    self->timed_out_ = true;
    g_cancellable_cancel(self->cancellable_);
    return G_SOURCE_REMOVE;
  }
  static gboolean on_ending_look(gpointer data) {
    if (!thread_cancel_requested()) return G_SOURCE_CONTINUE;
    auto* self = static_cast<BoundedCall*>(data);
    self->ending_ = true;
    g_cancellable_cancel(self->cancellable_);
    return G_SOURCE_REMOVE;
  }
  // What the call came to is not known: the service may still act on it.
  static Status ending() {
    return Cancelled("the program is ending: the keyring had not answered");
  }
  std::string no_answer() const {
    const auto ms = limit_.count();
    return "no answer from the keyring within " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  }

  const LibsecretLibrary& lib_;
  const std::chrono::milliseconds limit_;
  GMainContext* const context_;
  GCancellable* const cancellable_;
  GSource* timer_ = nullptr;
  GSource* ending_look_ = nullptr;
  bool timed_out_ = false;  // this thread only
  bool ending_ = false;     // this thread only
};

// Makes sure the default collection exists and is unlocked, through the
// service's prompt when it must create or unlock it.
Status ensure_default_collection(const LibsecretLibrary& lib, SecretService* service,
                                 BoundedCall& call) {
  auto found = call.run([&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
    lib.secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c,
                                    done, data);
  });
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
    collection.reset(lib.secret_collection_create_finish(created.get(), error.out()));
    if (!collection) return call.prompt_failure(error.take());
    return Status::Ok();
  }
  if (!lib.secret_collection_get_locked(collection.get())) return Status::Ok();
  GList objects = {collection.get(), nullptr, nullptr};
  auto unlocked = call.run([&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
    lib.secret_service_unlock(service, &objects, c, done, data);
  });
  const gint count =
      lib.secret_service_unlock_finish(service, unlocked.get(), nullptr, error.out());
  if (count < 1) return call.prompt_failure(error.take());
  return Status::Ok();
}

}  // namespace

struct SecretServiceBackend::Service {
  const LibsecretLibrary* lib = nullptr;
  std::unique_ptr<SecretService, ObjectUnref> proxy;
  std::chrono::milliseconds limit{};
};

Result<std::unique_ptr<SecretServiceBackend>> SecretServiceBackend::connect(
    std::chrono::milliseconds limit) {
  return connect(libsecret_library(), limit);
}

Result<std::unique_ptr<SecretServiceBackend>> SecretServiceBackend::connect(
    const Result<const LibsecretLibrary*>& library, std::chrono::milliseconds limit) {
  // Without libsecret the service cannot be reached, as without a bus.
  if (!library.ok()) return storage_unavailable(library.error());
  const LibsecretLibrary& lib = **library;
  ErrorSlot error;
  // SECRET_TYPE_SERVICE names the library's function, bound here instead.
  SecretService* proxy = lib.secret_service_open_sync(
      lib.secret_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
  if (proxy == nullptr) return from_gerror(lib, error.take());
  auto service = std::make_unique<Service>();
  service->lib = &lib;
  service->proxy.reset(proxy);
  service->limit = limit;
  return std::unique_ptr<SecretServiceBackend>(new SecretServiceBackend(std::move(service)));
}

SecretServiceBackend::SecretServiceBackend(std::unique_ptr<Service> service)
    : service_(std::move(service)) {}

SecretServiceBackend::~SecretServiceBackend() = default;

Result<std::optional<std::string>> SecretServiceBackend::read(std::string_view account) {
  const LibsecretLibrary& lib = *service_->lib;
  TablePtr attributes = attributes_for(lib, std::string(account));
  SecretService* service = service_->proxy.get();
  BoundedCall call(lib, service_->limit);
  // Locked items are unlocked through the prompt; one that stays locked is a
  // failure, never "no secret", so that no caller writes over it.
  auto searched = call.run([&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
    lib.secret_service_search(
        service, &kSchema, attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        c, done, data);
  });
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
}

Status SecretServiceBackend::write(std::string_view account, std::string_view secret) {
  const LibsecretLibrary& lib = *service_->lib;
  const std::string name(account);
  TablePtr attributes = attributes_for(lib, name);
  const std::string label = "Kavro: " + name;
  ValuePtr value(
      lib.secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"),
      ValueUnref{&lib});
  SecretService* service = service_->proxy.get();
  BoundedCall call(lib, service_->limit);
  KAVRO_RETURN_IF_ERROR(ensure_default_collection(lib, service, call));
  // Replaces the item with the same attributes, so one item per account.
  auto stored = call.run([&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
    lib.secret_service_store(service, &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                             label.c_str(), value.get(), c, done, data);
  });
  ErrorSlot error;
  if (!lib.secret_service_store_finish(service, stored.get(), error.out())) {
    return call.failure(error.take());
  }
  return Status::Ok();
}

Status SecretServiceBackend::erase(std::string_view account) {
  const LibsecretLibrary& lib = *service_->lib;
  TablePtr attributes = attributes_for(lib, std::string(account));
  SecretService* service = service_->proxy.get();
  BoundedCall call(lib, service_->limit);
  auto cleared = call.run([&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
    lib.secret_service_clear(service, &kSchema, attributes.get(), c, done, data);
  });
  ErrorSlot error;
  // FALSE without an error means there was nothing to remove.
  if (!lib.secret_service_clear_finish(service, cleared.get(), error.out())) {
    if (ErrorPtr e = error.take()) return call.failure(std::move(e));
  }
  return Status::Ok();
}

}  // namespace kavro::secrets
