// card/card_commands.cpp
// Requests from the card commands to the session task, with their time limits
// and their "timed out" and "interrupted" texts.
#include "card/card_commands.h"

#include <future>

#include "card/file_list.h"

namespace kavro::card {
namespace {

// Waits for a reply: its own value, `interrupted` when the task dropped it,
// `timed_out` when the limit passed first.
template <typename T>
Result<T> wait_reply(std::future<Result<T>>& future, std::chrono::milliseconds limit,
                     const std::string& timed_out, const std::string& interrupted) {
  if (future.wait_for(limit) != std::future_status::ready) return Error(timed_out);
  try {
    return future.get();
  } catch (const std::future_error&) {
    return Error(interrupted);
  }
}

Status wait_status(std::future<Status>& future, std::chrono::milliseconds limit,
                   const std::string& timed_out, const std::string& interrupted) {
  if (future.wait_for(limit) != std::future_status::ready) return Error(timed_out);
  try {
    return future.get();
  } catch (const std::future_error&) {
    return Error(interrupted);
  }
}

// An "error" frame answered the request: the card refused it.
Status refused(const ControlResponse& response, const std::string& kind) {
  if (response.key != "error") return Status::Ok();
  return Error(kind + " failed: device reported an error");
}

// The session for the commands whose closed channel fails at once.
Result<std::shared_ptr<SessionActorHandle>> open_handle(RecordingCardManager& manager) {
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<SessionActorHandle> handle, manager.session_handle());
  if (handle->closed()) return Error("session closed");
  return handle;
}

}  // namespace

Status query_card(RecordingCardManager& manager, const std::string& kind,
                  const CardCommandLimits& limits) {
  if (kind != "version" && kind != "battery" && kind != "memory") {
    return Error("unknown query kind: " + kind);
  }
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<SessionActorHandle> handle, manager.session_handle());
  std::future<Result<ControlResponse>> reply =
      handle->send_request(kind, to_bytes("*APP#" + kind + "#"));
  KAVRO_ASSIGN_OR_RETURN(ControlResponse r, wait_reply(reply, limits.query, kind + " timed out",
                                                       kind + " interrupted"));
  KAVRO_RETURN_IF_ERROR(refused(r, kind));
  std::lock_guard lock(handle->shared().mu);
  SharedSession& s = handle->shared().session;
  if (kind == "version") {
    s.device.software_version = r.text(2);
    s.device.hardware_version = r.text(3);
  } else if (kind == "battery") {
    s.battery = Battery{r.number(2).value_or(0), r.number(3).value_or(0), r.number(4).value_or(0)};
  } else {
    s.memory = CardMemory{r.number(2).value_or(0), r.number(3).value_or(0)};
  }
  return Status::Ok();
}

Status record_card(RecordingCardManager& manager, const std::string& action,
                   const std::optional<std::string>& mode, const CardCommandLimits& limits) {
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<SessionActorHandle> handle, manager.session_handle());
  const int mode_number = mode == "media" ? 2 : mode == "call" ? 1 : 0;
  const std::string timed_out = "设备未响应 / device did not respond";
  const std::string interrupted = "请求被中断 / request interrupted";
  auto send_state = [&](auto command) -> Status {
    std::future<Result<RecordStateUpdate>> reply = command.reply.get_future();
    handle->send(std::move(command));
    return wait_reply(reply, limits.record, timed_out, interrupted).status();
  };
  if (action == "start") return send_state(command::StartRecording{mode_number, {}});
  if (action == "stop") return send_state(command::StopRecording{});
  if (action == "pause") return send_state(command::PauseOrResume{true, {}});
  if (action == "resume") return send_state(command::PauseOrResume{false, {}});
  if (action == "mark") {
    command::Mark mark;
    std::future<Status> reply = mark.reply.get_future();
    handle->send(std::move(mark));
    return wait_status(reply, limits.record, timed_out, interrupted);
  }
  return Error("unknown record action: " + action);
}

Result<OrderedJson> list_card_files(RecordingCardManager& manager,
                                    const CardCommandLimits& limits) {
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<SessionActorHandle> handle, open_handle(manager));
  command::ListFiles list;
  std::future<Result<std::vector<CardFile>>> reply = list.reply.get_future();
  handle->send(std::move(list));
  KAVRO_ASSIGN_OR_RETURN(
      std::vector<CardFile> files,
      wait_reply(reply, limits.list_files, "file list timed out", "file list interrupted"));
  OrderedJson out = OrderedJson::array();
  for (const CardFile& f : files) out.push_back(to_json(f));
  return out;
}

Status download_card_file(RecordingCardManager& manager, int64_t sn, const std::string& name,
                          int64_t size, int64_t frame_bytes, bool auto_delete,
                          const CardCommandLimits& limits) {
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<SessionActorHandle> handle, open_handle(manager));
  // The name goes into a frame to the card and into file names.
  KAVRO_RETURN_IF_ERROR(check_card_file_name(name));
  command::Download download{CardFile{sn, name, size, 0, {}, {}, {}, frame_bytes}, auto_delete, {}};
  std::future<Status> reply = download.reply.get_future();
  handle->send(std::move(download));
  return wait_status(reply, limits.download, "transfer start timed out",
                     "transfer start interrupted");
}

Status cancel_card_download(RecordingCardManager& manager, const CardCommandLimits& limits) {
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<SessionActorHandle> handle, open_handle(manager));
  command::CancelDownload cancel;
  std::future<Status> reply = cancel.reply.get_future();
  handle->send(std::move(cancel));
  return wait_status(reply, limits.cancel, "cancel timed out", "cancel interrupted");
}

Status delete_card_file(RecordingCardManager& manager, int64_t sn, const std::string& name,
                        const CardCommandLimits& limits) {
  KAVRO_ASSIGN_OR_RETURN(std::shared_ptr<SessionActorHandle> handle, manager.session_handle());
  // A "#" in the name would add fields to the frame.
  KAVRO_RETURN_IF_ERROR(check_card_file_name(name));
  std::future<Result<ControlResponse>> reply = handle->send_request(
      "delfile", to_bytes("*APP#delfile#" + std::to_string(sn) + "#" + name + "#"));
  KAVRO_ASSIGN_OR_RETURN(ControlResponse r,
                         wait_reply(reply, limits.delete_file, "delete timed out (device busy?)",
                                    "delete interrupted"));
  KAVRO_RETURN_IF_ERROR(refused(r, "delete"));
  KAVRO_RETURN_IF_ERROR(parse_delete_response(r));
  std::lock_guard lock(handle->shared().mu);
  std::vector<CardFile>& files = handle->shared().session.files;
  std::erase_if(files, [&](const CardFile& f) { return f.sn == sn && f.name == name; });
  return Status::Ok();
}

}  // namespace kavro::card
