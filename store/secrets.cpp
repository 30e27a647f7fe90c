// store/secrets.cpp
#include "store/secrets.h"

#include <exception>
#include <utility>

#include "base/log.h"
#include "base/path_text.h"
#include "store/json_text.h"
#include "store/secrets_file.h"
#include "store/secrets_libsecret.h"

namespace kavro::secrets {
namespace fs = std::filesystem;
namespace {

constexpr char kLogTarget[] = "kavro_desk::secrets";

Status empty_account() { return InvalidArgument("Attribute user is invalid: cannot be empty"); }

// Marks the secret-map lock poisoned when the critical section is left by an
// exception.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(bool& poisoned)
      : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }

 private:
  bool& poisoned_;
  const int exceptions_;
};

// The page's plain secret commands refuse the accounts the core keeps for
// itself, which the page was meant to reach through them too: otherwise any
// script in the page could read the WebDAV password or the bot's app secret,
// which their own subsystems never hand back (only "hasPassword" and the
// like), or overwrite them behind those subsystems' settings.
Status refuse_reserved(std::string_view account) {
  if (account == kWebdavPasswordAccount || account == kFeishuAppSecretAccount) {
    return Status(StatusCode::kPermissionDenied,
                  "Account " + std::string(account) + " is reserved for the program");
  }
  return Status::Ok();
}

// Every call fails with the same reason: the configured store cannot be used.
class UnusableBackend final : public SecretBackend {
 public:
  explicit UnusableBackend(Status reason) : reason_(std::move(reason)) {}
  Result<std::optional<std::string>> read(std::string_view) override { return reason_; }
  Status write(std::string_view, std::string_view) override { return reason_; }
  Status erase(std::string_view) override { return reason_; }

 private:
  const Status reason_;
};

using Connect = std::function<Result<std::unique_ptr<SecretBackend>>()>;

// Finds the Secret Service on its first use, on the calling thread, and keeps
// it for the rest of the run. Chosen at start-up without asking the bus: the
// start opened the service on the main thread with no limit, so a keyring or
// a session bus that did not answer held the first command for 50 s and
// SIGTERM for as long, and in "auto" a service that was there but silent
// counted as none, which moved the secrets to the file for good. Now:
//  - a service that answers is kept;
//  - a machine without one (no_secret_service) gets `fallback` (the file
//    store, with one warning line) from then on, or, without a fallback
//    (KAVRO_SECRET_STORE=secret-service), the failure;
//  - any other failure (a bus or service that does not answer) fails this
//    call only; the next call tries again.
// Two first calls at once each try; the first answer kept wins. A service
// found once stays the backend for the run, also when it goes away (its
// calls then fail with secret_service_not_running() until it is back).
// One warning line for each run of calls that could not reach the service,
// until one reaches it again: thirty first calls that failed together wrote
// thirty-two identical lines.
class FindingBackend final : public SecretBackend {
 public:
  FindingBackend(Connect connect, std::unique_ptr<SecretFileBackend> fallback,
                 std::string fallback_warning)
      : connect_(std::move(connect)),
        fallback_(std::move(fallback)),
        fallback_warning_(std::move(fallback_warning)) {}

  Result<std::optional<std::string>> read(std::string_view account) override {
    KAVRO_ASSIGN_OR_RETURN(SecretBackend * backend, found());
    Result<std::optional<std::string>> secret = backend->read(account);
    (void)settle(secret.ok() ? Status::Ok() : secret.status());
    return secret;
  }
  Status write(std::string_view account, std::string_view secret) override {
    KAVRO_ASSIGN_OR_RETURN(SecretBackend * backend, found());
    return settle(backend->write(account, secret));
  }
  Status erase(std::string_view account) override {
    KAVRO_ASSIGN_OR_RETURN(SecretBackend * backend, found());
    return settle(backend->erase(account));
  }
  std::optional<fs::path> file() const override {
    std::lock_guard lock(mu_);
    return found_ ? found_->file() : std::nullopt;
  }

