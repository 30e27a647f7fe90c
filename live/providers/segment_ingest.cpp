// live/providers/segment_ingest.cpp
#include "live/providers/segment_ingest.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>

#include "base/ascii_text.h"
#include "base/atomic_file.h"
#include "base/json_parse.h"
#include "base/log.h"
#include "base/uuid.h"
#include "live/live_events.h"
#include "live/providers/icu_library.h"

namespace kavro::live {
namespace {

// A recognition that starts no more than this many ms after the end of a finished segment on the
// same provider stream continues that segment instead of opening a new one.
constexpr uint64_t kContinueWithinMs = 100;
// A microphone segment is compared only with system segments starting from 5000 ms before it to
// 15000 ms after it. A mic start of 12000 admits system starts from 7000 through 27000.
constexpr uint64_t kEchoBeforeMs = 5000;
constexpr uint64_t kEchoAfterMs = 15000;
// Share of the smaller unit set that must also appear in the larger one for the microphone text to
// count as an echo.
constexpr float kEchoOverlap = 0.6f;

// Clamps at UINT64_MAX instead of wrapping, so time windows near the top of the range stay
// ordered.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The kana, CJK ideograph and Hangul syllable blocks: scripts written without spaces between
// words, so they are compared by character pairs.
bool dense_script(UChar32 c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF);
}

// `c` is a code point, never a surrogate.
std::string utf8_of(UChar32 c) {
  // U8_MAX_LENGTH covers any code point. The unchecked append relies on `c` being a valid scalar
  // value.
  char out[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(out, length, c);
  return std::string(out, static_cast<size_t>(length));
}

// ICU, opened by the first comparison; null (said once in the log) when it
// cannot be.
const IcuLibrary* unicode_library() {
  // A function-local static, so the load is tried once and a failure is cached too. The warning
  // appears once, and later calls return null without retrying.
  static const IcuLibrary* const loaded = []() -> const IcuLibrary* {
    Result<const IcuLibrary*> library = icu_library();
    if (library.ok()) return *library;
    logging::log_warn(kLogTarget, "Echoes are not marked: " + library.status().message());
    return nullptr;
  }();
  return loaded;
}

// `text` lower-cased (full case mapping, the default locale's rules) as
// UTF-16; a malformed UTF-8 sequence reads as U+FFFD.
std::u16string lower_utf16(const IcuLibrary& icu, std::string_view text) {
  // u_strFromUTF8WithSub takes int32_t lengths. The byte count serves as both the source length
  // and the destination capacity, which the units-per-byte bound below makes large enough.
  const auto length = static_cast<int32_t>(text.size());
  // Never more UTF-16 units than UTF-8 bytes.
  std::u16string wide(text.size(), u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_length = 0;
  icu.u_strFromUTF8WithSub(wide.data(), length, &wide_length, text.data(), length, 0xFFFD, nullptr,
                           &status);
  // Any conversion failure yields an empty string, which comparison_units turns into no units.
  if (U_FAILURE(status)) return {};
  wide.resize(static_cast<size_t>(wide_length));
  std::u16string lower(wide.size(), u'\0');
  // Full lower-casing can lengthen the text (U+0130 becomes two units). A first overflow resizes
  // the buffer to the length ICU reports, and the second pass uses that exact size.
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t needed = icu.u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                            wide.data(), wide_length, nullptr, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.resize(static_cast<size_t>(needed));
      continue;
    }
    if (U_FAILURE(status)) return {};
    lower.resize(static_cast<size_t>(needed));
    return lower;
  }
  return {};
}

// Index of the segment a text continues, or none.
std::optional<size_t> find_candidate(const std::vector<LiveSegment>& list, const ProviderText& t,
                                     bool* matched) {
  // Newest first: an open segment with the same source and provider stream wins, and `matched`
  // records that the stream agreed.
  for (size_t i = list.size(); i-- > 0;) {
    const LiveSegment& s = list[i];
    if (!s.is_final && s.source == t.source && s.provider_stream_id == t.stream_id) {
      *matched = true;
      return i;
    }
  }
  *matched = false;
  // Falls back to the newest open segment of the same source, whatever its stream. `matched` stays
  // false here, so a recognition-final segment is not continued on timing alone.
  for (size_t i = list.size(); i-- > 0;) {
    if (!list[i].is_final && list[i].source == t.source) return i;
  }
  return std::nullopt;
}

// Rewrites the whole list atomically. A session without a directory keeps nothing on disk, and a
// write failure is only logged, so ingestion goes on.
void persist(const LiveSession& session, const std::vector<LiveSegment>& list) {
  if (session.session_dir.empty()) return;
  Status written = atomic_write(session.session_dir / kSegmentsFile, segments_file_text(list));
  if (!written.ok()) {
    logging::log_warn(kLogTarget, "Failed to persist recovery segments: " + written.message());
  }
}

}  // namespace

