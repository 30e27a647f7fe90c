// shell/commands_unavailable.h
// The commands whose bodies are not part of this build yet. Each answers
// "<name>: not available in this build" once its arguments decoded. When a
// subsystem brings a body, its command leaves this list in the same change
// that plugs the body in (check_bodies() refuses a listed command that has a
// body, and a command that has neither).
#pragma once

#include <array>
#include <string_view>

namespace kavro::shell {

inline constexpr auto kUnavailableCommands = std::to_array<std::string_view>({
    // 1: Application shell.
    // 3: Local data store.
    // 5: Audio files and editing.
    // 6: Live sessions.
    // 8: Speech models and runtimes.
    // 9: Local transcription.
    "local_transcription_create_voiceprint",
    "local_transcription_delete_voiceprint",
    "local_transcription_list_voiceprints",
    "local_transcription_update_voiceprint",
    "local_voiceprint_backend_status",
    // 10: Notes and note sync.
    "inspiration_cloud_bind",
    "inspiration_cloud_status",
    "inspiration_cloud_sync",
    "inspiration_cloud_unbind",
    "inspiration_transcribe",
    "sync_upload_audio_size",
    "sync_upload_put_signed_file",
    // 12: WebDAV sync.
    // 13: Feishu bot.
    // 14: Agent bridges and calendar.
});

}  // namespace kavro::shell
