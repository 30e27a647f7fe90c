// shell/commands_audio.cpp
#include "shell/commands_audio.h"

#include "audio/audio_editor_ops.h"
#include "shell/blocking_body.h"
#include "shell/commands_models.h"

namespace kavro::shell {
namespace {

namespace ae = audio_editor;

// Sends the editor's progress events to every page.
ae::EmitFn emitter(framework::App& app) {
  return [&app](std::string_view event, const OrderedJson& payload) { app.emit(event, payload); };
}

}  // namespace

Status install_audio_bodies(CommandTable& table, ae::AudioEditor& editor, const Clock& clock) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kAudio);
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "audio_editor_trim", on_blocking_pool([&editor](CommandCall& c) {
        const CommandArgs& a = c.args;
        return ae::trim(editor, c.app.paths(), emitter(c.app),
                        {a.string("source"), a.number("startSec"), a.number("endSec"),
                         a.optional_string("outName"), a.optional_boolean("overwrite")});
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "audio_editor_merge", on_blocking_pool([&editor](CommandCall& c) {
        return ae::merge(editor, c.app.paths(), emitter(c.app),
                         {c.args.strings("sources"), c.args.optional_string("outName")});
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "audio_editor_enhance_voice", on_blocking_pool([&editor](CommandCall& c) {
        const CommandArgs& a = c.args;
        return ae::enhance_voice(
            editor, c.app.paths(), emitter(c.app),
            {a.string("source"), a.optional_string("outName"), a.optional_boolean("overwrite")});
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "audio_editor_remove_silence", on_blocking_pool([&editor](CommandCall& c) {
        const CommandArgs& a = c.args;
        return ae::remove_silence(
            editor, c.app.paths(), emitter(c.app),
            {a.string("source"), a.optional_number("thresholdDb"),
             a.optional_number("minSilenceSec"), a.optional_number("paddingSec"),
             a.optional_string("outName"), a.optional_boolean("overwrite")});
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "audio_editor_ensure_runtime", on_blocking_pool([&editor, &clock](CommandCall& c) {
        return ae::ensure_runtime(editor, c.app.paths(), editor_runtime_installer(c.app, clock));
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_body("audio_editor_cancel", [&editor](CommandCall&) {
    return Result<OrderedJson>(editor.cancel());
  }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body("audio_editor_status", [&editor](CommandCall& c) {
    return Result<OrderedJson>(editor.status(c.app.paths()));
  }));
  return Status::Ok();
}

}  // namespace kavro::shell