// Returns nothing when ICU cannot be loaded, which leaves every microphone segment unmarked.
std::vector<std::string> comparison_units(std::string_view text) {
  const IcuLibrary* icu = unicode_library();
  if (icu == nullptr) return {};
  const std::u16string lower = lower_utf16(*icu, text);
  const auto length = static_cast<int32_t>(lower.size());
  std::vector<UChar32> kept;
  bool dense = false;
  std::vector<std::string> words;
  std::string word;
  // Walks the lower-cased UTF-16 by code point. Every letter or digit joins both the running word
  // and the flat `kept` sequence; anything else ends the word.
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U16_NEXT(lower.data(), i, length, c);
    if (icu->u_isalnum(c)) {
      kept.push_back(c);
      dense = dense || dense_script(c);
      word += utf8_of(c);
    } else {
      // The length test counts UTF-8 bytes: "a" is dropped, but a single two-byte letter such as
      // "é" is kept.
      if (word.size() > 1) words.push_back(word);
      word.clear();
    }
  }
  if (word.size() > 1) words.push_back(word);
  // One dense-script character anywhere switches the whole text to pairs. The pairs are built over
  // `kept` across word boundaries, so "日本語" gives "日本" and "本語".
  if (!dense) return words;
  std::vector<std::string> pairs;
  for (size_t i = 0; i + 1 < kept.size(); ++i)
    pairs.push_back(utf8_of(kept[i]) + utf8_of(kept[i + 1]));
  return pairs;
}

// Works in two passes. First, system segments with a final, non-blank recognition become
// candidates with their unit sets. Then each final microphone segment takes the id of the first
// candidate, in list order, that lies in its window and overlaps enough. The stored id pointers
// stay valid because the vector is not resized here.
void mark_echoes(std::vector<LiveSegment>& segments) {
  struct Candidate {
    const std::string* id;
    std::set<std::string> units;
    uint64_t start_ms;
  };
  std::vector<Candidate> candidates;
  for (LiveSegment& s : segments) {
    // Cleared first, so a microphone segment that no longer matches loses its earlier mark.
    if (s.source == AudioSource::kMic) s.echo_of.reset();
    if (s.source == AudioSource::kSystem && s.recognized_final &&
        !is_ascii_blank(s.recognized_text)) {
      std::vector<std::string> units = comparison_units(s.recognized_text);
      candidates.push_back({&s.id, {units.begin(), units.end()}, s.start_ms});
    }
  }
  for (LiveSegment& s : segments) {
    if (s.source != AudioSource::kMic || !s.recognized_final) continue;
    const std::vector<std::string> units = comparison_units(s.recognized_text);
    // Microphone segments with fewer than three units stay unmarked.
    if (units.size() < 3) continue;
    const std::set<std::string> mine(units.begin(), units.end());
    const uint64_t low = s.start_ms > kEchoBeforeMs ? s.start_ms - kEchoBeforeMs : 0;
    const uint64_t high = saturating_add(s.start_ms, kEchoAfterMs);
    for (const Candidate& c : candidates) {
      if (c.start_ms < low || c.start_ms > high || c.units.empty()) continue;
      // Overlap is measured against the smaller set. Mic {a,b,c,d,e} and system {a,b,c,x} share 3
      // of the system's 4 units; 0.75 ≥ 0.6, so the mic segment is marked as an echo.
      const std::set<std::string>& small = mine.size() <= c.units.size() ? mine : c.units;
      const std::set<std::string>& large = mine.size() <= c.units.size() ? c.units : mine;
      size_t shared = 0;
      for (const std::string& u : small) shared += large.count(u);
      if (static_cast<float>(shared) / static_cast<float>(small.size()) >= kEchoOverlap) {
        s.echo_of = *c.id;
        break;
      }
    }
  }
}

