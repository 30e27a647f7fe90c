// card/session.cpp
// open_session, the handle, and the two inboxes that run a SessionActor.
#include "card/session.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/thread_name.h"
#include "card/session_actor.h"
#include "card/session_inbox.h"

namespace kavro::card {
namespace {

// Runs the actor on a thread of its own until the session ends; owns that
// thread and joins it in close() (or, as a last resort, when destroyed).
class ThreadInbox final : public SessionInbox {
 public:
  // Reaps the thread if close() never did; join() returns at once when no thread is left or when
  // it is called on the session thread itself.
  ~ThreadInbox() override { join(); }
  void attach(std::unique_ptr<SessionActor> actor) { actor_ = std::move(actor); }
  // Call once, after attach(). The thread starts under thread_mu_, so a concurrent join() sees
  // either no thread or the started one.
  void start() {
    std::lock_guard lock(thread_mu_);
    thread_ = start_named_thread("card-session", [this] { run(); });
  }
  // A rejected message is destroyed when this call returns, after the lock is released, so a reply
  // it carries is dropped without mu_ held.
  void post(SessionMessage message) override {
    std::lock_guard lock(mu_);
    if (stopped_) return;  // dropped: a command's reply counts as dropped
    queue_.push_back(std::move(message));
    cv_.notify_one();
  }
  // HandleDropped makes the actor end the session, and join() waits for run() to return. If the
  // thread had already stopped, the post is rejected and join() still reaps it.
  void close() override {
    post(message::HandleDropped{});
    join();
  }

 private:
  // The actor's start() runs before any message. Messages are then handled one at a time and
  // outside the lock, so posts made from inside handle() only queue.
  void run() {
    actor_->start();
    while (!actor_->ended()) {
      SessionMessage next;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      actor_->handle(std::move(next));
    }
    // The leftover queue is swapped out under the lock but destroyed outside it. Reply callbacks
    // therefore run without mu_ held, and one that posts again cannot deadlock on it.
    std::deque<SessionMessage> dropped;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      dropped.swap(queue_);
    }
    dropped.clear();  // their replies count as dropped
    actor_.reset();
  }
  // The thread is moved out under thread_mu_ and joined outside it, so of two concurrent callers
  // only one waits. The id check is there because a thread cannot join itself.
  void join() {
    std::thread finished;
    {
      std::lock_guard lock(thread_mu_);
      if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
      finished = std::move(thread_);
    }
    finished.join();
  }

  std::unique_ptr<SessionActor> actor_;  // used by the session thread only
  std::mutex mu_;                        // guards queue_, stopped_
  std::condition_variable cv_;
  std::deque<SessionMessage> queue_;
  bool stopped_ = false;
  std::mutex thread_mu_;  // guards thread_
  std::thread thread_;
};

// Runs the actor on whichever thread posts; posts made while it runs queue up.
class InlineInbox final : public SessionInbox {
 public:
  void attach(std::unique_ptr<SessionActor> actor) { actor_ = std::move(actor); }
  // draining_ goes up before the actor starts, so posts made during start() only queue; drain()
  // then handles them on this thread.
  void start() {
    {
      std::lock_guard lock(mu_);
      draining_ = true;
    }
    actor_->start();
    drain();
  }
  // The first poster that finds nobody draining handles every queued message on its own thread.
  // Posts made meanwhile, even from inside handle(), only queue, so handle() is never reentered.
  void post(SessionMessage message) override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      queue_.push_back(std::move(message));
      if (draining_) return;
      draining_ = true;
    }
    drain();
  }
  // Does not wait: with nobody draining, the session ends within this call; otherwise it ends when
  // the current drainer reaches the message.
  void close() override { post(message::HandleDropped{}); }

 private:
  // draining_ is cleared under the same lock as the empty check. A concurrent post therefore
  // either lands in the queue this loop drains or makes its poster the next drainer.
  void drain() {
    for (;;) {
      SessionMessage next;
      {
        std::lock_guard lock(mu_);
        if (actor_->ended()) {
          stopped_ = true;
          queue_.clear();
        }
        if (queue_.empty()) {
          draining_ = false;
          return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      actor_->handle(std::move(next));
    }
  }

  std::unique_ptr<SessionActor> actor_;
  std::mutex mu_;  // guards queue_, draining_, stopped_
  std::deque<SessionMessage> queue_;
  bool draining_ = false;
  bool stopped_ = false;
};

bool contains(const std::vector<std::string>& uuids, const char* uuid) {
  return std::find(uuids.begin(), uuids.end(), uuid) != uuids.end();
}

}  // namespace

