// card/card_commands.cpp
// Requests from the card commands to the session task, with their time limits
// (delayed tasks on the manager's timers) and their "timed out" and
// "interrupted" texts.
#include "card/card_commands.h"

#include <memory>
#include <mutex>

#include "card/file_list.h"

namespace kavro::card {
namespace {

// One command's answer: whichever of the session's reply and the time limit
// comes first gives it; the other finds it given.
class CommandAnswer {
 public:
  explicit CommandAnswer(CardCommandDone done) : done_(std::move(done)) {}
  // give swaps the callback out under the lock and calls it outside the lock. The first give, from
  // the reply or from the timer, runs done; the later one finds it empty. Calling done unlocked
  // lets it take time or re-enter without holding mu_.
  void give(Result<OrderedJson> value) {
    CardCommandDone done;
    {
      std::lock_guard lock(mu_);
      done.swap(done_);
    }
    if (done) done(std::move(value));
  }

 private:
  std::mutex mu_;  // guards done_
  CardCommandDone done_;
};

// A reply for the session task that answers `done` with `convert` of its
// value, with `interrupted` when the task drops the command, or with
// `timed_out` once `limit` has passed first.
template <typename V>
Reply<V> answer_within(RecordingCardManager& manager, std::chrono::milliseconds limit,
                       std::string timed_out, std::string interrupted, CardCommandDone done,
                       std::function<Result<OrderedJson>(V)> convert) {
  auto answer = std::make_shared<CommandAnswer>(std::move(done));
  // A manager without timers sets no limit, so the answer comes only from the session task.
  if (TaskRunner* timers = manager.timers()) {
    // The timer task holds its own reference to answer, which keeps it alive until the reply and
    // the timer have both run.
    timers->post_after(
        limit, [answer, timed_out = std::move(timed_out)] { answer->give(Error(timed_out)); });
  }
  return Reply<V>([answer, interrupted = std::move(interrupted),
                   convert = std::move(convert)](std::optional<V> value) {
    // An empty optional means the session task dropped the command without producing a value.
    if (!value) return answer->give(Error(interrupted));
    answer->give(convert(std::move(*value)));
  });
}

// The answer of a command that only succeeds or fails: null, or the failure.
Result<OrderedJson> null_or_failure(const Status& status) {
  if (!status.ok()) return status;
  return OrderedJson(nullptr);
}

// An "error" frame answered the request: the card refused it.
Status refused(const ControlResponse& response, const std::string& kind) {
  // Any key other than "error" counts as acceptance here; the fields are read by the caller.
  if (response.key != "error") return Status::Ok();
  return Error(kind + " failed: device reported an error");
}

// The session for the commands whose closed channel fails at once.
Result<std::shared_ptr<SessionActorHandle>> open_handle(RecordingCardManager& manager) {
  // Unlike session_handle alone, this fails at once with "session closed" when the session has
  // already ended.
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<SessionActorHandle> handle, manager.session_handle());
  if (handle->closed()) return Error("session closed");
  return handle;
}

// The answer of a command that waits for the card's state after a record request.
Result<OrderedJson> record_answer(Result<RecordStateUpdate> update) {
  return null_or_failure(update.status());
}

}  // namespace

void query_card(RecordingCardManager& manager, const std::string& kind, CardCommandDone done,
                const CardCommandLimits& limits) {
  // The kind goes straight into the frame, so "battery" sends "*APP#battery#".
  if (kind != "version" && kind != "battery" && kind != "memory") {
    return done(Error("unknown query kind: " + kind));
  }
  Result<std::shared_ptr<SessionActorHandle>> handle = manager.session_handle();
  if (!handle.ok()) return done(handle.status());
  // The converter keeps its own reference to the shared state, so it can update the session record
  // even after the handle is gone.
  std::shared_ptr<SessionShared> shared = (*handle)->shared_ptr();
  (*handle)->send_request(
      kind, to_bytes("*APP#" + kind + "#"),
      answer_within<Result<ControlResponse>>(
          manager, limits.query, kind + " timed out", kind + " interrupted", std::move(done),
          [shared, kind](Result<ControlResponse> answer) -> Result<OrderedJson> {
            KAVRO_ASSIGN_OR_RETURN(ControlResponse r, std::move(answer));
            KAVRO_RETURN_IF_ERROR(refused(r, kind));
            std::lock_guard lock(shared->mu);
            SharedSession& s = shared->session;
            if (kind == "version") {
              // Fields are read by index from the response; for battery and memory, a missing or
              // non-numeric field becomes 0.
              s.device.software_version = r.text(2);
              s.device.hardware_version = r.text(3);
            } else if (kind == "battery") {
              s.battery = Battery{r.number(2).value_or(0), r.number(3).value_or(0),
                                  r.number(4).value_or(0)};
            } else {
              s.memory = CardMemory{r.number(2).value_or(0), r.number(3).value_or(0)};
            }
            return OrderedJson(nullptr);
          }));
}

