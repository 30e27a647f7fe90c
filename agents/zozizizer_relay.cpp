// agents/zozizizer_relay.cpp
#include "agents/zozizizer_relay.h"

#include <filesystem>
#include <system_error>

#include "base/atomic_file.h"
#include "base/http_client.h"
#include "base/json_decode.h"
#include "base/path_text.h"

namespace kavro::agents::zozizizer {
namespace {

namespace fs = std::filesystem;

constexpr char kRecord[] = "ZoziZizerRelayRequest";

bool visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 32 && u <= 126))) return false;
  }
  return true;
}

}  // namespace

Result<RelayRequest> relay_request_from_json(const Json& value) {
  RelayRequest out;
  const auto read_body = [&out](const Json& v) -> Status {
    if (v.is_null()) {
      out.body.reset();
      return Status::Ok();
    }
    KAVRO_ASSIGN_OR_RETURN(std::string text, decode_string(v));
    out.body = std::move(text);
    return Status::Ok();
  };
  const auto read_text = [](std::string& target) {
    return [&target](const Json& v) -> Status {
      KAVRO_ASSIGN_OR_RETURN(target, decode_string(v));
      return Status::Ok();
    };
  };
  struct Field {
    const char* name;
    std::function<Status(const Json&)> read;
    bool required;
  };
  const Field fields[] = {{"path", read_text(out.path), true},
                          {"method", read_text(out.method), true},
                          {"body", read_body, false},
                          {"accessToken", read_text(out.access_token), true}};
  constexpr size_t kFields = std::size(fields);
  if (value.is_object()) {
    for (const Field& field : fields) {
      auto it = value.find(field.name);
      if (it == value.end()) {
        if (field.required) return json_missing_field(field.name);
        continue;
      }
      KAVRO_RETURN_IF_ERROR(field.read(*it));
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() != kFields) {
      return InvalidArgument("invalid length " + std::to_string(value.size()) +
                             ", expected struct " + kRecord + " with " + std::to_string(kFields) +
                             " elements");
    }
    for (size_t i = 0; i < kFields; ++i) KAVRO_RETURN_IF_ERROR(fields[i].read(value[i]));
    return out;
  }
  return json_type_error(value, std::string("struct ") + kRecord);
}

Status check_relay_request(const Json& value) { return relay_request_from_json(value).status(); }

OrderedJson to_json(const RelayResponse& response) {
  OrderedJson out = OrderedJson::object();
  out["status"] = response.status;
  out["body"] = response.body;
  return out;
}

OrderedJson to_json(const ResourceResponse& response) {
  OrderedJson out = OrderedJson::object();
  out["status"] = response.status;
  out["body"] = response.body ? OrderedJson(*response.body) : OrderedJson(nullptr);
  out["bytes"] = response.bytes ? OrderedJson(*response.bytes) : OrderedJson(nullptr);
  out["mimeType"] = response.mime_type ? OrderedJson(*response.mime_type) : OrderedJson(nullptr);
  return out;
}

bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

Result<RelayResponse> openapi(const Config& config, const RelayRequest& request) {
  if (request.path.empty() || request.path.front() != '/' ||
      request.path.find("://") != std::string::npos) {
    return InvalidArgument("invalid ZoziZizer OpenAPI path: " + request.path);
  }
  if (!is_method_token(request.method)) {
    return InvalidArgument("invalid HTTP method: " + request.method);
  }
  HttpClientOptions options = client_options(config);
  options.total_timeout = config.limits.request_total;
  options.max_body_bytes = config.limits.openapi_answer_bytes;
  const HttpClient client(options);
  HttpRequest http;
  http.method = request.method;
  http.url = openapi_base(config) + request.path;
  http.headers.emplace_back("Authorization", "Bearer " + request.access_token);
  if (request.body) {
    http.headers.emplace_back("Content-Type", "application/json");
    http.body = *request.body;
  }
  KAVRO_ASSIGN_OR_RETURN(HttpResponse response, client.fetch(http));
  return RelayResponse{static_cast<uint16_t>(response.head.status), utf8_lossy(response.body)};
}

Result<ResourceResponse> cloud_resource(const Config& config, std::string_view url,
                                        std::string_view token, bool binary) {
  KAVRO_ASSIGN_OR_RETURN(Url checked, cloud_url(url, config.hosts));
  HttpClientOptions options = client_options(config);
  options.total_timeout = config.limits.request_total;
  const HttpClient client(options);
  HttpRequest http;
  http.url = checked.href();
  http.headers.emplace_back("Authorization", "Bearer " + std::string(token));

  std::string held;
  bool too_large = false;
  HttpSink sink;
  sink.on_body = [&](std::string_view piece) -> Status {
    if (held.size() + piece.size() > config.limits.resource_bytes) {
      too_large = true;
      return FailedPrecondition("too large");
    }
    held.append(piece);
    return Status::Ok();
  };
  const HttpOutcome outcome = client.transfer(http, sink);
  if (too_large) return FailedPrecondition("ZoziZizer resource exceeds 32 MB");
  if (!outcome.head) return Unavailable("ZoziZizer resource request failed");
  if (!outcome.ok()) return Unavailable("ZoziZizer resource interrupted");

  ResourceResponse out;
  out.status = static_cast<uint16_t>(outcome.head->status);
  if (auto type = outcome.head->header("content-type"); type && visible_ascii(*type)) {
    out.mime_type = *type;
  }
  if (binary) {
    out.bytes = std::vector<uint8_t>(held.begin(), held.end());
  } else {
    if (!is_valid_utf8(held)) return InvalidArgument("ZoziZizer resource is not UTF-8");
    out.body = std::move(held);
  }
  return out;
}

Status cloud_save_bytes(const Config& config, const std::vector<uint8_t>& bytes,
                        std::string_view path) {
  const fs::path target{std::string(path)};
  const fs::path name = target.filename();
  if (!target.is_absolute() || name.empty() || name == "." || name == ".." ||
      bytes.size() > config.limits.save_bytes) {
    return InvalidArgument("invalid ZoziZizer artifact destination or size");
  }
  try {
    std::error_code ec;
    // Parent folders are not created: the page names an existing place.
    if (!fs::is_directory(target.parent_path(), ec)) {
      return Unavailable("ZoziZizer artifact could not be saved");
    }
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!atomic_write(target, data).ok()) {
      return Unavailable("ZoziZizer artifact could not be saved");
    }
  } catch (const std::exception&) {
    return Unavailable("ZoziZizer artifact save interrupted");
  }
  return Status::Ok();
}

}  // namespace kavro::agents::zozizizer
