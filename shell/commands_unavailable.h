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
    "live_translation_discard",
    "live_translation_discard_recovery",
    "live_translation_expand_island",
    "live_translation_finalize_local",
    "live_translation_hide_island",
    "live_translation_hide_main",
    "live_translation_recover",
    "live_translation_recoveries",
    "live_translation_reprocess",
    "live_translation_set_cloud_file_id",
    "live_translation_show_subtitles",
    "meeting_detector_get_state",
    "meeting_detector_set_config",
    // 8: Speech models and runtimes.
    // 9: Local transcription.
    "local_transcription_audio_url",
    "local_transcription_create_voiceprint",
    "local_transcription_delete",
    "local_transcription_delete_voiceprint",
    "local_transcription_get",
    "local_transcription_list",
    "local_transcription_list_voiceprints",
    "local_transcription_retry",
    "local_transcription_start",
    "local_transcription_track_audio_url",
    "local_transcription_transcribe",
    "local_transcription_update_voiceprint",
    "local_voiceprint_backend_status",
    // 10: Notes and note sync.
    "inspiration_audio_url",
    "inspiration_capture_from_iphone",
    "inspiration_cloud_bind",
    "inspiration_cloud_status",
    "inspiration_cloud_sync",
    "inspiration_cloud_unbind",
    "inspiration_delete",
    "inspiration_image_url",
    "inspiration_list",
    "inspiration_save",
    "inspiration_stage_image",
    "inspiration_stage_image_from_clipboard",
    "inspiration_stage_image_from_path",
    "inspiration_transcribe",
    "inspiration_voice_cancel",
    "inspiration_voice_start",
    "inspiration_voice_state",
    "inspiration_voice_stop",
    "sync_upload_audio_size",
    "sync_upload_put_signed_file",
    // 11: Recording card.
    "recording_card_cancel_download",
    "recording_card_connect",
    "recording_card_delete_file",
    "recording_card_disconnect",
    "recording_card_download",
    "recording_card_list_files",
    "recording_card_query",
    "recording_card_record",
    "recording_card_scan_start",
    "recording_card_scan_stop",
    "recording_card_set_live_feed",
    "recording_card_set_manufacturer_code",
    "recording_card_state",
    "recording_card_transcribe_source",
    // 12: WebDAV sync.
    // 13: Feishu bot.
    "feishu_register_begin",
    "feishu_register_cancel",
    "feishu_register_poll",
    // 14: Agent bridges and calendar.
    "zozizizer_acp_close",
    "zozizizer_acp_open",
    "zozizizer_acp_post",
    "zozizizer_cloud_resource",
    "zozizizer_cloud_save_bytes",
    "zozizizer_openapi",
});

}  // namespace kavro::shell
