// agents/zozizizer_acp.cpp
// One thread per stream, in the state's thread group. Lock order: the table
// mutex, then a reader's send mutex; a reader never takes the table mutex
// while holding its own.
#include "agents/zozizizer_acp.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/http_client.h"
#include "base/json_parse.h"
#include "base/log.h"
#include "base/path_text.h"
#include "base/url.h"
#include "base/uuid.h"

namespace kavro::agents {
namespace {

using zozizizer::kLogTarget;

// Sent to the page as an "error" message when a kept stream's transfer ends in failure, but not
// when the page itself went away.
constexpr char kInterrupted[] = "ZoziZizer connection interrupted";

// Accepts only tab and bytes 32 to 126. An empty text passes here, so callers check emptiness
// separately.
bool visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 32 && u <= 126))) return false;
  }
  return true;
}

// Each byte becomes a number from 0 to 255, so bytes that are not valid UTF-8 still pass through
// JSON; "hi" becomes [104,105]. The uint8_t cast keeps bytes of 128 and above from turning
// negative where char is signed.
OrderedJson chunk_message(std::string_view piece) {
  OrderedJson bytes = OrderedJson::array();
  for (char c : piece) bytes.push_back(static_cast<uint8_t>(c));
  OrderedJson out = OrderedJson::object();
  out["kind"] = "chunk";
  out["bytes"] = std::move(bytes);
  return out;
}

OrderedJson kind_message(const char* kind) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = kind;
  return out;
}

// The page's side of one stream: once aborted, nothing more reaches it.
class Reader {
 public:
  explicit Reader(ChannelSend send) : send_(std::move(send)) {}

  // False when aborted or when the page refused the message.
  bool deliver(const OrderedJson& message) {
    // Sending under the same mutex as abort() means that once abort() returns, no send is in
    // progress and none follows.
    std::lock_guard lock(mu_);
    if (aborted_) return false;
    return send_(message).ok();
  }
  void abort() {
    std::lock_guard lock(mu_);
    aborted_ = true;
    // Also sets the flag the transfer polls (request.cancel), so an abort stops the network read
    // as well as delivery.
    cancel_.store(true);
  }
  bool aborted() const {
    std::lock_guard lock(mu_);
    return aborted_;
  }
  const std::atomic<bool>* cancel_flag() const { return &cancel_; }

 private:
  mutable std::mutex mu_;  // guards aborted_ and every send
  bool aborted_ = false;
  std::atomic<bool> cancel_{false};
  ChannelSend send_;
};

// Copied whole out of the table by post(), so a request runs without the table lock held.
struct Connection {
  std::string url;
  std::string token;
  std::string connection_id;
  std::string owner;
  std::shared_ptr<const HttpClient> post_client;  // built at open, reused by posts
  std::shared_ptr<Reader> reader;
};

// What the stream's thread hands the opener: the head, or how it failed.
struct HeadOrFailure {
  std::optional<HttpResponseHead> head;
  HttpFailure failure = HttpFailure::kNone;
};

}  // namespace

// Held by shared pointer and captured by every stream thread, so a thread can still take the table
// lock at its end.
struct ZoziZizerAcpState::Inner {
  mutable std::mutex mu;  // guards table
  std::unordered_map<std::string, Connection> table;

  // Readers of streams still opening (not yet in the table), so that
  // close_all() reaches them too.
  std::vector<std::shared_ptr<Reader>> opening;
};

OrderedJson to_json(const CloudOpenResponse& response) {
  OrderedJson out = OrderedJson::object();
  out["status"] = response.status;
  out["handle"] = response.handle ? OrderedJson(*response.handle) : OrderedJson(nullptr);
  out["connectionId"] =
      response.connection_id ? OrderedJson(*response.connection_id) : OrderedJson(nullptr);
  return out;
}

ZoziZizerAcpState::ZoziZizerAcpState() : inner_(std::make_shared<Inner>()) {}

ZoziZizerAcpState::~ZoziZizerAcpState() { close_all(); }

// Readers are aborted and the table cleared under the lock, but the join happens after it is
// released. Stream threads take the same lock as they finish, so joining under it would deadlock.
void ZoziZizerAcpState::close_all() {
  {
    std::lock_guard lock(inner_->mu);
    for (auto& [handle, connection] : inner_->table) connection.reader->abort();
    inner_->table.clear();
    for (auto& reader : inner_->opening) reader->abort();
  }
  streams_.join_all();
}

