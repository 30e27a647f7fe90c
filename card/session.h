// card/session.h
// A connected card's session: open_session connects and prepares the card and
// starts the session task, which alone writes to the card and reads its
// notifications. It logs in, reads version, battery and memory, then serves
// the commands sent through the SessionActorHandle, routes answers, file data
// and live audio, and reports on "recording-card-event". Dropping the handle
// ends the session and joins the task's thread. Handles are used from any
// thread; each command carries a one-shot Reply (card/reply.h).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "base/task_runner.h"
#include "card/ble.h"
#include "card/protocol.h"
#include "card/records.h"
#include "card/reply.h"

namespace kavro::framework {
class App;
}

namespace kavro::card {

inline constexpr char kCardEvent[] = "recording-card-event";
// A session refuses to log in without the manufacturer code.
inline constexpr char kCodeNotSet[] = "厂商码未设置，请先输入厂商码 / manufacturer code not set";

// Every duration of the session; the defaults are the card's.
struct CardTimings {
  std::chrono::milliseconds login_attempt{3000};
  std::chrono::milliseconds query_deadline{1500};
  std::chrono::milliseconds query_wait{500};
  std::chrono::milliseconds tick{2000};
  std::chrono::milliseconds request_timeout{4000};
  std::chrono::milliseconds file_list_deadline{8000};
  std::chrono::milliseconds progress_interval{250};
  std::chrono::milliseconds level_interval{200};
  // The manager's background tasks.
  std::chrono::milliseconds scan_poll{500};
  std::chrono::milliseconds reconnect_watch{5000};
  std::chrono::milliseconds reconnect_pass{600};
  int reconnect_passes = 10;
};

// Where decoded live audio goes while the live feed is on: the live session
// registered as the card's feed target (set once at start-up). It receives
// 16 kHz mono samples in whole multiples of 320 and the elapsed time at the
// end of what it was handed; it answers whether a target was set. Called on
// the session task's thread.
using CardPcmSink = std::function<bool(std::span<const int16_t> samples, uint64_t elapsed_ms)>;
inline constexpr size_t kCardFeedFrame = 320;  // samples per live frame (20 ms)

// The services a session uses, all outliving it.
struct CardContext {
  framework::App& app;  // events and the content folder
  TaskRunner& timers;   // time-outs and the tick
  const Clock& clock;
  CardTimings timings;
  CardPcmSink live_sink;                         // empty: live audio reaches no session
  const std::atomic<bool>* live_feed = nullptr;  // none: off
  // Test seam: run the task on the caller's thread as messages arrive instead
  // of on a thread of its own.
  bool inline_task = false;
};

// What the manager and the commands read of a session.
struct SharedSession {
  std::optional<Battery> battery;
  std::optional<CardMemory> memory;
  std::optional<CardRecordingState> recording;
  CardDeviceInfo device;
  std::vector<CardFile> files;
  std::optional<TransferProgress> transfer;
  bool connected = true;
};

struct SessionShared {
  std::mutex mu;  // the session lock: guards `session`
  SharedSession session;
  std::atomic<bool> closed{false};
};

namespace command {
struct Request {
  std::string kind;
  Bytes frame;
  Reply<Result<ControlResponse>> reply;
};
struct ListFiles {
  Reply<Result<std::vector<CardFile>>> reply;
};
struct Download {
  CardFile file;
  bool auto_delete = false;
  Reply<Status> reply;
};
struct CancelDownload {
  Reply<Status> reply;
};
struct StartRecording {
  int mode = 0;  // 0 meeting, 1 call, 2 media
  Reply<Result<RecordStateUpdate>> reply;
};
struct StopRecording {
  Reply<Result<RecordStateUpdate>> reply;
};
struct PauseOrResume {
  bool pause = true;
  Reply<Result<RecordStateUpdate>> reply;
};
struct Mark {
  Reply<Status> reply;
};
}  // namespace command

using ActorCommand = std::variant<command::Request, command::ListFiles, command::Download,
                                  command::CancelDownload, command::StartRecording,
                                  command::StopRecording, command::PauseOrResume, command::Mark>;

class SessionInbox;

// The manager's hold on a session and the owner of its task's thread.
// Destroying it closes the session. Never destroy the last hold on the
// session task's own thread (it could not join itself): reply callbacks hold
// the SessionShared, not the handle.
class SessionActorHandle {
 public:
  SessionActorHandle(std::shared_ptr<SessionInbox> inbox, std::shared_ptr<SessionShared> shared);
  SessionActorHandle(SessionActorHandle&&) noexcept = default;
  SessionActorHandle& operator=(SessionActorHandle&&) noexcept;
  ~SessionActorHandle();

  // Never blocks. After the task ended the command is dropped: its reply
  // counts as dropped (the caller's "interrupted").
  void send(ActorCommand command);
  // send_request: a Request and its answer.
  void send_request(std::string kind, Bytes frame, Reply<Result<ControlResponse>> reply);
  std::future<Result<ControlResponse>> send_request(std::string kind, Bytes frame);
  // Ends the session (pending commands are dropped) and waits for its task's
  // thread to finish; later calls do nothing. Blocks at most for the card
  // call the task is in.
  void close();

  SessionShared& shared() const { return *shared_; }
  std::shared_ptr<SessionShared> shared_ptr() const { return shared_; }
  bool closed() const { return shared_->closed.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<SessionInbox> inbox_;
  std::shared_ptr<SessionShared> shared_;
};

// Connects, checks the card's service and characteristics, subscribes, and
// starts the task. Failures (the peripheral is then disconnected again):
// "连接失败 / connect failed: {error}", "service discovery failed: {error}",
// "设备缺少录音卡主服务 / device missing NewView primary service",
// "设备缺少写特征 / device missing write characteristic",
// "设备缺少通知特征 / device missing notify characteristic", "subscribe failed: {error}".
Result<SessionActorHandle> open_session(const CardContext& context,
                                        std::shared_ptr<BlePeripheral> peripheral,
                                        const DiscoveredDevice& device,
                                        const std::string& manufacturer_code);

}  // namespace kavro::card