ProviderText connection_text(const ProtocolContext& context, int64_t start_time, int64_t end_time) {
  ProviderText t;
  t.source = context.source;
  t.epoch = context.epoch;
  // With time_base_ms 60000, a start_time of 1500 gives 61500.
  t.start_ms = start_time >= 1
                   ? saturating_add(context.time_base_ms, static_cast<uint64_t>(start_time))
                   : context.session->elapsed_ms();
  if (end_time > 0) {
    t.end_ms = saturating_add(context.time_base_ms, static_cast<uint64_t>(end_time));
  }
  return t;
}

ProviderEmission ingest_provider_text(LiveSession& session, const Clock& clock,
                                      const ProviderText& t) {
  // Only non-blank recognition counts as voice activity; translations do not.
  if (t.is_recognition && !is_ascii_blank(t.text)) session.mark_voice_activity(clock.steady_now());
  // A session without a translation target never gets a final translation:
  // its segments are final with their recognition.
  const bool translation_expected = session.target_language() != "none";
  return session.with_segments([&](std::vector<LiveSegment>& list) {
    bool matched = false;
    std::optional<size_t> index = find_candidate(list, t, &matched);
    if (index) {
      const LiveSegment& c = list[*index];
      const uint64_t end = c.end_ms.value_or(c.start_ms);
      // A translation always updates the candidate, and so does a recognition while the
      // candidate's recognition is still partial. A further recognition after a final one
      // continues the candidate only on the same stream within kContinueWithinMs: an end of 4000
      // accepts a start of 4100 but not 4101.
      const bool update = !t.is_recognition || !c.recognized_final ||
                          (matched && t.start_ms <= saturating_add(end, kContinueWithinMs));
      if (!update) index.reset();
    }
    if (!index) {
      LiveSegment s;
      // The id joins session, epoch, source, stream ("unknown" when absent) and a fresh UUID v4.
      // The UUID keeps ids apart even when the other parts repeat.
      s.id = session.session_id + ":" + std::to_string(t.epoch) + ":" +
             std::string(source_log_name(t.source)) + ":" + t.stream_id.value_or("unknown") + ":" +
             new_uuid_v4();
      s.session_id = session.session_id;
      s.epoch = t.epoch;
      s.source = t.source;
      s.start_ms = t.start_ms;
      s.end_ms = t.end_ms;
      s.provider_stream_id = t.stream_id;
      s.task_id = t.task_id;
      s.speaker = t.speaker;
      list.push_back(std::move(s));
      index = list.size() - 1;
    }
    LiveSegment& s = list[*index];
    // The start can only move earlier. The end follows the latest text that carries one.
    s.start_ms = std::min(s.start_ms, t.start_ms);
    if (t.end_ms) s.end_ms = t.end_ms;
    s.provider_stream_id = t.stream_id;
    s.task_id = t.task_id;
    if (t.speaker) s.speaker = t.speaker;
    if (t.is_recognition) {
      // A partial never overwrites a final text, while a later final replaces an earlier one.
      if (t.is_final || !s.recognized_final) s.recognized_text = t.text;
      if (t.is_final) s.recognized_final = true;
    } else {
      if (t.is_final || !s.translated_final) s.translated_text = t.text;
      if (t.is_final) s.translated_final = true;
    }
    // Recomputed on every text. Once the segment is final, find_candidate no longer offers it.
    s.is_final = s.recognized_final && (s.translated_final || !translation_expected);
    ProviderEmission out;
    // A partial sends only a copy of this one segment. Echo marking, sorting and the file write
    // happen on finals only.
    if (!t.is_final) {
      out.kind = ProviderEmission::Kind::kSegment;
      out.segments.push_back(s);
      return out;
    }
    // Dual-channel sessions keep whatever echo marks they already have.
    if (!session.dual_channel) mark_echoes(list);
    // Stable sort by start. At equal starts a microphone segment comes before a system one, and
    // otherwise equal segments keep their order.
    std::stable_sort(list.begin(), list.end(), [](const LiveSegment& a, const LiveSegment& b) {
      if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
      return a.source == AudioSource::kMic && b.source == AudioSource::kSystem;
    });
    // Written while the session's segment lock is held, so the file matches the list emitted next.
    persist(session, list);
    out.kind = ProviderEmission::Kind::kSegments;
    out.segments = list;
    return out;
  });
}

