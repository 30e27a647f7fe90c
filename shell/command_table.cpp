// shell/command_table.cpp
// The command table: every command's name, how it runs, the subsystem that
// owns its body and its parameters in declaration order (given ones first,
// then the JSON arguments in the order the page's table lists them). Its
// shape is checked at compile time.
#include "shell/command_table.h"

#include <algorithm>
#include <initializer_list>

#include "agents/zozizizer_relay.h"
#include "card/records.h"
#include "feishu/bot_settings.h"
#include "live/meeting_detector.h"
#include "live/requests.h"
#include "live/tray_payload.h"
#include "shell/commands_unavailable.h"
#include "store/vault_config.h"
#include "webdav/config.h"

namespace kavro::shell {
namespace {

// A record owner's decoder reduced to its verdict (see RecordCheck).
template <auto Decode>
Status verdict(const Json& value) {
  return Decode(Json(value)).status();
}

constexpr RecordCheck check_vault_config = verdict<vault::vault_config_from_json>;
constexpr RecordCheck check_start_request = verdict<live::decode_start_request>;
constexpr RecordCheck check_resume_request = verdict<live::decode_resume_request>;
constexpr RecordCheck check_set_mode_request = verdict<live::decode_set_mode_request>;
constexpr RecordCheck check_tray_payload = verdict<live::decode_tray_update_payload>;
constexpr RecordCheck check_discovered_device = verdict<card::decode_discovered_device>;
constexpr RecordCheck check_webdav_config = verdict<webdav::webdav_config_from_json>;
constexpr RecordCheck check_feishu_config = verdict<feishu::feishu_config_from_json>;

// Parameter shorthands for the rows below.
namespace p {
constexpr ParamSpec given(ParamKind kind, std::string_view key) { return {kind, key}; }
constexpr ParamSpec json(ParamKind kind, std::string_view key, bool optional = false) {
  return {kind, key, optional};
}
constexpr ParamSpec app() { return given(ParamKind::kApp, "app"); }
constexpr ParamSpec window() { return given(ParamKind::kWindow, "window"); }
constexpr ParamSpec raw_request() { return given(ParamKind::kRawRequest, "request"); }
constexpr ParamSpec state(StateKind kind, std::string_view key) {
  return {ParamKind::kState, key, false, {}, kind};
}
constexpr ParamSpec str(std::string_view key) { return json(ParamKind::kString, key); }
constexpr ParamSpec opt_str(std::string_view key) { return json(ParamKind::kString, key, true); }
constexpr ParamSpec boolean(std::string_view key) { return json(ParamKind::kBoolean, key); }
constexpr ParamSpec opt_bool(std::string_view key) { return json(ParamKind::kBoolean, key, true); }
constexpr ParamSpec integer(std::string_view key) { return json(ParamKind::kInteger, key); }
constexpr ParamSpec port(std::string_view key) { return json(ParamKind::kPort, key); }
constexpr ParamSpec opt_count(std::string_view key) { return json(ParamKind::kCount, key, true); }
constexpr ParamSpec number(std::string_view key) { return json(ParamKind::kNumber, key); }
constexpr ParamSpec opt_number(std::string_view key) { return json(ParamKind::kNumber, key, true); }
constexpr ParamSpec value(std::string_view key) { return json(ParamKind::kValue, key); }
constexpr ParamSpec opt_value(std::string_view key) { return json(ParamKind::kValue, key, true); }
constexpr ParamSpec strings(std::string_view key) { return json(ParamKind::kStringArray, key); }
constexpr ParamSpec bytes(std::string_view key) { return json(ParamKind::kBytes, key); }
constexpr ParamSpec record(std::string_view key, std::string_view type) {
  return {ParamKind::kRecord, key, false, type};
}
constexpr ParamSpec records(std::string_view key, std::string_view type) {
  return {ParamKind::kRecordArray, key, false, type};
}
// A record whose owner decodes it in full (array forms too).
constexpr ParamSpec owned_record(std::string_view key, std::string_view type, RecordCheck check) {
  return {ParamKind::kRecord, key, false, type, StateKind::kNone, check};
}
constexpr ParamSpec channel(std::string_view key) { return json(ParamKind::kChannel, key); }
}  // namespace p

constexpr CommandSpec row(std::string_view name, Runs runs, Subsystem subsystem,
                          std::initializer_list<ParamSpec> params) {
  CommandSpec spec{name, runs, subsystem};
  for (const ParamSpec& param : params) spec.params[spec.param_count++] = param;
  return spec;
}

using S = Subsystem;

constexpr std::array<CommandSpec, kCommandCount> kCommands = {
    // Application shell.
    row("attachment_save", Runs::kAsync, S::kShell, {p::str("url"), p::str("path")}),
    row("attachment_text", Runs::kAsync, S::kShell, {p::str("url")}),
    row("diagnostics_prepare_report", Runs::kAsync, S::kShell,
        {p::app(), p::str("markdown"), p::strings("attachments"), p::boolean("includeLogs")}),
    row("diagnostics_read_logs", Runs::kAsync, S::kShell, {p::app(), p::opt_count("maxBytes")}),
    row("get_app_info", Runs::kSync, S::kShell, {p::app()}),
    row("live_translation_show_main", Runs::kSync, S::kShell, {p::app()}),
    row("open_about_window", Runs::kSync, S::kShell, {p::app(), p::opt_str("title")}),
    row("open_feedback_window", Runs::kSync, S::kShell, {p::app(), p::opt_str("title")}),
    row("open_logs_folder", Runs::kSync, S::kShell, {p::app()}),
    row("quit_app", Runs::kSync, S::kShell, {p::app()}),
    row("set_compact_window_mode", Runs::kSync, S::kShell, {p::app(), p::boolean("active")}),
    row("window_effects_mode", Runs::kSync, S::kShell, {}),
    // Local data store.
    row("secure_delete_secret", Runs::kSync, S::kStore, {p::app(), p::str("account")}),
    row("secure_get_secret", Runs::kSync, S::kStore, {p::app(), p::str("account")}),
    row("secure_set_secret", Runs::kSync, S::kStore,
        {p::app(), p::str("account"), p::str("value")}),
    row("secure_update_vault_entry", Runs::kSync, S::kStore,
        {p::app(), p::str("account"), p::opt_str("value")}),
    row("storage_clear", Runs::kSync, S::kStore, {p::app(), p::str("category")}),
    row("storage_reveal", Runs::kSync, S::kStore, {p::app(), p::str("category")}),
    row("storage_usage", Runs::kSync, S::kStore, {p::app()}),
    row("vault_config_get", Runs::kSync, S::kStore, {p::app()}),
    row("vault_config_save", Runs::kSync, S::kStore,
        {p::app(), p::owned_record("config", "VaultConfig", check_vault_config)}),
    row("vault_default_path", Runs::kSync, S::kStore, {p::app()}),
    row("vault_read_note", Runs::kSync, S::kStore, {p::app(), p::str("fileId")}),
    row("vault_remove_note", Runs::kSync, S::kStore, {p::app(), p::str("fileId")}),
    row("vault_write_note", Runs::kSync, S::kStore, {p::app(), p::value("note")}),
    row("vault_write_notes", Runs::kAsync, S::kStore, {p::app(), p::value("notes")}),
    // Audio files and editing.
    row("audio_editor_cancel", Runs::kSync, S::kAudio, {}),
    row("audio_editor_enhance_voice", Runs::kAsync, S::kAudio,
        {p::app(), p::str("source"), p::opt_str("outName"), p::opt_bool("overwrite")}),
    row("audio_editor_ensure_runtime", Runs::kAsync, S::kAudio, {p::app()}),
    row("audio_editor_merge", Runs::kAsync, S::kAudio,
        {p::app(), p::strings("sources"), p::opt_str("outName")}),
    row("audio_editor_remove_silence", Runs::kAsync, S::kAudio,
        {p::app(), p::str("source"), p::opt_number("thresholdDb"), p::opt_number("minSilenceSec"),
         p::opt_number("paddingSec"), p::opt_str("outName"), p::opt_bool("overwrite")}),
    row("audio_editor_status", Runs::kSync, S::kAudio, {p::app()}),
    row("audio_editor_trim", Runs::kAsync, S::kAudio,
        {p::app(), p::str("source"), p::number("startSec"), p::number("endSec"),
         p::opt_str("outName"), p::opt_bool("overwrite")}),
    // Live sessions.
    row("live_translation_audio_devices", Runs::kSync, S::kLive, {}),
    row("live_translation_discard", Runs::kSync, S::kLive,
        {p::app(), p::state(StateKind::kLiveTranslationManager, "manager"), p::str("sessionId")}),
    row("live_translation_discard_recovery", Runs::kSync, S::kLive,
        {p::app(), p::state(StateKind::kLiveTranslationManager, "manager"), p::str("sessionId")}),
    row("live_translation_expand_island", Runs::kSync, S::kLive, {p::app(), p::boolean("expand")}),
    row("live_translation_finalize_local", Runs::kSync, S::kLive,
        {p::app(), p::str("sessionId"), p::boolean("synced")}),
    row("live_translation_hide_island", Runs::kSync, S::kLive, {p::app()}),
    row("live_translation_hide_main", Runs::kSync, S::kLive,
        {p::app(), p::state(StateKind::kLiveTranslationManager, "manager")}),
    row("live_translation_open_privacy_pane", Runs::kSync, S::kLive, {p::str("kind")}),
    row("live_translation_pause", Runs::kAsync, S::kLive,
        {p::app(), p::state(StateKind::kLiveTranslationManager, "manager")}),
    row("live_translation_permissions", Runs::kSync, S::kLive, {p::app()}),
    row("live_translation_recover", Runs::kAsync, S::kLive,
        {p::app(), p::state(StateKind::kLiveTranslationManager, "manager"), p::str("sessionId")}),
    row("live_translation_recoveries", Runs::kSync, S::kLive,
        {p::app(), p::state(StateKind::kLiveTranslationManager, "manager")}),
    row("live_translation_reprocess", Runs::kAsync, S::kLive,
        {p::app(), p::state(StateKind::kLiveTranslationManager, "manager"), p::str("sessionId")}),
    row("live_translation_request_permission", Runs::kSync, S::kLive, {p::app(), p::str("kind")}),
    row("live_translation_resume", Runs::kAsync, S::kLive,
        {p::app(), p::state(StateKind::kLiveTranslationManager, "manager"),
         p::owned_record("request", "ResumeRequest", check_resume_request)}),
    row("live_translation_set_cloud_file_id", Runs::kSync, S::kLive,
        {p::app(), p::str("sessionId"), p::str("cloudFileId")}),
    row("live_translation_set_mode", Runs::kAsync, S::kLive,
        {p::app(), p::state(StateKind::kLiveTranslationManager, "manager"),
         p::owned_record("request", "SetModeRequest", check_set_mode_request)}),
    row("live_translation_show_subtitles", Runs::kSync, S::kLive, {p::app(), p::boolean("show")}),
    row("live_translation_start", Runs::kAsync, S::kLive,
        {p::app(), p::state(StateKind::kLiveTranslationManager, "manager"),
         p::owned_record("request", "StartRequest", check_start_request)}),
    row("live_translation_state", Runs::kSync, S::kLive,
        {p::state(StateKind::kLiveTranslationManager, "manager")}),
    row("live_translation_stop", Runs::kAsync, S::kLive,
        {p::app(), p::state(StateKind::kLiveTranslationManager, "manager")}),
    row("live_translation_update_tray", Runs::kSync, S::kLive,
        {p::app(), p::owned_record("payload", "TrayUpdatePayload", check_tray_payload)}),
    row("meeting_detector_get_state", Runs::kSync, S::kLive,
        {p::state(StateKind::kMeetingDetectorHandle, "handle")}),
    row("meeting_detector_set_config", Runs::kSync, S::kLive,
        {p::state(StateKind::kMeetingDetectorHandle, "handle"),
         p::owned_record("config", "DetectorConfig", live::check_detector_config)}),
    // Speech models and runtimes.
    row("local_stt_config_get", Runs::kSync, S::kModels, {p::app()}),
    row("local_stt_config_save", Runs::kSync, S::kModels,
        {p::app(), p::record("config", "TranscribeConfig")}),
    row("local_stt_delete_model", Runs::kAsync, S::kModels,
        {p::app(), p::state(StateKind::kAppState, "state"), p::str("provider"), p::str("modelId")}),
    row("local_stt_download_model", Runs::kAsync, S::kModels,
        {p::app(), p::state(StateKind::kAppState, "state"), p::str("provider"), p::str("modelId")}),
    row("local_stt_model_status", Runs::kSync, S::kModels, {p::app()}),
    row("local_transcription_delete_hotword_package", Runs::kSync, S::kModels,
        {p::app(), p::str("id")}),
    row("local_transcription_list_hotword_packages", Runs::kSync, S::kModels, {p::app()}),
    row("local_transcription_save_hotword_package", Runs::kSync, S::kModels,
        {p::app(), p::value("pkg")}),
    // Local transcription.
    row("local_transcription_audio_url", Runs::kSync, S::kTranscription, {p::app(), p::str("id")}),
    row("local_transcription_create_voiceprint", Runs::kAsync, S::kTranscription,
        {p::app(), p::value("input")}),
    row("local_transcription_delete", Runs::kSync, S::kTranscription, {p::app(), p::str("id")}),
    row("local_transcription_delete_voiceprint", Runs::kSync, S::kTranscription,
        {p::app(), p::str("id")}),
    row("local_transcription_get", Runs::kSync, S::kTranscription, {p::app(), p::str("id")}),
    row("local_transcription_list", Runs::kSync, S::kTranscription,
        {p::app(), p::opt_bool("summary"), p::opt_str("search")}),
    row("local_transcription_list_voiceprints", Runs::kSync, S::kTranscription, {p::app()}),
    row("local_transcription_retry", Runs::kAsync, S::kTranscription,
        {p::app(), p::str("id"), p::opt_value("options")}),
    row("local_transcription_start", Runs::kAsync, S::kTranscription,
        {p::app(), p::str("audioPath"), p::opt_value("options")}),
    row("local_transcription_track_audio_url", Runs::kSync, S::kTranscription,
        {p::app(), p::str("id"), p::str("file")}),
    row("local_transcription_transcribe", Runs::kAsync, S::kTranscription,
        {p::app(), p::str("audioPath"), p::opt_value("options")}),
    row("local_transcription_update_voiceprint", Runs::kSync, S::kTranscription,
        {p::app(), p::value("voiceprint")}),
    row("local_voiceprint_backend_status", Runs::kSync, S::kTranscription, {p::app()}),
    // Notes and note sync.
    row("inspiration_audio_url", Runs::kSync, S::kNotes, {p::app(), p::str("id")}),
    row("inspiration_capture_from_iphone", Runs::kSync, S::kNotes, {}),
    row("inspiration_cloud_bind", Runs::kSync, S::kNotes,
        {p::app(), p::str("userId"), p::str("apiBase")}),
    row("inspiration_cloud_status", Runs::kSync, S::kNotes, {p::app()}),
    row("inspiration_cloud_sync", Runs::kAsync, S::kNotes, {p::app(), p::str("token")}),
    row("inspiration_cloud_unbind", Runs::kSync, S::kNotes, {p::app()}),
    row("inspiration_delete", Runs::kAsync, S::kNotes, {p::app(), p::str("id")}),
    row("inspiration_image_url", Runs::kSync, S::kNotes, {p::app(), p::str("id"), p::str("file")}),
    row("inspiration_list", Runs::kSync, S::kNotes, {p::app()}),
    row("inspiration_save", Runs::kAsync, S::kNotes, {p::app(), p::value("inspiration")}),
    row("inspiration_stage_image", Runs::kSync, S::kNotes, {p::app(), p::raw_request()}),
    row("inspiration_stage_image_from_clipboard", Runs::kAsync, S::kNotes, {p::app()}),
    row("inspiration_stage_image_from_path", Runs::kAsync, S::kNotes, {p::app(), p::str("path")}),
    row("inspiration_transcribe", Runs::kAsync, S::kNotes, {p::app(), p::str("id")}),
    row("inspiration_voice_cancel", Runs::kAsync, S::kNotes, {p::app()}),
    row("inspiration_voice_start", Runs::kSync, S::kNotes,
        {p::app(), p::state(StateKind::kLiveTranslationManager, "manager")}),
    row("inspiration_voice_state", Runs::kSync, S::kNotes, {}),
    row("inspiration_voice_stop", Runs::kAsync, S::kNotes, {p::app()}),
    row("sync_upload_audio_size", Runs::kSync, S::kNotes, {p::app(), p::str("recordId")}),
    row("sync_upload_put_signed_file", Runs::kAsync, S::kNotes,
        {p::app(), p::record("put", "SignedOssPut")}),
    // Recording card.
    row("recording_card_cancel_download", Runs::kAsync, S::kCard,
        {p::state(StateKind::kRecordingCardManager, "manager")}),
    row("recording_card_connect", Runs::kAsync, S::kCard,
        {p::state(StateKind::kRecordingCardManager, "manager"),
         p::owned_record("device", "DiscoveredDevice", check_discovered_device)}),
    row("recording_card_delete_file", Runs::kAsync, S::kCard,
        {p::state(StateKind::kRecordingCardManager, "manager"), p::integer("sn"), p::str("name")}),
    row("recording_card_disconnect", Runs::kAsync, S::kCard,
        {p::state(StateKind::kRecordingCardManager, "manager")}),
    row("recording_card_download", Runs::kAsync, S::kCard,
        {p::state(StateKind::kRecordingCardManager, "manager"), p::integer("sn"), p::str("name"),
         p::integer("size"), p::integer("frameBytes"), p::boolean("autoDelete")}),
    row("recording_card_list_files", Runs::kAsync, S::kCard,
        {p::state(StateKind::kRecordingCardManager, "manager")}),
    row("recording_card_query", Runs::kAsync, S::kCard,
        {p::state(StateKind::kRecordingCardManager, "manager"), p::str("kind")}),
    row("recording_card_record", Runs::kAsync, S::kCard,
        {p::state(StateKind::kRecordingCardManager, "manager"), p::str("action"),
         p::opt_str("mode")}),
    row("recording_card_scan_start", Runs::kAsync, S::kCard,
        {p::state(StateKind::kRecordingCardManager, "manager")}),
    row("recording_card_scan_stop", Runs::kAsync, S::kCard,
        {p::state(StateKind::kRecordingCardManager, "manager")}),
    row("recording_card_set_live_feed", Runs::kAsync, S::kCard,
        {p::state(StateKind::kRecordingCardManager, "manager"), p::boolean("enabled")}),
    row("recording_card_set_manufacturer_code", Runs::kAsync, S::kCard,
        {p::state(StateKind::kRecordingCardManager, "manager"), p::str("code")}),
    row("recording_card_state", Runs::kAsync, S::kCard,
        {p::state(StateKind::kRecordingCardManager, "manager")}),
    row("recording_card_transcribe_source", Runs::kAsync, S::kCard,
        {p::app(), p::str("name"), p::integer("sn"), p::integer("frameBytes")}),
    // WebDAV sync.
    row("webdav_config_get", Runs::kSync, S::kWebdav, {p::app()}),
    row("webdav_config_save", Runs::kSync, S::kWebdav,
        {p::app(), p::owned_record("config", "WebdavConfig", check_webdav_config)}),
    row("webdav_put_notes", Runs::kAsync, S::kWebdav, {p::app(), p::records("notes", "VaultNote")}),
    row("webdav_set_password", Runs::kSync, S::kWebdav, {p::app(), p::str("password")}),
    row("webdav_sync_now", Runs::kAsync, S::kWebdav,
        {p::app(), p::state(StateKind::kAppState, "state"), p::value("settingsBundle")}),
    row("webdav_test_connection", Runs::kAsync, S::kWebdav,
        {p::app(), p::owned_record("config", "WebdavConfig", check_webdav_config),
         p::opt_str("password")}),
    // Feishu bot.
    row("bot_config_get", Runs::kSync, S::kFeishu, {p::app(), p::str("channel")}),
    row("bot_config_save", Runs::kSync, S::kFeishu,
        {p::app(), p::str("channel"), p::value("config"), p::opt_str("secret")}),
    row("bot_reset", Runs::kSync, S::kFeishu, {p::app(), p::str("channel")}),
    row("bot_start", Runs::kSync, S::kFeishu, {p::app(), p::str("channel")}),
    row("bot_state", Runs::kSync, S::kFeishu, {p::app(), p::str("channel")}),
    row("bot_stop", Runs::kSync, S::kFeishu, {p::app(), p::str("channel"), p::opt_str("reason")}),
    row("feishu_bot_start", Runs::kSync, S::kFeishu, {p::app()}),
    row("feishu_bot_stop", Runs::kSync, S::kFeishu, {p::app()}),
    row("feishu_config_get", Runs::kSync, S::kFeishu, {p::app()}),
    row("feishu_config_reset", Runs::kSync, S::kFeishu, {p::app()}),
    row("feishu_config_save", Runs::kSync, S::kFeishu,
        {p::app(), p::owned_record("config", "FeishuConfig", check_feishu_config),
         p::opt_str("secret")}),
    row("feishu_list_chats", Runs::kAsync, S::kFeishu, {p::app()}),
    row("feishu_register_begin", Runs::kAsync, S::kFeishu,
        {p::app(), p::opt_str("name"), p::opt_str("desc")}),
    row("feishu_register_cancel", Runs::kSync, S::kFeishu, {p::app()}),
    row("feishu_register_poll", Runs::kAsync, S::kFeishu, {p::app()}),
    row("feishu_reply_markdown", Runs::kAsync, S::kFeishu,
        {p::app(), p::str("messageId"), p::str("markdown")}),
    row("feishu_reply_text", Runs::kAsync, S::kFeishu,
        {p::app(), p::str("messageId"), p::str("text")}),
    row("feishu_send_summary_card", Runs::kAsync, S::kFeishu,
        {p::app(), p::str("title"), p::str("summary"), p::opt_str("fileId")}),
    row("feishu_send_text", Runs::kAsync, S::kFeishu,
        {p::app(), p::str("text"), p::opt_str("chatId")}),
    row("feishu_state", Runs::kSync, S::kFeishu, {p::app()}),
    row("feishu_stream_finish", Runs::kAsync, S::kFeishu,
        {p::app(), p::str("cardId"), p::str("markdown"), p::integer("sequence")}),
    row("feishu_stream_push", Runs::kAsync, S::kFeishu,
        {p::app(), p::str("cardId"), p::str("markdown"), p::integer("sequence")}),
    row("feishu_stream_start", Runs::kAsync, S::kFeishu,
        {p::app(), p::str("replyTo"), p::str("markdown")}),
    row("feishu_test_connection", Runs::kAsync, S::kFeishu, {p::app()}),
    row("feishu_update_markdown_card", Runs::kAsync, S::kFeishu,
        {p::app(), p::str("messageId"), p::str("markdown")}),
    // Agent bridges and calendar.
    row("desktop_mcp_complete", Runs::kSync, S::kAgents,
        {p::window(), p::state(StateKind::kDesktopMcpState, "state"), p::str("requestId"),
         p::value("result")}),
    row("desktop_mcp_configure", Runs::kAsync, S::kAgents,
        {p::app(), p::window(), p::state(StateKind::kDesktopMcpState, "state"),
         p::boolean("enabled"), p::port("port"), p::boolean("rotate")}),
    row("desktop_mcp_get", Runs::kSync, S::kAgents,
        {p::app(), p::window(), p::state(StateKind::kDesktopMcpState, "state")}),
    row("todo_add_to_calendar", Runs::kAsync, S::kAgents,
        {p::app(), p::str("todoId"), p::str("title"), p::opt_str("sourceTitle"), p::str("startAt"),
         p::str("endAt"), p::boolean("confirmed")}),
    row("todo_delete", Runs::kSync, S::kAgents, {p::app(), p::str("id")}),
    row("todo_list", Runs::kSync, S::kAgents, {p::app()}),
    row("todo_save", Runs::kSync, S::kAgents, {p::app(), p::value("todo")}),
    row("zozizizer_acp_close", Runs::kAsync, S::kAgents,
        {p::window(), p::state(StateKind::kZoziZizerAcpState, "state"), p::str("handle")}),
    row("zozizizer_acp_open", Runs::kAsync, S::kAgents,
        {p::window(), p::state(StateKind::kZoziZizerAcpState, "state"), p::str("url"),
         p::str("token"), p::channel("onEvent")}),
    row("zozizizer_acp_post", Runs::kAsync, S::kAgents,
        {p::window(), p::state(StateKind::kZoziZizerAcpState, "state"), p::str("handle"),
         p::str("body")}),
    row("zozizizer_cloud_resource", Runs::kAsync, S::kAgents,
        {p::str("url"), p::str("token"), p::boolean("binary")}),
    row("zozizizer_cloud_save_bytes", Runs::kAsync, S::kAgents,
        {p::bytes("bytes"), p::str("path")}),
    row("zozizizer_openapi", Runs::kAsync, S::kAgents,
        {p::owned_record("req", "ZoziZizerRelayRequest", agents::zozizizer::check_relay_request)}),
};

// Indexes of kCommands in byte order of their names, for the lookup.
constexpr std::array<uint8_t, kCommandCount> kSortedIndex = [] {
  std::array<uint8_t, kCommandCount> index{};
  for (size_t i = 0; i < kCommandCount; ++i) index[i] = static_cast<uint8_t>(i);
  std::sort(index.begin(), index.end(),
            [](uint8_t a, uint8_t b) { return kCommands[a].name < kCommands[b].name; });
  return index;
}();

constexpr std::optional<size_t> lookup(std::string_view name) {
  if (name.size() < kShortestCommandName || name.size() > kLongestCommandName) return {};
  size_t lo = 0;
  size_t hi = kCommandCount;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const std::string_view probe = kCommands[kSortedIndex[mid]].name;
    if (probe == name) return kSortedIndex[mid];
    if (probe < name) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {};
}

// Compile-time checks of the table's shape.
constexpr size_t count_runs(Runs runs) {
  size_t n = 0;
  for (const CommandSpec& c : kCommands) n += c.runs == runs ? 1 : 0;
  return n;
}

constexpr size_t count_subsystem(Subsystem subsystem) {
  size_t n = 0;
  for (const CommandSpec& c : kCommands) n += c.subsystem == subsystem ? 1 : 0;
  return n;
}

constexpr bool names_unique_and_sized() {
  for (size_t i = 0; i + 1 < kCommandCount; ++i) {
    if (kCommands[kSortedIndex[i]].name == kCommands[kSortedIndex[i + 1]].name) return false;
  }
  for (const CommandSpec& c : kCommands) {
    if (c.name.size() < kShortestCommandName || c.name.size() > kLongestCommandName) return false;
  }
  return true;
}

constexpr bool keys_unique() {
  for (const CommandSpec& c : kCommands) {
    for (size_t i = 0; i < c.param_count; ++i) {
      for (size_t j = i + 1; j < c.param_count; ++j) {
        if (c.params[i].is_json() && c.params[j].is_json() && c.params[i].key == c.params[j].key) {
          return false;
        }
      }
    }
  }
  return true;
}

constexpr bool unavailable_list_valid() {
  for (size_t i = 0; i < kUnavailableCommands.size(); ++i) {
    if (!lookup(kUnavailableCommands[i])) return false;
    for (size_t j = i + 1; j < kUnavailableCommands.size(); ++j) {
      if (kUnavailableCommands[i] == kUnavailableCommands[j]) return false;
    }
  }
  return true;
}

static_assert(count_runs(Runs::kSync) == 87);
static_assert(count_runs(Runs::kAsync) == 69);
static_assert(count_subsystem(S::kShell) == 12 && count_subsystem(S::kStore) == 14 &&
              count_subsystem(S::kAudio) == 7 && count_subsystem(S::kLive) == 24 &&
              count_subsystem(S::kModels) == 8 && count_subsystem(S::kTranscription) == 13 &&
              count_subsystem(S::kNotes) == 20 && count_subsystem(S::kCard) == 14 &&
              count_subsystem(S::kWebdav) == 6 && count_subsystem(S::kFeishu) == 25 &&
              count_subsystem(S::kAgents) == 13);
static_assert(names_unique_and_sized());
static_assert(keys_unique());
static_assert(unavailable_list_valid());
static_assert(lookup("bot_stop") && !lookup("Bot_stop") && !lookup(""));

}  // namespace

std::string_view subsystem_name(Subsystem subsystem) {
  switch (subsystem) {
    case Subsystem::kShell:
      return "shell";
    case Subsystem::kStore:
      return "store";
    case Subsystem::kAudio:
      return "audio";
    case Subsystem::kLive:
      return "live";
    case Subsystem::kModels:
      return "models";
    case Subsystem::kTranscription:
      return "transcription";
    case Subsystem::kNotes:
      return "notes";
    case Subsystem::kCard:
      return "card";
    case Subsystem::kWebdav:
      return "webdav";
    case Subsystem::kFeishu:
      return "feishu";
    case Subsystem::kAgents:
      return "agents";
  }
  return "unknown";
}

std::span<const CommandSpec> all_commands() { return kCommands; }

std::optional<size_t> command_index(std::string_view name) { return lookup(name); }

const CommandSpec* find_command(std::string_view name) {
  const std::optional<size_t> index = lookup(name);
  return index ? &kCommands[*index] : nullptr;
}

Status unavailable_in_this_build(std::string_view name) {
  return FailedPrecondition(std::string(name) + ": not available in this build");
}

CommandTable::CommandTable() = default;

SubsystemBodies CommandTable::bodies_of(Subsystem owner) { return SubsystemBodies(*this, owner); }

Status SubsystemBodies::check_owner(std::string_view name) const {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return NotFound("no command named " + std::string(name));
  if (spec->subsystem != owner_) {
    return FailedPrecondition(std::string(name) + " belongs to subsystem " +
                              std::string(subsystem_name(spec->subsystem)) + ", not " +
                              std::string(subsystem_name(owner_)));
  }
  return Status::Ok();
}

Status SubsystemBodies::set_body(std::string_view name, BodyFn body) {
  KAVRO_RETURN_IF_ERROR(check_owner(name));
  return table_.set_body(name, std::move(body));
}

Status SubsystemBodies::set_deferred_body(std::string_view name, DeferredBodyFn body) {
  KAVRO_RETURN_IF_ERROR(check_owner(name));
  return table_.set_deferred_body(name, std::move(body));
}

Status CommandTable::set_body(std::string_view name, BodyFn body) {
  return set_deferred_body(
      name,
      [body = std::move(body)](CommandCall call, framework::ReplyFn reply) { reply(body(call)); });
}

Status CommandTable::set_deferred_body(std::string_view name, DeferredBodyFn body) {
  const std::optional<size_t> index = lookup(name);
  if (!index) return NotFound("no command named " + std::string(name));
  bodies_[*index] = std::move(body);
  return Status::Ok();
}

bool CommandTable::has_body(std::string_view name) const {
  const std::optional<size_t> index = lookup(name);
  return index && static_cast<bool>(bodies_[*index]);
}

const DeferredBodyFn* CommandTable::body(size_t index) const {
  if (index >= kCommandCount || !bodies_[index]) return nullptr;
  return &bodies_[index];
}

Status check_bodies(const CommandTable& table, std::span<const std::string_view> unavailable) {
  for (const CommandSpec& spec : kCommands) {
    const bool listed =
        std::find(unavailable.begin(), unavailable.end(), spec.name) != unavailable.end();
    const bool has_body = table.has_body(spec.name);
    if (listed && has_body) {
      return FailedPrecondition(std::string(spec.name) +
                                " has a body but is still listed as unavailable");
    }
    if (!listed && !has_body) {
      return FailedPrecondition(std::string(spec.name) +
                                " has no body and is not listed as unavailable");
    }
  }
  return Status::Ok();
}

}  // namespace kavro::shell