SessionActorHandle::SessionActorHandle(std::shared_ptr<SessionInbox> inbox,
                                       std::shared_ptr<SessionShared> shared)
    : inbox_(std::move(inbox)), shared_(std::move(shared)) {}

// Closes the session held so far first, which in thread mode blocks until that session's thread is
// joined.
SessionActorHandle& SessionActorHandle::operator=(SessionActorHandle&& other) noexcept {
  if (this != &other) {
    close();
    inbox_ = std::move(other.inbox_);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

SessionActorHandle::~SessionActorHandle() { close(); }

// Moving inbox_ out makes a second call, or the destructor after close(), do nothing.
void SessionActorHandle::close() {
  if (std::shared_ptr<SessionInbox> inbox = std::move(inbox_)) inbox->close();
}

void SessionActorHandle::send(ActorCommand command) {
  // A closed handle drops the command (and with it its reply).
  if (inbox_) inbox_->post(message::Command{std::move(command)});
}

void SessionActorHandle::send_request(std::string kind, Bytes frame,
                                      Reply<Result<ControlResponse>> reply) {
  send(command::Request{std::move(kind), std::move(frame), std::move(reply)});
}

// If the command is dropped, get() on this future throws std::future_error with broken_promise.
std::future<Result<ControlResponse>> SessionActorHandle::send_request(std::string kind,
                                                                      Bytes frame) {
  Reply<Result<ControlResponse>> reply;
  std::future<Result<ControlResponse>> answer = reply.get_future();
  send_request(std::move(kind), std::move(frame), std::move(reply));
  return answer;
}

Result<SessionActorHandle> open_session(const CardContext& context,
                                        std::shared_ptr<BlePeripheral> peripheral,
                                        const DiscoveredDevice& device,
                                        const std::string& manufacturer_code) {
  if (Status connected = peripheral->connect(); !connected.ok()) {
    (void)peripheral->disconnect();
    return Unavailable("连接失败 / connect failed: " + connected.message());
  }
  auto failed = [&](Status status) -> Result<SessionActorHandle> {
    (void)peripheral->disconnect();  // the link would otherwise stay up
    return status;
  };
  Result<std::vector<std::string>> services = peripheral->services();
  if (!services.ok()) return failed(Unavailable("service discovery failed: " + services.error()));
  if (!contains(*services, kPrimaryServiceUuid)) {
    return failed(
        FailedPrecondition("设备缺少录音卡主服务 / device missing NewView primary service"));
  }
  Result<std::vector<std::string>> chars = peripheral->characteristics();
  if (!chars.ok() || !contains(*chars, kWriteCharacteristicUuid)) {
    return failed(FailedPrecondition("设备缺少写特征 / device missing write characteristic"));
  }
  if (!contains(*chars, kNotifyCharacteristicUuid)) {
    return failed(FailedPrecondition("设备缺少通知特征 / device missing notify characteristic"));
  }
  if (Status s = peripheral->subscribe(kNotifyCharacteristicUuid); !s.ok()) {
    return failed(Unavailable("subscribe failed: " + s.message()));
  }
  // The first manufacturer-data entry that parse_advertisement accepts wins, and its protocol
  // version overrides the discovered one. A failed properties() call keeps the discovered values.
  std::optional<AdvertisementFacts> facts;
  if (Result<AdvertisedProperties> props = peripheral->properties(); props.ok()) {
    for (const auto& [company, payload] : props->manufacturer_data) {
      if ((facts = parse_advertisement(payload))) break;
    }
  }
  const uint8_t version = facts ? facts->protocol_version : device.protocol_version;

  auto shared = std::make_shared<SessionShared>();
  CardDeviceInfo& info = shared->session.device;
  info.id = device.id;
  info.name = device.name;
  info.mac = device.id;
  info.protocol_version = version;
  if (facts) info.sku = facts->sku;

  // The actor holds the inbox only weakly, so the handle is what keeps the inbox alive.
  std::shared_ptr<SessionInbox> inbox;
  // Inline mode: the actor's start, including its login write, runs on this thread before the
  // handle is returned.
  if (context.inline_task) {
    auto in = std::make_shared<InlineInbox>();
    in->attach(std::make_unique<SessionActor>(context, peripheral, shared, manufacturer_code,
                                              version, in));
    inbox = in;
    SessionActorHandle handle(inbox, shared);
    in->start();
    return handle;
  }
  auto in = std::make_shared<ThreadInbox>();
  in->attach(
      std::make_unique<SessionActor>(context, peripheral, shared, manufacturer_code, version, in));
  in->start();
  return SessionActorHandle(in, shared);
}

}  // namespace kavro::card
