// shell/commands_notes.cpp
#include "shell/commands_notes.h"

#include <memory>
#include <variant>

#include "framework/clipboard_image.h"
#include "notes/image_staging.h"
#include "notes/note_commands.h"
#include "notes/note_record.h"
#include "notes/note_transcription.h"
#include "notes/voice_capture.h"
#include "shell/blocking_body.h"
#include "store/record_store.h"

namespace kavro::shell {
namespace {

// Answers "读取剪贴板失败" when the clipboard job is dropped before it answered.
struct ClipboardReply {
  // Shared by the two posted tasks. When the last copy is destroyed without `answer` having been
  // called, for example when a queue drops a task, the destructor still sends one failure, so the
  // page's request always gets an answer.
  explicit ClipboardReply(framework::ReplyFn reply) : reply(std::move(reply)) {}
  ~ClipboardReply() {
    if (!answered) reply(FailedPrecondition(notes::kClipboardReadFailedMessage));
  }
  void answer(Result<OrderedJson> result) {
    // Set before replying, so the destructor cannot send a second answer after this one.
    answered = true;
    reply(std::move(result));
  }
  framework::ReplyFn reply;
  bool answered = false;
};

}  // namespace

// The lambdas hold raw pointers to the app, the live-translation manager, the audio probe and the
// settings opener, not ownership, so all of them must outlive the returned services. Timers and
// blocking work both use the app's blocking pool.
std::shared_ptr<notes::VoiceServices> make_voice_services(framework::App& app, Services& program,
                                                          const DispatcherServices& wiring) {
  framework::App* raw = &app;
  live::LiveTranslationManager* manager = &program.states.live_translation();
  live::mic_permission::AudioServerProbe* audio_server = wiring.audio_server;
  framework::SettingsOpener* opener = &wiring.opener;
  return std::make_shared<notes::VoiceServices>(notes::VoiceServices{
      .paths = app.paths(),
      .clock = program.clock,
      .timers = app.blocking_pool(),
      .blocking = app.blocking_pool(),
      .permissions = wiring.permissions,
      .permission_limit = wiring.permission_limit,
      .request_microphone_access =
          [audio_server] {
            // With no audio-server probe the request answers 0 without asking anything.
            return audio_server ? live::mic_permission::request_access(*audio_server) : 0;
          },
      .open_settings = [opener](std::string_view kind) { return opener->open_settings(kind); },
      .live_session_active = [manager] { return manager->has_active_session(); },
      .emit = [raw](const OrderedJson& payload) { raw->emit(notes::kVoiceEvent, payload); },
      .timings = {},
  });
}

Status install_note_bodies(CommandTable& table, Services& program,
                           std::shared_ptr<notes::VoiceServices> voice_services) {
  // `clock` is a reference into `program`, which the deferred bodies capture; `program` must
  // outlive the table.
  SubsystemBodies bodies = table.bodies_of(Subsystem::kNotes);
  const Clock& clock = program.clock;

  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("inspiration_list", [](CommandCall& c) -> Result<OrderedJson> {
        return notes::inspiration_list(c.app.paths());
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "inspiration_save", on_blocking_pool([&clock](CommandCall& c) -> Result<OrderedJson> {
        return notes::save_inspiration(c.app.paths(), clock, c.args.value("inspiration"));
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "inspiration_delete", on_blocking_pool([&clock](CommandCall& c) -> Result<OrderedJson> {
        KAVRO_RETURN_IF_ERROR(notes::inspiration_delete(c.app.paths(), clock, c.args.string("id")));
        return OrderedJson(nullptr);
      })));
  // The clip's address is the loopback media endpoint's, as for a recording:
  // the web view's media player refuses the `local-media` scheme, and from
  // the page's own memory (a blob) it never reads the clip's length, so the
  // player showed a spinner and no length until played.
  const StoreServices* store_services = &program.store;
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "inspiration_audio_url", [store_services](CommandCall& c) -> Result<OrderedJson> {
        const std::string id = c.args.string("id");
        KAVRO_ASSIGN_OR_RETURN(std::optional<Json> note,
                               store::get_store_value(c.app.paths(), notes::kNotesStore, id));
        if (!note) return OrderedJson(nullptr);
        // A new clip of the same note is a new address.
        const Json* updated = json_member(*note, "updatedAt");
        const std::string version =
            updated != nullptr && updated->is_string() ? updated->get<std::string>() : "";
        KAVRO_ASSIGN_OR_RETURN(std::string url,
                               store_services->loopback_media_url(id, "", version));
        return OrderedJson(url);
      }));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("inspiration_image_url", [](CommandCall& c) -> Result<OrderedJson> {
        return notes::inspiration_image_url(c.app.paths(), c.args.string("id"),
                                            c.args.string("file"));
      }));

