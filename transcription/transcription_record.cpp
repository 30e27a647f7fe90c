// transcription/transcription_record.cpp
#include "transcription/transcription_record.h"

#include <algorithm>
#include <limits>

#include "base/json.h"
#include "base/uuid.h"
#include "models/engine_config.h"
#include "store/record_store.h"
#include "transcription/engines/engine_table.h"
#include "transcription/engines/sidecar_support.h"

namespace kavro::transcription {
namespace {

// The last path component, or the whole path when it has none.
std::string title_of(std::string_view path) {
  // Trailing slashes are dropped except a lone one, so "/a/b/" gives "b"; an empty, "." or ".."
  // last component returns the path unchanged, so "/" stays "/".
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::string(path);
  return std::string(last);
}

}  // namespace

// A non-string value under `key` yields `fallback` just like a missing one.
std::string text_or(const Json& record, const char* key, const std::string& fallback) {
  const Json* v = json_member(record, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : fallback;
}

Result<Json> create_queued_record(const AppPaths& app, const Clock& clock,
                                  std::string_view source_path, const Json& options) {
  const std::string stamp = store::now(clock);
  const Json empty = Json::object();
  // Non-object options, such as an array, are read as empty, so every option counts as absent.
  const Json& opts = options.is_object() ? options : empty;
  auto opt = [&opts](const char* key) { return json_member(opts, key); };

  std::optional<std::string> language;
  if (opt("language") && opt("language")->is_string()) {
    language = opt("language")->get<std::string>();
  }
  std::optional<models::ProviderConfig> override_config;
  // A providerConfig that fails to decode, such as an unknown provider, is dropped without error,
  // and resolution proceeds without an override.
  if (opt("providerConfig") && !opt("providerConfig")->is_null()) {
    Result<models::ProviderConfig> decoded =
        models::provider_config_from_json(*opt("providerConfig"));
    if (decoded.ok()) override_config = *decoded;
  }
  models::ProviderConfig config = models::resolve_provider(app, clock, language, override_config);

  // Only a positive integer applies: 0, -2, 2.5 and "2" each fail one of these checks and keep the
  // resolved count.
  if (const Json* n = opt("expectedSpeakers");
      n != nullptr && n->is_number_integer() &&
      (n->is_number_unsigned() ? n->get<uint64_t>() > 0 : n->get<int64_t>() > 0)) {
    const uint64_t count = n->get<uint64_t>();
    // Other provider kinds, such as qwen3 or moss, carry no speaker count and ignore the option.
    if (auto* f = std::get_if<models::FunasrProviderConfig>(&config.value())) {
      f->expected_speakers = count;
    } else if (auto* w = std::get_if<models::WhisperProviderConfig>(&config.value())) {
      w->expected_speakers = count;
    } else if (auto* x = std::get_if<models::WhisperXProviderConfig>(&config.value())) {
      x->expected_speakers = count;
    }
  }
  // A string sets the package, null clears the resolved one, and any other type (such as 7) keeps
  // it.
  if (const Json* h = opt("hotwordPackageId")) {
    if (h->is_string()) {
      config.set_hotword_package_id(h->get<std::string>());
    } else if (h->is_null()) {
      config.set_hotword_package_id(std::nullopt);
    }
  }
  const stt::EngineEntry entry = stt::engine_entry(config);
  Json provider;
  try {
    // A JSON exception while converting the config is returned as an Error instead of escaping.
    provider = Json::parse(models::provider_config_to_json(config).dump());
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  auto copy = [&opt](const char* key) { return opt(key) ? *opt(key) : Json(nullptr); };
  store::RecordingRecord record;
  record.id = "local:" + new_uuid_v4();
  record.title = title_of(source_path);
  record.source_path = std::string(source_path);
  record.created_at = stamp;
  record.updated_at = stamp;
  record.transcript_text = "";
  record.status = "queued";
  record.progress_phase = "queued";
  // The page's options as given (any JSON value).
  for (const char* key : {"expectedSpeakers", "hotwordPackageId", "language", "priorContext"}) {
    // Options are stored as given, not as applied: expectedSpeakers -2 is kept even though it
    // changed nothing.
    record.others[key] = copy(key);
  }
  record.others["providerConfig"] = provider;
  record.engine = entry.engine_id;
  record.others["model"] = entry.model_id;
  // An engaged empty list, so the record carries "segments": [] from the start.
  record.segments.emplace();
  return record.to_json();
}

TrackLabels track_labels(std::string_view label) {
  // Any label other than "mic" gets the system track's labels.
  if (label == "mic") return {"mic", "local", "本机"};
  return {"system", "remote", "远端"};
}

void label_track_segments(std::vector<Json>& segments, std::string_view label) {
  const TrackLabels labels = track_labels(label);
  for (Json& seg : segments) {
    if (!seg.is_object()) continue;
    seg["source"] = labels.source;
    seg["speakerId"] = labels.speaker_id;
    seg["speakerName"] = labels.speaker_name;
    if (const Json* id = json_member(seg, "id"); id != nullptr && id->is_string()) {
      seg["id"] = std::string(label) + "-" + id->get<std::string>();
    }
    // A null or missing rawSpeaker stays as it is; a non-string one is written as its JSON text,
    // so 2 on "mic" becomes "mic:2".
    if (const Json* raw = json_member(seg, "rawSpeaker"); raw != nullptr && !raw->is_null()) {
      seg["rawSpeaker"] =
          std::string(label) + ":" + (raw->is_string() ? raw->get<std::string>() : raw->dump());
    }
  }
}

void sort_segments(std::vector<Json>& segments) { store::sort_record_segments(segments); }

namespace {

// The segment's trimmed text; empty when it has none.
std::string spoken_text(const Json& seg) {
  const Json* t = json_member(seg, "text");
  if (t == nullptr || !t->is_string()) return {};
  return stt::trim_text(t->get<std::string>());
}

}  // namespace

std::string transcript_of(const std::vector<Json>& segments) {
  std::string out;
  for (const Json& seg : segments) {
    const std::string text = spoken_text(seg);
    if (text.empty()) continue;
    // A non-string speakerName is written as empty, giving a block that starts with the colon.
    store::append_transcript_block(out, text_or(seg, "speakerName", ""), "", text);
  }
  return out;
}

std::optional<std::string> renamed_transcript(const std::string& text,
                                              const std::vector<Json>& before,
                                              const std::vector<Json>& after) {
  constexpr std::string_view kBreak = "\n\n";
  constexpr std::string_view kColon = "：";
  if (text.empty() || before.size() != after.size()) return std::nullopt;
  std::string out;
  size_t at = 0;
  bool first = true;
  for (size_t i = 0; i < before.size(); ++i) {
    // Blank segments have no block in the text, matching transcript_of, so they are skipped
    // without advancing `at`.
    if (spoken_text(before[i]).empty()) continue;
    if (at > text.size()) return std::nullopt;  // fewer blocks than segments
    const std::string speaker = text_or(before[i], "speakerName", "");
    const std::string_view rest = std::string_view(text).substr(at);
    if (!rest.starts_with(speaker) || !rest.substr(speaker.size()).starts_with(kColon)) {
      return std::nullopt;
    }
    // Blocks split only on an empty line, so a translation line after a single newline stays in
    // its block, and npos from find is clamped to the end. In "A：x\n\nB：y" (12 bytes, the colon is
    // 3) the first block ends at 5 and `at` becomes 7; the second ends at 12 and `at` becomes 14.
    const size_t end = std::min(text.find(kBreak, at), text.size());
    if (!first) out += kBreak;
    first = false;
    out += text_or(after[i], "speakerName", "");
    // Copies from just after the old name, colon included, to the block's end, so only the name
    // changes.
    out.append(text, at + speaker.size(), end - at - speaker.size());
    at = end + kBreak.size();
  }
  // In the example `at` is 14, past the 12-byte text; any value below the size means blocks remain
  // unmatched.
  if (at < text.size()) return std::nullopt;  // more blocks than segments
  return out;
}

}  // namespace kavro::transcription