Result<CloudOpenResponse> ZoziZizerAcpState::open(const zozizizer::Config& config,
                                                  std::string_view url, std::string_view token,
                                                  std::string_view owner, ChannelSend send) {
  // A URL outside config.hosts fails here, before any client or thread exists.
  KAVRO_ASSIGN_OR_RETURN(Url checked, zozizizer::cloud_url(url, config.hosts));

  // Two clients share the options. The stream client gets the head limit; the post client gets a
  // total limit and a body cap instead.
  HttpClientOptions options = zozizizer::client_options(config);
  options.connect_timeout = config.limits.connect;
  options.head_timeout = config.limits.stream_head;
  auto stream_client = std::make_shared<const HttpClient>(options);
  options.head_timeout = std::chrono::milliseconds(0);
  options.total_timeout = config.limits.request_total;
  options.max_body_bytes = config.limits.post_answer_bytes;  // over it: "...unreadable"
  auto post_client = std::make_shared<const HttpClient>(options);

  HttpRequest request;
  request.url = checked.href();
  request.headers = {{"Authorization", "Bearer " + std::string(token)},
                     {"Accept", "text/event-stream"}};
  auto reader = std::make_shared<Reader>(std::move(send));
  request.cancel = reader->cancel_flag();

  // Two one-shot handoffs. The thread passes the head, or its failure, to open(). open() passes
  // the keep decision back: a handle, or nullopt to drop the stream. Every return after spawn sets
  // the decision exactly once.
  auto head_promise = std::make_shared<std::promise<HeadOrFailure>>();
  std::future<HeadOrFailure> head_future = head_promise->get_future();
  auto decision = std::make_shared<std::promise<std::optional<std::string>>>();
  std::shared_future<std::optional<std::string>> decided = decision->get_future().share();

  {
    std::lock_guard lock(inner_->mu);
    inner_->opening.push_back(reader);
  }
  // However open() ends, the reader is no longer opening.
  const std::shared_ptr<void> opened(nullptr, [inner = inner_, reader](void*) {
    std::lock_guard lock(inner->mu);
    std::erase(inner->opening, reader);
  });
  streams_.spawn("agent-stream", [inner = inner_, stream_client, request = std::move(request),
                                  reader, head_promise, decided]() mutable {
    bool head_given = false;
    std::optional<std::string> handle;
    bool page_gone = false;
    HttpSink sink;
    // Blocks the transfer inside the head callback until open() decides. A nullopt decision
    // returns an error, which ends the transfer.
    sink.on_head = [&](const HttpResponseHead& head) -> Status {
      head_given = true;
      head_promise->set_value(HeadOrFailure{head, HttpFailure::kNone});
      handle = decided.get();
      return handle ? Status::Ok() : Cancelled("not kept");
    };
    // A refused delivery, because of an abort or because the page rejected it, cancels the
    // transfer. page_gone keeps the thread from sending an error to a page that is gone.
    sink.on_body = [&](std::string_view piece) -> Status {
      if (!reader->deliver(chunk_message(piece))) {
        page_gone = true;
        return Cancelled("the page's channel is gone");
      }
      return Status::Ok();
    };
    const HttpOutcome outcome = stream_client->transfer(request, sink);
    // A transfer that ended before any head still releases open(), passing along the failure kind
    // so a timeout can be told apart.
    if (!head_given) head_promise->set_value(HeadOrFailure{std::nullopt, outcome.failure});
    // Only a kept stream that was not closed by close(), close_owner() or close_all() tells the
    // page it ended.
    if (handle && !reader->aborted()) {
      if (!outcome.ok() && !page_gone) {
        OrderedJson error = kind_message("error");
        error["message"] = kInterrupted;
        (void)reader->deliver(error);
      }
      bool removed = false;
      {
        std::lock_guard lock(inner->mu);
        // An abort comes with the entry's removal, under this lock.
        if (!reader->aborted()) {
          auto it = inner->table.find(*handle);
          if (it != inner->table.end() && it->second.reader == reader) inner->table.erase(it);
          removed = true;
        }
      }
      // Sent outside the table lock, so the thread never holds the table mutex while taking the
      // reader's.
      if (removed) (void)reader->deliver(kind_message("closed"));
    }
  });

  // The client's own head limit ends the wait; the margin only guards
  // against a transfer that never returns.
  const auto wait = config.limits.stream_head + config.limits.connect + std::chrono::seconds(5);
  if (head_future.wait_for(wait) != std::future_status::ready) {
    // The abort sets the cancel flag to stop the transfer. The nullopt decision releases on_head
    // if a head arrives late.
    reader->abort();
    decision->set_value(std::nullopt);
    return Status(StatusCode::kDeadlineExceeded, "ZoziZizer connection timed out");
  }
  HeadOrFailure arrived = head_future.get();
  if (!arrived.head) {
    decision->set_value(std::nullopt);
    if (arrived.failure == HttpFailure::kTimeout) {
      return Status(StatusCode::kDeadlineExceeded, "ZoziZizer connection timed out");
    }
    return Unavailable("ZoziZizer connection failed");
  }
  const HttpResponseHead& head = *arrived.head;
  logging::log_info(kLogTarget,
                    "[workbuddy-acp-http] method=GET status=" + std::to_string(head.status));
  CloudOpenResponse result;
  result.status = static_cast<uint16_t>(head.status);
  // A status outside 200 to 299 is returned with no handle or connection id, and the stream is
  // dropped.
  if (head.status < 200 || head.status > 299) {
    decision->set_value(std::nullopt);
    return result;
  }
  std::optional<std::string> id = head.header("acp-connection-id");
  // The id is sent back as the Acp-Connection-Id header on every post, so it must be non-empty and
  // printable.
  if (!id || id->empty() || !visible_ascii(*id)) {
    decision->set_value(std::nullopt);
    return Unavailable("ZoziZizer ACP connection ID missing");
  }
  std::string handle = new_uuid_v4();
  {
    // The decision is given under the table lock and the entry added before the lock is released.
    // A stream that ends at once then always finds its entry to remove.
    std::lock_guard lock(inner_->mu);
    decision->set_value(handle);
    inner_->table.emplace(handle, Connection{checked.href(), std::string(token), *id,
                                             std::string(owner), std::move(post_client), reader});
  }
  result.handle = std::move(handle);
  result.connection_id = std::move(id);
  return result;
}