  // The engine runs on the blocking pool; its children are the
  // transcription service's, so the program's end stops them too.
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "inspiration_transcribe", on_blocking_pool([&program](CommandCall& c) -> Result<OrderedJson> {
        // The job context comes from the transcription service, so its engine's children belong to
        // that service.
        const transcription::JobContext job = program.transcription.context(c.app.paths(), {});
        return notes::inspiration_transcribe(job.stt, program.clock, c.args.string("id"));
      })));

  // Image staging.
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("inspiration_stage_image", [](CommandCall& c) -> Result<OrderedJson> {
        // Only a raw-bytes payload is accepted; a JSON payload is refused as an invalid argument.
        const auto* raw = std::get_if<framework::RawBody>(&c.payload);
        if (raw == nullptr) return InvalidArgument("Image payload must be raw bytes");
        return notes::stage_image_bytes(c.app.paths(), raw->bytes);
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "inspiration_stage_image_from_path",
      on_blocking_pool([](CommandCall& c) -> Result<OrderedJson> {
        return notes::stage_image_from_path(c.app.paths(), c.args.string("path"));
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "inspiration_stage_image_from_clipboard", [](CommandCall c, framework::ReplyFn reply) {
        framework::App* app = &c.app;
        auto pending = std::make_shared<ClipboardReply>(std::move(reply));
        // The clipboard is read on the main thread, the file written on the pool.
        app->main_loop().post([app, pending] {
          Result<std::string> png = framework::read_clipboard_png();
          app->blocking_pool().post([app, pending, png = std::move(png)] {
            // A failed clipboard read answers with that read's status and writes no file.
            if (!png.ok()) return pending->answer(png.status());
            pending->answer(notes::stage_clipboard_png(app->paths(), *png));
          });
        });
      }));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("inspiration_capture_from_iphone", [](CommandCall&) -> Result<OrderedJson> {
        // Always refused, whatever the arguments.
        return FailedPrecondition(notes::kNoIphoneCameraMessage);
      }));

  // The lambda holds the shared pointer, so the voice services live as long as these bodies do.
  auto voice = [voice_services](CommandCall&) -> notes::VoiceServices& { return *voice_services; };
  // One capture slot in `program`, shared by start, state, stop and cancel, so they all act on the
  // same clip.
  notes::VoiceCaptureSlot* slot = &program.voice_notes;
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body("inspiration_voice_start",
                                                 on_blocking_pool([voice, slot](CommandCall& c) {
                                                   return notes::voice_start(voice(c), *slot);
                                                 })));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "inspiration_voice_state",
      [slot](CommandCall&) -> Result<OrderedJson> { return notes::voice_state(*slot); }));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "inspiration_voice_stop", [voice, slot](CommandCall c, framework::ReplyFn reply) {
        // Stop hands the reply on, and the capture code answers when the clip is finished.
        notes::voice_stop(voice(c), *slot, std::move(reply));
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "inspiration_voice_cancel", [voice, slot](CommandCall c, framework::ReplyFn reply) {
        // Cancel answers null once the capture code calls back.
        notes::voice_cancel(voice(c), *slot, [reply] { reply(OrderedJson(nullptr)); });
      }));
  return Status::Ok();
}

}  // namespace kavro::shell
