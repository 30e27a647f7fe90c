// shell/store_services.cpp
#include "shell/store_services.h"

#include <strings.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "base/log.h"
#include "framework/gtk_app.h"
#include "store/local_media.h"

namespace kavro::shell {
namespace {

// Log target for every secret-store failure reported in this file.
constexpr char kSecretsTarget[] = "kavro_desk::secrets";
constexpr char kMediaTarget[] = "kavro_desk::local_media";
// Environment variable read on each start(); std::getenv gives null when it is unset, and that
// null is passed on as mode_text unchanged.
constexpr char kSecretStoreVariable[] = "KAVRO_SECRET_STORE";

// The store's streamed body as the framework's body source.
class StoreMediaBody final : public framework::MediaBodySource {
 public:
  explicit StoreMediaBody(local_media::MediaBody body) : body_(std::move(body)) {}
  std::uint64_t length() const override { return body_.length(); }
  Result<size_t> read(char* out, size_t capacity) override { return body_.read(out, capacity); }

 private:
  local_media::MediaBody body_;
};

// Header names are matched case-insensitively, so the web view's lowercase "range" is found. The
// first match wins, and no match gives nullopt.
std::optional<std::string_view> range_header(const framework::MediaRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (::strcasecmp(name.c_str(), "Range") == 0) return std::string_view(value);
  }
  return std::nullopt;
}

// Returns null after logging when the secret-file folder cannot be resolved. The caller then
// leaves the secret store unset.
std::unique_ptr<secrets::SecretStore> open_secret_store(const AppPaths& paths) {
  Result<std::filesystem::path> folder = secrets::secret_file_folder(paths);
  if (!folder.ok()) {
    logging::log_error(kSecretsTarget, "Failed to open the secret store: " + folder.error());
    return nullptr;
  }
  secrets::SecretBackendOptions options;
  options.mode_text = std::getenv(kSecretStoreVariable);
  options.file_folder = *folder;
  return std::make_unique<secrets::SecretStore>(secrets::open_secret_backend(options));
}

// Returns null after logging when the endpoint fails to start, so loopback_media_url later answers
// "the media endpoint is not running".
std::unique_ptr<local_media::MediaEndpoint> start_media_endpoint(const AppPaths& paths) {
  Result<std::unique_ptr<local_media::MediaEndpoint>> started = local_media::MediaEndpoint::start(
      local_media::LocalMediaHandler(paths, framework::kAppOrigin));
  if (!started.ok()) {
    logging::log_error(kMediaTarget, "Failed to start the media endpoint: " + started.error());
    return nullptr;
  }
  return std::move(started).value();
}

}  // namespace

framework::LocalMediaHandler make_scheme_media_handler(const AppPaths& paths) {
  // A shared pointer to a const handler lets every copy of the returned callable use one handler.
  auto handler =
      std::make_shared<const local_media::LocalMediaHandler>(paths, framework::kAppOrigin);
  return [handler](const framework::MediaRequest& request) {
    local_media::MediaResponse answer =
        handler->media_response_body({request.uri, range_header(request), request.method});
    framework::MediaResponse response;
    response.status = answer.status;
    response.headers = std::move(answer.headers);
    // A zero-length body leaves response.body null. That is the case for HEAD answers, which carry
    // headers only. Error answers have a text body and keep it.
    if (answer.body.length() > 0) {
      response.body = std::make_unique<StoreMediaBody>(std::move(answer.body));
    }
    return response;
  };
}

void StoreServices::start(const AppPaths& paths) {
  // The check and the set are separate lock scopes. If another caller sets the piece in between,
  // the setter returns false, which is ignored, and the new piece is destroyed.
  if (secret_store() == nullptr) {
    if (auto store = open_secret_store(paths)) (void)set_secret_store(std::move(store));
  }
  if (media_endpoint() == nullptr) {
    if (auto endpoint = start_media_endpoint(paths)) (void)set_media_endpoint(std::move(endpoint));
  }
}

// The raw pointer stays valid while this object lives, because a set piece is never replaced or
// reset.
secrets::SecretStore* StoreServices::secret_store() const {
  std::lock_guard lock(mu_);
  return secret_store_.get();
}

Result<secrets::SecretStore*> StoreServices::require_secret_store() const {
  secrets::SecretStore* store = secret_store();
  if (store == nullptr) return secrets::storage_unavailable("the secret store is not open");
  return store;
}

const local_media::MediaEndpoint* StoreServices::media_endpoint() const {
  std::lock_guard lock(mu_);
  return media_endpoint_.get();
}

bool StoreServices::set_secret_store(std::unique_ptr<secrets::SecretStore> store) {
  std::lock_guard lock(mu_);
  // A second set is refused. The argument is then destroyed on return, and the held piece is
  // untouched.
  if (secret_store_) return false;
  secret_store_ = std::move(store);
  return true;
}

bool StoreServices::set_media_endpoint(std::unique_ptr<local_media::MediaEndpoint> endpoint) {
  std::lock_guard lock(mu_);
  if (media_endpoint_) return false;
  media_endpoint_ = std::move(endpoint);
  return true;
}

Result<std::string> StoreServices::loopback_media_url(
    std::string_view id, std::string_view asset, std::optional<std::string_view> version) const {
  const local_media::MediaEndpoint* endpoint = media_endpoint();
  if (endpoint == nullptr) return FailedPrecondition("the media endpoint is not running");
  return endpoint->media_url(id, asset, version);
}

bool handle_store_seam(const StoreServices& store, const Json& request,
                       const framework::ReplyFn& reply) {
  // A missing "seam" compares as null JSON. It returns false (not this seam's request) and sends
  // no reply.
  if (request.value("seam", Json()) != "media_url") return false;
  // Yields nullopt for an absent key and for a value of any other JSON type, such as the number 7.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    if (!request.contains(key) || !request[key].is_string()) return std::nullopt;
    return request[key].get<std::string>();
  };
  const std::optional<std::string> id = text("mediaId");
  if (!id) {
    reply(InvalidArgument("media_url: `mediaId` must be a string"));
    // The seam was recognised, so this is true even though only an error was replied.
    return true;
  }
  const std::optional<std::string> asset = text("asset");
  const std::optional<std::string> version = text("version");
  Result<std::string> url = store.loopback_media_url(
      *id, asset.value_or(""), version ? std::optional<std::string_view>(*version) : std::nullopt);
  if (!url.ok()) {
    reply(url.status());
  } else {
    reply(OrderedJson(*url));
  }
  return true;
}

}  // namespace kavro::shell
