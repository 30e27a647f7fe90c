// card/card_commands.h
// The bodies of the card commands that talk to the connected card: each takes
// the session from the manager, sends one command to the session task and
// returns at once. The answer goes to `done` exactly once: from the session
// task's thread when the card answers or the task drops the command, or from
// the manager's timers when the command's limit passes first. No thread waits
// meanwhile. Safe from any thread; `done` must be too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/status.h"
#include "card/recording_card_manager.h"

namespace kavro::card {

// How long each command waits for the session task.
struct CardCommandLimits {
  std::chrono::milliseconds query{4000};
  std::chrono::milliseconds record{6000};
  std::chrono::milliseconds list_files{12000};
  std::chrono::milliseconds download{5000};
  std::chrono::milliseconds cancel{5000};
  std::chrono::milliseconds delete_file{35000};
};

// A command's answer: its value (null for the commands that only succeed or
// fail), or the failure.
using CardCommandDone = std::function<void(Result<OrderedJson>)>;

// "version", "battery" or "memory"; the reply's values go to the session's record.
void query_card(RecordingCardManager& manager, const std::string& kind, CardCommandDone done,
                const CardCommandLimits& limits = {});
// "start" (mode "media", "call", else meeting), "stop", "pause", "resume", "mark".
void record_card(RecordingCardManager& manager, const std::string& action,
                 const std::optional<std::string>& mode, CardCommandDone done,
                 const CardCommandLimits& limits = {});
// The card's files (array of CardFile).
void list_card_files(RecordingCardManager& manager, CardCommandDone done,
                     const CardCommandLimits& limits = {});
void download_card_file(RecordingCardManager& manager, int64_t sn, const std::string& name,
                        int64_t size, int64_t frame_bytes, bool auto_delete, CardCommandDone done,
                        const CardCommandLimits& limits = {});
void cancel_card_download(RecordingCardManager& manager, CardCommandDone done,
                          const CardCommandLimits& limits = {});
void delete_card_file(RecordingCardManager& manager, int64_t sn, const std::string& name,
                      CardCommandDone done, const CardCommandLimits& limits = {});

}  // namespace kavro::card