 private:
  Result<SecretBackend*> found() {
    {
      std::lock_guard lock(mu_);
      if (found_) return found_.get();
    }
    // Not under the lock: a call that waits on a silent bus holds nobody else.
    Result<std::unique_ptr<SecretBackend>> reached = connect_();
    std::lock_guard lock(mu_);
    if (found_) return found_.get();
    if (reached.ok()) {
      unreachable_ = false;
      found_ = std::move(reached).value();
      return found_.get();
    }
    if (is_no_secret_service(reached.status()) && fallback_) {
      logging::log_warn(kLogTarget, "No Secret Service could be reached (" + reached.error() +
                                        "); " + fallback_warning_);
      found_ = std::move(fallback_);
      return found_.get();
    }
    if (reached.status().code() != StatusCode::kCancelled) warn_unreachable(reached.status());
    return Status(reached.status().code() == StatusCode::kNotFound ? StatusCode::kUnavailable
                                                                   : reached.status().code(),
                  reached.error());
  }

  // Ends a run of unreachable calls at a call that worked, and starts one
  // at a found service that has gone.
  Status settle(Status status) {
    if (status.ok()) {
      std::lock_guard lock(mu_);
      unreachable_ = false;
    } else if (status == secret_service_not_running()) {
      std::lock_guard lock(mu_);
      warn_unreachable(status);
    }
    return status;
  }

  // Under mu_.
  void warn_unreachable(const Status& reason) {
    if (std::exchange(unreachable_, true)) return;
    logging::log_warn(kLogTarget, "The Secret Service could not be reached (" + reason.message() +
                                      "); the next secret call tries again");
  }

  const Connect connect_;
  mutable std::mutex mu_;
  bool unreachable_ = false;  // guarded by mu_; within a run of unreachable calls
  std::unique_ptr<SecretFileBackend> fallback_;  // guarded by mu_; moved into found_
  const std::string fallback_warning_;
  std::unique_ptr<SecretBackend> found_;  // guarded by mu_; set once
};

}  // namespace

SecretStore::SecretStore(std::unique_ptr<SecretBackend> backend) : backend_(std::move(backend)) {}

Result<std::optional<std::string>> SecretStore::secret_get(std::string_view account) {
  if (account.empty()) return empty_account();
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> secret, backend_->read(account));
  if (secret && !is_valid_utf8(*secret)) return InvalidArgument("Data is not UTF-8 encoded");
  return secret;
}

Status SecretStore::secret_set(std::string_view account, std::string_view secret) {
  if (account.empty()) return empty_account();
  return backend_->write(account, secret);
}

Status SecretStore::secret_delete(std::string_view account) {
  if (account.empty()) return empty_account();
  return backend_->erase(account);
}

Status SecretStore::update_vault_entry(std::string_view entry,
                                       std::optional<std::string_view> secret) {
  std::lock_guard lock(vault_mu_);
  if (vault_poisoned_) return Error("secret vault lock is poisoned");
  PoisonOnUnwind poison(vault_poisoned_);
  return update_locked(entry, secret);
}

