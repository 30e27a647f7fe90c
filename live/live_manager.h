// live/live_manager.h
// The application's one slot for the running live session, and the target
// of the recording card's live feed. Registered once at start-up and shared
// by reference for the life of the process.
// Threading: the slot, its start reservation, the sessions being saved and
// finalised and the feed target sit under one mutex, held only for a copy or
// a swap, so a stopped session passes from the slot to the saving and
// finalising sets in one step. The sessions' job threads
// (capture readers, provider connections) belong to the manager's thread
// group, joined by the program's close once the sessions have ended and
// their provider connections were aborted.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_group.h"
#include "live/connection_tasks.h"
#include "live/live_session.h"
#include "store/sessions_in_use.h"

namespace kavro::live {

class LiveTranslationManager {
 public:
  // Whether the slot holds a session, whatever its state.
  bool has_active_session() const;
  // The present session's id, if any.
  std::optional<std::string> active_session_id() const;
  std::shared_ptr<LiveSession> current() const;

  // A start's claim on the empty slot, so that two starts never both go on.
  // Waits while another start holds the claim; then either the running
  // session (the start answers with its snapshot) or an empty pointer with
  // the claim taken, which publish() or release_claim() ends.
  std::shared_ptr<LiveSession> claim_or_current();
  void publish(std::shared_ptr<LiveSession> session);
  void release_claim();

  // Empties the slot; what it held.
  std::shared_ptr<LiveSession> take();
  // Empties the slot only when it holds `session`; whether it did.
  bool take_if(const LiveSession* session);
  // The same for a session that is stopped to be saved: its id joins the
  // sessions being saved (end_saving() ends it) and the session joins those
  // being finalised (end_finalising() ends it) as it leaves the slot.
  std::shared_ptr<LiveSession> take_for_saving();
  bool take_for_saving_if(const LiveSession* session);

  // Stopped sessions whose finalising has not ended: from the stop that took
  // them out of the slot to the end of finalize_session, its events and the
  // save's outcome included, whether the save succeeded or not. The stops
  // mark a session as they take it out of the slot (take_for_saving).
  void end_finalising(const LiveSession& session);
  // Their ids, oldest stop first.
  std::vector<std::string> finalising() const;
  // Runs `then` once no session is being finalised: at once, on the calling
  // thread, when none is; else on the thread that ends the last one. Looked
  // at and registered in one step, so an end meanwhile is never missed.
  void when_finalised(std::function<void()> then);

  // Sessions whose folder is being saved (a stopped session finalising, or
  // a recovery) or re-processed: out of the slot but not to be listed,
  // recovered, discarded or re-processed meanwhile. begin_saving() and
  // begin_reprocessing() are false when the id is already in either;
  // end_saving() ends either.
  bool begin_saving(const std::string& session_id);
  bool begin_reprocessing(const std::string& session_id);
  void end_saving(const std::string& session_id);
  bool is_saving(std::string_view session_id) const;
  // What holds a session's folder now, read in one step.
  enum class FolderUse { kFree, kRunning, kSaving, kReprocessing };
  FolderUse folder_use(std::string_view session_id) const;
  // The running session and those being saved: their folders are in use.
  store::SessionsInUse sessions_in_use() const;

  // The recording card's feed target (kept alive while set).
  void set_card_feed_target(std::shared_ptr<LiveSession> session);
  void clear_card_feed_target();
  std::shared_ptr<LiveSession> card_feed_target() const;

  // Where every session's threads run; each ends with its session's child
  // or connection.
  ThreadGroup& threads() { return threads_; }
  // Every session's provider connection tasks, for the program's end to
  // abort before it joins threads().
  ConnectionTasks& connection_tasks() { return connection_tasks_; }

 private:
  void begin_finalising_locked(const LiveSession& session);

  // guards session_, claimed_, saving_, reprocessing_, finalising_, finalised_waiters_,
  // card_target_
  mutable std::mutex mu_;
  std::condition_variable claim_ended_;
  std::shared_ptr<LiveSession> session_;
  bool claimed_ = false;
  std::set<std::string, std::less<>> saving_;
  std::set<std::string, std::less<>> reprocessing_;  // those of saving_ being re-processed
  // The sessions being finalised and their ids, in the order they began.
  std::vector<std::pair<const LiveSession*, std::string>> finalising_;
  std::vector<std::function<void()>> finalised_waiters_;
  std::shared_ptr<LiveSession> card_target_;
  ConnectionTasks connection_tasks_;
  ThreadGroup threads_;
};

}  // namespace kavro::live
