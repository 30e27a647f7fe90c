// card/session_actor.h
// The session task's state machine: login, first queries, then the running
// loop with requests, file listing, downloads and live audio. Every input
// arrives as one SessionMessage through handle(); nothing here waits, so time
// comes only from the clock and from timers posted on the context's runner.
// Owned by its inbox and used by one thread at a time.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card/opus_decoder.h"
#include "card/session.h"
#include "card/session_inbox.h"

namespace kavro::card {

class SessionActor {
 public:
  SessionActor(CardContext context, std::shared_ptr<BlePeripheral> peripheral,
               std::shared_ptr<SessionShared> shared, std::string code, uint8_t protocol_version,
               std::weak_ptr<SessionInbox> inbox);

  // Starts the task (notification stream, then login).
  void start();
  void handle(SessionMessage message);
  bool ended() const { return phase_ == Phase::kEnded; }

 private:
  enum class Phase { kLogin, kQueries, kRunning, kEnded };
  enum TimerKind { kPhaseTimer = 0, kRequestTimer = 1 };
  using SteadyTime = std::chrono::steady_clock::time_point;

  struct PendingRequest {
    std::string kind;
    std::function<void(ControlResponse)> on_answer;
    std::function<void()> on_dropped;  // replaced by a newer request
    std::function<void()> on_timeout;  // in-task requests only
  };
  struct FileListWait {
    Bytes buffer;
    SteadyTime deadline;
    int64_t page = 1;
    std::vector<CardFile> files;  // earlier pages
    Reply<Result<std::vector<CardFile>>> reply;
  };
  struct ActiveTransfer {
    CardFile file;
    Bytes buffer;
    SteadyTime last_progress;
    bool auto_delete = false;
    bool filect = false;
  };

  // Phases.
  void write_login();
  void on_login_notification(const Bytes& value);
  void next_query();
  void on_query_notification(const Bytes& value);
  void enter_running();
  void end_session();
  void fail(const std::string& text);
  void drop_state();

  // Running loop.
  void check_file_list_deadline();
  void handle_notification(const Bytes& value);
  void route_control_response(const Bytes& raw, const ControlResponse& response);
  void resolve_pending(const ControlResponse& response);
  void apply_to_shared(const ControlResponse& response);
  void apply_record_answer(const ControlResponse& response);
  void handle_command(ActorCommand command);
  void drain_deferred();
  void request(std::string kind, Bytes frame, std::function<void(Result<ControlResponse>)> done);
  void request_record(int op, int mode, Reply<Result<RecordStateUpdate>> reply);
  int current_mode();

  // Files.
  void handle_file_list_data(const Bytes& data);
  void handle_file_packet(const Bytes& packet);
  void start_download(command::Download command);
  void cancel_download(command::CancelDownload command);
  void finish_transfer(ActiveTransfer transfer, std::optional<std::string> error,
                       bool keep_opus = false);
  void update_transfer(const TransferProgress& progress);
  TransferProgress progress_of(const ActiveTransfer& t) const;

  // Live audio.
  void handle_audio_frame(const Bytes& chunk);

  Status ble_write(const Bytes& frame);
  void emit(Json payload);
  void arm(TimerKind kind, std::chrono::milliseconds delay);
  void arm_tick();
  SteadyTime now() const { return context_.clock.steady_now(); }

  CardContext context_;
  std::shared_ptr<BlePeripheral> peripheral_;
  std::shared_ptr<SessionShared> shared_;
  const std::string code_;
  const uint8_t protocol_version_;
  std::weak_ptr<SessionInbox> inbox_;

  Phase phase_ = Phase::kLogin;
  int login_attempt_ = 0;
  bool stream_ended_ = false;
  size_t query_index_ = 0;
  SteadyTime query_deadline_;
  uint64_t timer_generation_[2] = {0, 0};

  std::deque<ActorCommand> deferred_;  // commands held while not running or busy
  bool busy_ = false;                  // an in-task request waits for its answer
  std::optional<PendingRequest> pending_;
  std::optional<FileListWait> list_wait_;
  std::optional<ActiveTransfer> transfer_;
  StreamReassembler reassembler_;
  std::optional<CardOpusDecoder> live_decoder_;
  size_t live_frame_size_ = 80;
  uint64_t live_samples_ = 0;
  std::vector<int16_t> feed_carry_;  // fewer than 320 samples not yet handed to the sink
  uint64_t fed_samples_ = 0;         // handed to the sink or dropped with the feed off
  SteadyTime last_level_;
};

}  // namespace kavro::card
