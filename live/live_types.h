// live/live_types.h
// The records of a live session that travel between the page, the capture
// bridge and the provider connections: the audio source, a connection
// descriptor, a connection task's command, and one bilingual segment.
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace kavro::live {

enum class AudioSource : uint8_t { kMic, kSystem };

// "mic" / "system" (JSON); "Mic" / "System" (log lines and segment ids).
std::string_view source_json_name(AudioSource source);
std::string_view source_log_name(AudioSource source);
// Only the exact texts "mic" and "system".
Result<AudioSource> decode_audio_source(const Json& value);

// One provider connection as the page describes it.
struct ConnectionDescriptor {
  AudioSource source = AudioSource::kMic;
  std::string url;
  std::optional<std::string> provider;
  std::optional<std::string> api_key;                       // JSON "apiKey"
  std::optional<std::map<std::string, std::string>> extra;  // string values only
};

// From an object with camelCase keys, or an array of the five values in order.
Result<ConnectionDescriptor> decode_connection(const Json& value);
Result<std::vector<ConnectionDescriptor>> decode_connections(const Json& value);

// What the capture path queues to a connection task.
struct WsCommand {
  enum class Kind : uint8_t { kAudio, kVoiceEnd };
  Kind kind = Kind::kAudio;
  std::vector<uint8_t> pcm;  // kAudio: 640 bytes of 16 kHz mono PCM
};

// One utterance of one source with its translation.
struct LiveSegment {
  std::string id;
  std::string session_id;
  uint32_t epoch = 0;
  AudioSource source = AudioSource::kMic;
  std::string recognized_text;
  std::string translated_text;
  uint64_t start_ms = 0;
  std::optional<uint64_t> end_ms;
  bool is_final = false;
  std::optional<std::string> provider_stream_id;
  std::optional<std::string> task_id;
  std::optional<std::string> echo_of;
  std::optional<uint32_t> speaker;
  bool recognized_final = false;  // never written
  bool translated_final = false;  // never written

  // The 13 written keys in declaration order, absent values as null.
  OrderedJson to_json() const;
};

}  // namespace kavro::live
