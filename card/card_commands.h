// card/card_commands.h
// The bodies of the card commands that talk to the connected card: each takes
// a shared hold on the session from the manager, sends one command to the
// session task and waits for its one-shot reply within the command's limit.
// They block (up to 35 s): run them on the blocking pool. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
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

// "version", "battery" or "memory"; the reply's values go to the session's record.
Status query_card(RecordingCardManager& manager, const std::string& kind,
                  const CardCommandLimits& limits = {});
// "start" (mode "media", "call", else meeting), "stop", "pause", "resume", "mark".
Status record_card(RecordingCardManager& manager, const std::string& action,
                   const std::optional<std::string>& mode, const CardCommandLimits& limits = {});
// The card's files (array of CardFile).
Result<OrderedJson> list_card_files(RecordingCardManager& manager,
                                    const CardCommandLimits& limits = {});
Status download_card_file(RecordingCardManager& manager, int64_t sn, const std::string& name,
                          int64_t size, int64_t frame_bytes, bool auto_delete,
                          const CardCommandLimits& limits = {});
Status cancel_card_download(RecordingCardManager& manager, const CardCommandLimits& limits = {});
Status delete_card_file(RecordingCardManager& manager, int64_t sn, const std::string& name,
                        const CardCommandLimits& limits = {});

}  // namespace kavro::card
