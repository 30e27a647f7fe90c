// testing/dashscope_fake.cpp
#include "testing/dashscope_fake.h"

#include "base/encoding.h"

namespace kavro::testing {

// Starts the loopback server first and passes its error through unchanged. The frame handler keeps
// a raw pointer to the fake rather than owning it.
Result<std::unique_ptr<DashScopeFake>> DashScopeFake::start() {
  Result<std::unique_ptr<WebSocketServer>> server = WebSocketServer::start();
  if (!server.ok()) return server.status();
  std::unique_ptr<DashScopeFake> fake(new DashScopeFake());
  fake->server_ = std::move(*server);
  DashScopeFake* self = fake.get();
  fake->server_->on_frame([self](const WsReceived& frame) {
    // One lock covers the whole frame, including the script call, so events_, problems_ and
    // script_ change together. A script that calls events(), problems() or on_event() would try to
    // lock mu_ a second time.
    std::lock_guard lock(self->mu_);
    // A binary frame is reported only as a problem. It is not recorded as an event and gets no
    // reply.
    if (frame.kind != WsReceived::Kind::kText) {
      self->problems_.push_back("a binary frame of " + std::to_string(frame.data.size()) +
                                " bytes");
      return std::vector<WsAction>{};
    }
    DashScopeEventSeen seen;
    seen.connection = frame.connection;
    seen.raw = frame.data;
    // Parses without throwing. Malformed text gives a discarded value, which the next check
    // catches.
    seen.event = Json::parse(frame.data, nullptr, false);
    if (seen.event.is_discarded() || !seen.event.is_object() || !seen.event.contains("type") ||
        !seen.event["type"].is_string()) {
      // Such a frame is still recorded below with an empty type, so it gets no default reply,
      // though a script still sees it.
      self->problems_.push_back("not an event: " + frame.data.substr(0, 80));
    } else {
      seen.type = seen.event["type"].get<std::string>();
      if (seen.type == "input_audio_buffer.append") {
        auto audio = seen.event.find("audio");
        Result<std::string> decoded = audio != seen.event.end() && audio->is_string()
                                          ? base64_decode(audio->get<std::string>())
                                          : Result<std::string>(InvalidArgument("no audio"));
        // An append is accepted only when it has exactly two members (its type and a Base64
        // "audio") and the audio decodes. Otherwise its audio stays empty.
        if (!decoded.ok() || seen.event.size() != 2) {
          self->problems_.push_back("a bad append: " + frame.data.substr(0, 80));
        } else {
          seen.audio = *decoded;
        }
      }
    }
    self->events_.push_back(seen);
    std::vector<std::string> replies;
    // Once a script is set, it replaces the default reply entirely, including the answer to
    // session.finish.
    if (self->script_) {
      replies = self->script_(seen);
    } else if (seen.type == "session.finish") {
      replies.push_back(R"({"type":"session.finished","event_id":"evt_end"})");
    }
    std::vector<WsAction> actions;
    for (std::string& r : replies) actions.push_back(WsAction::text(std::move(r)));
    return actions;
  });
  return fake;
}

void DashScopeFake::on_event(
    std::function<std::vector<std::string>(const DashScopeEventSeen&)> script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<DashScopeEventSeen> DashScopeFake::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> DashScopeFake::problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

}  // namespace kavro::testing