Result<zozizizer::RelayResponse> ZoziZizerAcpState::post(std::string_view owner,
                                                         std::string_view handle,
                                                         std::string_view body) {
  // The limit is the same for every connection; tested before parsing.
  if (body.size() > zozizizer::Limits{}.rpc_bytes) {
    return InvalidArgument("ZoziZizer RPC request too large");
  }
  const Result<Json> parsed = parse_json(body);
  if (!parsed.ok()) return InvalidArgument("invalid ZoziZizer RPC request");
  // A valid JSON value that is not an object is reported with the version error.
  if (!parsed->is_object()) return InvalidArgument("invalid ZoziZizer RPC version");
  auto version = parsed->find("jsonrpc");
  if (version == parsed->end() || !version->is_string() || *version != "2.0") {
    return InvalidArgument("invalid ZoziZizer RPC version");
  }
  Connection connection;
  {
    std::lock_guard lock(inner_->mu);
    auto it = inner_->table.find(std::string(handle));
    if (it == inner_->table.end()) return NotFound("ZoziZizer connection closed");
    connection = it->second;
  }
  // An unknown handle answers NotFound before ownership is checked.
  if (connection.owner != owner) {
    return Status(StatusCode::kPermissionDenied, "ZoziZizer connection owner mismatch");
  }
  HttpRequest request;
  request.method = "POST";
  request.url = connection.url;
  request.headers = {{"Authorization", "Bearer " + connection.token},
                     {"Acp-Connection-Id", connection.connection_id},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"}};
  request.body = std::string(body);
  std::string received;
  HttpSink sink;
  sink.on_body = [&received](std::string_view piece) {
    received.append(piece);
    return Status::Ok();
  };
  const HttpOutcome outcome = connection.post_client->transfer(request, sink);
  // With no head, the submission failed. With a head but a failed body, for example over the post
  // client's byte cap, the response is unreadable.
  if (!outcome.head) return Unavailable("ZoziZizer RPC submission failed");
  if (!outcome.ok()) return Unavailable("ZoziZizer RPC response unreadable");
  const long status = outcome.head->status;
  std::string text = utf8_lossy(received);
  logging::log_info(kLogTarget,
                    "[workbuddy-acp-http] method=POST status=" + std::to_string(status));
  // On 406 the log notes whether the answer mentions the JSON and event-stream types, using plain
  // substring checks.
  if (status == 406) {
    const auto flag = [&text](std::string_view what) {
      return text.find(what) != std::string::npos ? "true" : "false";
    };
    logging::log_warn(kLogTarget, std::string("[workbuddy-acp-http] negotiation-rejected "
                                              "requires_json=") +
                                      flag("application/json") +
                                      " requires_sse=" + flag("text/event-stream"));
  }
  return zozizizer::RelayResponse{static_cast<uint16_t>(status), std::move(text)};
}

// Closing an unknown or already closed handle succeeds. Only another owner's handle is refused.
Status ZoziZizerAcpState::close(std::string_view owner, std::string_view handle) {
  std::lock_guard lock(inner_->mu);
  auto it = inner_->table.find(std::string(handle));
  if (it == inner_->table.end()) return Status::Ok();
  if (it->second.owner != owner) {
    return Status(StatusCode::kPermissionDenied, "ZoziZizer connection owner mismatch");
  }
  it->second.reader->abort();
  inner_->table.erase(it);
  return Status::Ok();
}

// Drops every connection of `label` without an owner error. Each reader is aborted, so its thread
// sends no "closed".
void ZoziZizerAcpState::close_owner(std::string_view label) {
  std::lock_guard lock(inner_->mu);
  for (auto it = inner_->table.begin(); it != inner_->table.end();) {
    if (it->second.owner == label) {
      it->second.reader->abort();
      it = inner_->table.erase(it);
    } else {
      ++it;
    }
  }
}

// Streams still opening are not counted; only table entries are.
size_t ZoziZizerAcpState::connection_count() const {
  std::lock_guard lock(inner_->mu);
  return inner_->table.size();
}

}  // namespace kavro::agents