void record_card(RecordingCardManager& manager, const std::string& action,
                 const std::optional<std::string>& mode, CardCommandDone done,
                 const CardCommandLimits& limits) {
  Result<std::shared_ptr<SessionActorHandle>> handle = manager.session_handle();
  if (!handle.ok()) return done(handle.status());
  // "media" maps to 2 and "call" to 1; any other mode, or none, maps to 0.
  const int mode_number = mode == "media" ? 2 : mode == "call" ? 1 : 0;
  const std::string timed_out = "设备未响应 / device did not respond";
  const std::string interrupted = "请求被中断 / request interrupted";
  // state_reply moves done into the reply, so it may run only once. Each branch calls it at most
  // once, and the unknown-action path at the end still owns done because no branch ran.
  auto state_reply = [&] {
    return answer_within<Result<RecordStateUpdate>>(manager, limits.record, timed_out, interrupted,
                                                    std::move(done), record_answer);
  };
  if (action == "start")
    return (*handle)->send(command::StartRecording{mode_number, state_reply()});
  if (action == "stop") return (*handle)->send(command::StopRecording{state_reply()});
  if (action == "pause") return (*handle)->send(command::PauseOrResume{true, state_reply()});
  if (action == "resume") return (*handle)->send(command::PauseOrResume{false, state_reply()});
  if (action == "mark") {
    // mark answers with a plain Status, so null_or_failure converts it directly.
    return (*handle)->send(command::Mark{answer_within<Status>(
        manager, limits.record, timed_out, interrupted, std::move(done), null_or_failure)});
  }
  done(Error("unknown record action: " + action));
}

void list_card_files(RecordingCardManager& manager, CardCommandDone done,
                     const CardCommandLimits& limits) {
  Result<std::shared_ptr<SessionActorHandle>> handle = open_handle(manager);
  if (!handle.ok()) return done(handle.status());
  (*handle)->send(command::ListFiles{answer_within<Result<std::vector<CardFile>>>(
      manager, limits.list_files, "file list timed out", "file list interrupted", std::move(done),
      [](Result<std::vector<CardFile>> files) -> Result<OrderedJson> {
        if (!files.ok()) return files.status();
        // A successful listing becomes a JSON array with one entry per file, in the session's
        // order; an empty listing gives [].
        OrderedJson out = OrderedJson::array();
        for (const CardFile& f : *files) out.push_back(to_json(f));
        return out;
      })});
}

void download_card_file(RecordingCardManager& manager, int64_t sn, const std::string& name,
                        int64_t size, int64_t frame_bytes, bool auto_delete, CardCommandDone done,
                        const CardCommandLimits& limits) {
  Result<std::shared_ptr<SessionActorHandle>> handle = open_handle(manager);
  if (!handle.ok()) return done(handle.status());
  // The name goes into a frame to the card and into file names.
  if (Status checked = check_card_file_name(name); !checked.ok()) return done(checked);
  (*handle)->send(command::Download{
      // The card takes only the sn, name, size and frame bytes from the caller; the other fields
      // stay zero or empty.
      CardFile{sn, name, size, 0, {}, {}, {}, frame_bytes}, auto_delete,
      answer_within<Status>(manager, limits.download, "transfer start timed out",
                            "transfer start interrupted", std::move(done), null_or_failure)});
}

void cancel_card_download(RecordingCardManager& manager, CardCommandDone done,
                          const CardCommandLimits& limits) {
  Result<std::shared_ptr<SessionActorHandle>> handle = open_handle(manager);
  if (!handle.ok()) return done(handle.status());
  (*handle)->send(command::CancelDownload{
      answer_within<Status>(manager, limits.cancel, "cancel timed out", "cancel interrupted",
                            std::move(done), null_or_failure)});
}

void delete_card_file(RecordingCardManager& manager, int64_t sn, const std::string& name,
                      CardCommandDone done, const CardCommandLimits& limits) {
  // Unlike list, download and cancel, delete does not check closed() before sending.
  Result<std::shared_ptr<SessionActorHandle>> handle = manager.session_handle();
  if (!handle.ok()) return done(handle.status());
  // A "#" in the name would add fields to the frame.
  if (Status checked = check_card_file_name(name); !checked.ok()) return done(checked);
  std::shared_ptr<SessionShared> shared = (*handle)->shared_ptr();
  (*handle)->send_request(
      "delfile", to_bytes("*APP#delfile#" + std::to_string(sn) + "#" + name + "#"),
      answer_within<Result<ControlResponse>>(
          manager, limits.delete_file, "delete timed out (device busy?)", "delete interrupted",
          std::move(done),
          [shared, sn, name](Result<ControlResponse> answer) -> Result<OrderedJson> {
            KAVRO_ASSIGN_OR_RETURN(ControlResponse r, std::move(answer));
            KAVRO_RETURN_IF_ERROR(refused(r, "delete"));
            // Even without an "error" frame, the reply must still pass the delete-specific check.
            KAVRO_RETURN_IF_ERROR(parse_delete_response(r));
            std::lock_guard lock(shared->mu);
            // The session's listing drops only the entries whose sn and name both match, so it
            // agrees with the card without a new listing.
            std::erase_if(shared->session.files,
                          [&](const CardFile& f) { return f.sn == sn && f.name == name; });
            return OrderedJson(nullptr);
          }));
}

}  // namespace kavro::card