void emit_provider_emission(framework::App& app, ProviderEmission emission) {
  if (emission.kind == ProviderEmission::Kind::kNothing) return;
  OrderedJson payload;
  // kSegment carries exactly one segment, read with front().
  if (emission.kind == ProviderEmission::Kind::kSegment) {
    payload["type"] = "segment";
    payload["segment"] = emission.segments.front().to_json();
  } else {
    payload["type"] = "segments";
    OrderedJson list = OrderedJson::array();
    for (const LiveSegment& s : emission.segments) list.push_back(s.to_json());
    payload["segments"] = std::move(list);
  }
  app.emit(kLiveEvent, payload);
}

std::string segments_file_text(const std::vector<LiveSegment>& segments) {
  OrderedJson list = OrderedJson::array();
  for (const LiveSegment& s : segments) list.push_back(s.to_json());
  return list.dump(2);
}

namespace {

template <typename T>
Status read_member(const Json& object, const char* key, bool required, T& out) {
  auto it = object.find(key);
  // A missing required key fails. A missing or null optional key leaves `out` at its default. A
  // null required key reaches get and fails as an invalid type.
  if (it == object.end() || (!required && it->is_null())) {
    if (required) return InvalidArgument(std::string("missing field `") + key + "`");
    return Status::Ok();
  }
  try {
    // Optional fields, meaning anything with a value_type other than std::string, read their inner
    // type and assign it into the optional.
    if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
      out = it->get<typename T::value_type>();
    } else {
      out = it->get<T>();
    }
  } catch (const Json::exception& e) {
    return InvalidArgument(std::string("invalid type for `") + key + "`: " + e.what());
  }
  return Status::Ok();
}

}  // namespace

Result<LiveSegment> decode_segment(const Json& v) {
  if (!v.is_object()) return InvalidArgument("invalid type: expected a segment object");
  LiveSegment s;
  std::string source;
  KAVRO_RETURN_IF_ERROR(read_member(v, "id", true, s.id));
  KAVRO_RETURN_IF_ERROR(read_member(v, "sessionId", true, s.session_id));
  KAVRO_RETURN_IF_ERROR(read_member(v, "epoch", true, s.epoch));
  // Checked here because decode_audio_source receives the value, not the object.
  if (!v.contains("source")) return InvalidArgument("missing field `source`");
  KAVRO_ASSIGN_OR_RETURN(s.source, decode_audio_source(v["source"]));
  KAVRO_RETURN_IF_ERROR(read_member(v, "recognizedText", true, s.recognized_text));
  KAVRO_RETURN_IF_ERROR(read_member(v, "translatedText", true, s.translated_text));
  KAVRO_RETURN_IF_ERROR(read_member(v, "startMs", true, s.start_ms));
  KAVRO_RETURN_IF_ERROR(read_member(v, "isFinal", true, s.is_final));
  KAVRO_RETURN_IF_ERROR(read_member(v, "endMs", false, s.end_ms));
  KAVRO_RETURN_IF_ERROR(read_member(v, "providerStreamId", false, s.provider_stream_id));
  KAVRO_RETURN_IF_ERROR(read_member(v, "taskId", false, s.task_id));
  KAVRO_RETURN_IF_ERROR(read_member(v, "echoOf", false, s.echo_of));
  KAVRO_RETURN_IF_ERROR(read_member(v, "speaker", false, s.speaker));
  // Files without the finality flags still load, with the flags left at their defaults.
  KAVRO_RETURN_IF_ERROR(read_member(v, "recognizedFinal", false, s.recognized_final));
  KAVRO_RETURN_IF_ERROR(read_member(v, "translatedFinal", false, s.translated_final));
  return s;
}

Result<std::vector<LiveSegment>> read_segments_file(std::string_view text) {
  Result<Json> parsed = parse_json(text);
  if (!parsed.ok()) {
    // A too-deep document keeps its own status. Any other parse error becomes one generic message.
    if (is_json_too_deep(parsed.status())) return parsed.status();
    return InvalidArgument("segments file is not valid JSON");
  }
  if (!parsed->is_array()) return InvalidArgument("invalid type: expected an array of segments");
  std::vector<LiveSegment> out;
  // The first bad item fails the whole file; no partial list is returned.
  for (const Json& item : *parsed) {
    KAVRO_ASSIGN_OR_RETURN(LiveSegment s, decode_segment(item));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kavro::live