Status SecretStore::update_locked(std::string_view entry, std::optional<std::string_view> secret) {
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> item, secret_get(kSecretMapAccount));
  Json map = Json::object();
  if (item) {
    Result<Json> parsed = store::parse_json_text(*item);
    // Never replaced silently: the user's other secrets may be in there.
    if (!parsed.ok() || !parsed->is_object()) {
      return Corruption(std::string("The secret map ") + kSecretMapAccount +
                        " does not hold a JSON object; it is left as it is");
    }
    map = std::move(parsed).value();
  }
  const std::string key(entry);
  auto it = map.find(key);
  if (!secret) {
    if (it == map.end()) return Status::Ok();
    map.erase(it);
  } else {
    if (it != map.end() && it->is_string() && it->get_ref<const std::string&>() == *secret) {
      return Status::Ok();
    }
    map[key] = std::string(*secret);
  }
  if (map.empty()) return secret_delete(kSecretMapAccount);
  // Compact, members in ascending byte order (Json keeps them sorted).
  return secret_set(kSecretMapAccount, map.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<std::optional<std::string>> secure_get_secret(SecretStore& store, std::string_view account) {
  KAVRO_RETURN_IF_ERROR(refuse_reserved(account));
  return store.secret_get(account);
}

Status secure_set_secret(SecretStore& store, std::string_view account, std::string_view value) {
  KAVRO_RETURN_IF_ERROR(refuse_reserved(account));
  return store.secret_set(account, value);
}

Status secure_delete_secret(SecretStore& store, std::string_view account) {
  KAVRO_RETURN_IF_ERROR(refuse_reserved(account));
  return store.secret_delete(account);
}

Status secure_update_vault_entry(SecretStore& store, std::string_view account,
                                 std::optional<std::string_view> value) {
  return store.update_vault_entry(account, value);
}

Result<SecretStoreMode> parse_secret_store_mode(const char* text) {
  std::string_view mode = text != nullptr ? text : "";
  if (mode.empty() || mode == "auto") return SecretStoreMode::kAuto;
  if (mode == "secret-service") return SecretStoreMode::kSecretService;
  if (mode == "file") return SecretStoreMode::kFile;
  return InvalidArgument("KAVRO_SECRET_STORE must be auto, secret-service or file");
}

std::unique_ptr<SecretBackend> open_secret_backend(const SecretBackendOptions& options) {
  const auto warn = [](const std::string& line) { logging::log_warn(kLogTarget, line); };
  Result<SecretStoreMode> mode = parse_secret_store_mode(options.mode_text);
  if (!mode.ok()) {
    warn(mode.error() + "; no secret can be read or saved");
    return std::make_unique<UnusableBackend>(storage_unavailable(mode.error()));
  }
  auto file_store = std::make_unique<SecretFileBackend>(options.file_folder);
  const std::string file_text = path_to_text(file_store->file_path());
  Connect connect = options.connect_secret_service;
  if (!connect) {
    connect = []() -> Result<std::unique_ptr<SecretBackend>> {
      KAVRO_ASSIGN_OR_RETURN(std::unique_ptr<SecretServiceBackend> backend,
                             SecretServiceBackend::connect());
      return std::unique_ptr<SecretBackend>(std::move(backend));
    };
  }

  switch (*mode) {
    case SecretStoreMode::kFile:
      warn("Secrets are kept in the owner-only file " + file_text +
           " (KAVRO_SECRET_STORE=file), not in the Secret Service");
      return file_store;
    case SecretStoreMode::kSecretService:
      return std::make_unique<FindingBackend>(std::move(connect), nullptr, std::string());
    case SecretStoreMode::kAuto:
      break;
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file_store->file_path(), ec))) {
    // The file may hold the newest value of a secret whose older value the
    // Secret Service still has: a release before this one took a silent
    // service for none and saved to the file. The line said such a home was
    // made "without a Secret Service" and advised KAVRO_SECRET_STORE=
    // secret-service, which reads those secrets as absent or older.
    warn("Secrets are kept in the owner-only file " + file_text +
         ", which an earlier run made (KAVRO_SECRET_STORE=file, or no Secret Service it could "
         "use); they are read and saved there and not moved. The Secret Service may hold none "
         "of them or older values: the README tells how to move them there");
    return file_store;
  }
  return std::make_unique<FindingBackend>(std::move(connect), std::move(file_store),
                                          "secrets are kept in the owner-only file " + file_text);
}

Result<fs::path> secret_file_folder(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path data, app.app_data_dir());
  return data / kSecretFileFolder;
}

}  // namespace kavro::secrets
