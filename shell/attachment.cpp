// shell/attachment.cpp
#include "shell/attachment.h"

#include <filesystem>

#include "base/http_client.h"
#include "base/path_text.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;

// `cap`: the most body bytes taken; none for no cap.
HttpClient client_for(const AttachmentLimits& limits, std::optional<uint64_t> cap) {
  HttpClientOptions options;
  options.follow_redirects = true;
  options.max_redirects = 10;
  options.connect_timeout = limits.connect_timeout;
  options.idle_timeout = limits.idle_timeout;
  options.max_body_bytes = cap;
  options.proxy = limits.proxy;
  return HttpClient(std::move(options));
}

// The message for a transfer that stopped before or inside the body.
Status transfer_error(const HttpOutcome& outcome) {
  const std::string& cause = outcome.error.message();
  switch (outcome.stage) {
    case HttpStage::kRequest:
    case HttpStage::kStatus:
      return Error("fetch attachment: " + cause);
    case HttpStage::kBody:
      return Error("read attachment: " + cause);
    case HttpStage::kFolder:
      return Error("create target dir: " + cause);
    case HttpStage::kWrite:
    case HttpStage::kOk:
      break;
  }
  return Error("write attachment: " + cause);
}

bool has_file_name(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  const fs::path name = fs::path(path).filename();
  return !name.empty() && name != "." && name != "..";
}

}  // namespace

Result<OrderedJson> attachment_save(const std::string& url, const std::string& path,
                                    const AttachmentLimits& limits) {
  if (!has_file_name(path)) return Error("invalid target path");
  HttpOutcome outcome =
      client_for(limits, std::nullopt).download_to_file({.url = url}, fs::path(path));
  if (!outcome.ok()) return transfer_error(outcome);
  OrderedJson answer = OrderedJson::object();
  answer["path"] = path;
  return answer;
}

Result<std::string> attachment_text(const std::string& url, const AttachmentLimits& limits) {
  std::string body;
  HttpSink sink;
  sink.on_head = [](const HttpResponseHead& head) {
    return head.is_error() ? Error(http_status_text(head)) : Status::Ok();
  };
  sink.on_body = [&body](std::string_view piece) {
    body.append(piece);
    return Status::Ok();
  };
  HttpOutcome outcome = client_for(limits, limits.max_text_bytes).transfer({.url = url}, sink);
  if (!outcome.ok()) return transfer_error(outcome);
  return utf8_lossy(body);
}

}  // namespace kavro::shell
