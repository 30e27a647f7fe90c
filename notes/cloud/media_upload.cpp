// notes/cloud/media_upload.cpp
#include "notes/cloud/media_upload.h"

#include <system_error>

#include "base/atomic_file.h"
#include "base/hashing.h"
#include "base/json_parse.h"
#include "base/url.h"
#include "base/uuid.h"
#include "notes/cloud/cloud_state.h"
#include "notes/cloud/service_form.h"
#include "store/vault_config.h"
#include "store/vault_mirror_markdown.h"

namespace kavro::notes::cloud {
namespace fs = std::filesystem;
namespace {

// A new UUID per call, hyphens stripped (32 hex digits), then the file name, so each prepare gets
// an Operation-Id of its own even for the same file.
std::string media_operation_id(const std::string& file) {
  std::string hex;
  for (char c : new_uuid_v4()) {
    if (c != '-') hex += c;
  }
  return "media-" + hex + "-" + file;
}

// The member checks require both fields to exist as strings, so text_of's values alone never make
// a match.
bool same_entry(const Json& entry, const std::string& id, const std::string& file) {
  return text_of(entry, "inspirationId") == id && text_of(entry, "file") == file &&
         member_of(entry, "inspirationId") != nullptr && member_of(entry, "file") != nullptr &&
         member_of(entry, "inspirationId")->is_string() && member_of(entry, "file")->is_string();
}

// The slowest upload still taken for a live one: the request's total limit
// grows by one second per this many bytes of the file.
constexpr uint64_t kSlowestUploadBytesPerSecond = 32 * 1024;

// The service's client for one file's PUT: the same limits, with the total
// time stretched to the file's size.
HttpClient upload_client(HttpClientOptions options, uint64_t size) {
  // Only a positive total limit is stretched; e.g. a 1,048,576-byte file adds 1,048,576 / 32,768 =
  // 32 seconds.
  if (options.total_timeout.count() > 0) {
    options.total_timeout += std::chrono::seconds(size / kSlowestUploadBytesPerSecond);
  }
  return HttpClient(std::move(options));
}

}  // namespace

std::optional<std::string> media_upload_address(std::string_view base,
                                                std::string_view upload_url) {
  if (!upload_url.empty() && (upload_url[0] != '/' || upload_url.substr(0, 2) == "//")) {
    return std::nullopt;
  }
  const std::string full = std::string(base) + std::string(upload_url);
  Result<Url> from = parse_url(base);
  Result<Url> to = parse_url(full);
  if (!from.ok() || !to.ok()) return std::nullopt;
  if (to->scheme != from->scheme || to->host != from->host || to->port != from->port ||
      !to->username.empty() || !to->password.empty()) {
    return std::nullopt;
  }
  return full;
}

// Drops every entry whose inspirationId is the string id; the file is rewritten only when at least
// one entry went.
Status forget_uploaded_media(const fs::path& account, std::string_view id) {
  std::vector<Json> manifest = load_media_manifest(account);
  const size_t before = manifest.size();
  std::erase_if(manifest, [&](const Json& entry) {
    const Json* note = member_of(entry, "inspirationId");
    return note != nullptr && note->is_string() && note->get_ref<const std::string&>() == id;
  });
  if (manifest.size() == before) return Status::Ok();
  return save_media_manifest(account, manifest);
}

Result<size_t> upload_record_media(const AppPaths& app, const MemoryClient& client,
                                   std::string_view token, const fs::path& account,
                                   const Json& note) {
  const std::string id = text_of(note, "id");
  // The id is checked before it names a folder or a request path; an invalid one stops the call
  // before any disk or network use.
  std::optional<std::string> folder = checked_note_folder(id);
  if (!folder) return InvalidArgument("Invalid inspiration id");
  KAVRO_ASSIGN_OR_RETURN(const fs::path content, vault::content_dir(app, 0));
  const fs::path media = content / *folder;
  // Loaded once and changed only in memory; each early return below leaves the saved manifest as
  // it was, so files already sent in this call are sent again next time.
  std::vector<Json> manifest = load_media_manifest(account);
  size_t sent = 0;
  for (const auto& attachment : attachment_files(note)) {
    const std::string& kind = attachment.first;
    const std::string& file = attachment.second;
    // Only names of one file inside the note's folder; anything else counts
    // as missing.
    if (!vault::is_safe_attachment_name(file)) continue;
    const fs::path path = media / file;
    std::error_code ec;
    // symlink_status does not follow links, so a symlink, a missing file or a failed lookup is
    // skipped.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
    Result<std::optional<std::string>> read = read_whole_file(path);
    if (!read.ok()) return Error("read " + file + ": " + read.status().message());
    if (!*read) continue;
    const std::string& bytes = **read;
    const std::string digest = sha256_hex(bytes);
    // Skipped when an active entry for the same note and file already has this digest; any other
    // content is sent again.
    bool known = false;
    for (const Json& entry : manifest) {
      if (same_entry(entry, id, file) && text_of(entry, "sha256") == digest &&
          text_of(entry, "state") == "active") {
        known = true;
        break;
      }
    }
    if (known) continue;

    CallAnswer prepared = client.call("POST", "/v1/inspirations/" + id + "/media/prepare", token,
                                      media_operation_id(file),
                                      Json{{"kind", kind},
                                           {"content_type", content_type_for(kind, file)},
                                           {"size_bytes", bytes.size()},
                                           {"sha256", digest}});
    // Its fields say where the bytes go: an answer that is no object has none.
    prepared.require([](const Json& value) { return value.is_object(); });
    if (!prepared.ok()) return Error(prepared.error->message());
    const std::string upload_url = text_of(prepared.value, "uploadUrl");
    const std::string ticket = text_of(prepared.value, "uploadTicket");
    const std::string media_id = text_of(prepared.value, "mediaId");

    // The token goes in the PUT's headers, so an address off the service stops the whole call.
    std::optional<std::string> address = media_upload_address(client.base(), upload_url);
    if (!address) return Error(kUploadLeavesServiceMessage);
    HttpRequest put;
    put.method = "PUT";
    put.url = *address;
    put.headers = {{"Authorization", "Bearer " + std::string(token)},
                   {"X-Upload-Ticket", ticket},
                   {"Content-Type", "application/octet-stream"}};
    put.body = bytes;
    // The service client's options, with the total limit stretched to this file's size.
    Result<HttpResponse> response = upload_client(client.http().options(), bytes.size()).fetch(put);
    if (!response.ok()) return Error("network: " + response.status().message());
    const long status = response->head.status;
    // The same text an unauthorized call to the service gives.
    if (status == 401) return Error("401 unauthorized");
    // Any other non-2xx answer reports the string error code from the body, or "?" when the body
    // has none.
    if (status < 200 || status > 299) {
      Result<Json> body = parse_json(response->body);
      const Json* code = body.ok() ? json_at(*body, "/error/code") : nullptr;
      return Error("server: media upload HTTP " + std::to_string(status) + ": " +
                   (code != nullptr && code->is_string() ? code->get<std::string>() : "?"));
    }

    // No field of the answer is read: any success of the service will do,
    // an empty one included.
    CallAnswer finalized =
        client.call("POST", "/v1/inspirations/" + id + "/media/" + media_id + "/finalize", token,
                    std::nullopt, Json::object());
    if (!finalized.ok()) return Error(finalized.error->message());

    // One entry per note and file: any older entry for the file is replaced by the new digest and
    // media id.
    std::erase_if(manifest, [&](const Json& entry) { return same_entry(entry, id, file); });
    manifest.push_back(Json{{"inspirationId", id},
                            {"file", file},
                            {"mediaId", media_id},
                            {"sha256", digest},
                            {"state", "active"}});
    ++sent;
  }
  // Written even when nothing was sent, so the manifest file exists after any successful pass.
  KAVRO_RETURN_IF_ERROR(save_media_manifest(account, manifest));
  return sent;
}

}  // namespace kavro::notes::cloud
