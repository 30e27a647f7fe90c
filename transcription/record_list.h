// transcription/record_list.h
// The page's list of transcription records: every record whole (the default
// answer), or one short summary per record for the Recordings list, which
// may be narrowed to the records whose title or transcript holds a search
// text. Built from the store's parsed copy; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::transcription {

struct ListRequest {
  // One summary per record instead of the whole record.
  bool summaries = false;
  // Summaries only: keep the records whose title, transcript text or segment
  // texts hold this text (ASCII letters compared without case). Blank keeps all.
  std::optional<std::string> search;
};

// The records newest first. A summary holds `id`, `title`, `createdAt`,
// `durationMs`, `status` (each null when the record has none) and
// `hasTranscript` (a non-empty `transcriptText` or segment list).
Result<OrderedJson> list_answer(const AppPaths& app, const ListRequest& request);

// True when `text` holds `needle`, ASCII letters compared without case.
bool contains_folded(std::string_view text, std::string_view needle);

}  // namespace kavro::transcription
