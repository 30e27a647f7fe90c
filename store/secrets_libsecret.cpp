// store/secrets_libsecret.cpp
// The only file that talks to libsecret; every GLib handle is held in RAII.
#include "store/secrets_libsecret.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace kavro::secrets {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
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
bool is_unreachable(const GError* e) {
  if (e->domain == G_IO_ERROR) return true;  // no bus, connection closed
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED;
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

Status from_gerror(ErrorPtr e) {
  if (!e) return storage_failure("unknown error");
  if (g_dbus_error_is_remote_error(e.get())) g_dbus_error_strip_remote_error(e.get());
  std::string message = e->message != nullptr ? e->message : "unknown error";
  return is_unreachable(e.get()) ? storage_unavailable(message) : storage_failure(message);
}

TablePtr attributes_for(const std::string& account) {
  return TablePtr(secret_attributes_build(&kSchema, "service", kSecretService, "account",
                                          account.c_str(), nullptr));
}

}  // namespace

struct SecretServiceBackend::Service {
  std::unique_ptr<SecretService, ObjectUnref> proxy;
};

Result<std::unique_ptr<SecretServiceBackend>> SecretServiceBackend::connect() {
  ErrorSlot error;
  SecretService* proxy = secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
  if (proxy == nullptr) return from_gerror(error.take());
  auto service = std::make_unique<Service>();
  service->proxy.reset(proxy);
  return std::unique_ptr<SecretServiceBackend>(new SecretServiceBackend(std::move(service)));
}

SecretServiceBackend::SecretServiceBackend(std::unique_ptr<Service> service)
    : service_(std::move(service)) {}

SecretServiceBackend::~SecretServiceBackend() = default;

Result<std::optional<std::string>> SecretServiceBackend::read(std::string_view account) {
  TablePtr attributes = attributes_for(std::string(account));
  ErrorSlot error;
  ValuePtr value(secret_service_lookup_sync(service_->proxy.get(), &kSchema, attributes.get(),
                                            nullptr, error.out()));
  if (!value) {
    ErrorPtr e = error.take();
    if (!e) return std::optional<std::string>();  // no such item
    return from_gerror(std::move(e));
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<std::string>(std::string(bytes, length));
}

Status SecretServiceBackend::write(std::string_view account, std::string_view secret) {
  const std::string name(account);
  TablePtr attributes = attributes_for(name);
  const std::string label = "Kavro: " + name;
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  ErrorSlot error;
  // Replaces the item with the same attributes, so one item per account.
  if (!secret_service_store_sync(service_->proxy.get(), &kSchema, attributes.get(),
                                 SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                 error.out())) {
    return from_gerror(error.take());
  }
  return Status::Ok();
}

Status SecretServiceBackend::erase(std::string_view account) {
  TablePtr attributes = attributes_for(std::string(account));
  ErrorSlot error;
  // FALSE without an error means there was nothing to remove.
  if (!secret_service_clear_sync(service_->proxy.get(), &kSchema, attributes.get(), nullptr,
                                 error.out())) {
    ErrorPtr e = error.take();
    if (e) return from_gerror(std::move(e));
  }
  return Status::Ok();
}

}  // namespace kavro::secrets
