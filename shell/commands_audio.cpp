// shell/commands_audio.cpp
#include "shell/commands_audio.h"

#include <memory>

#include "audio/audio_editor_ops.h"
#include "shell/blocking_body.h"
#include "shell/commands_models.h"
#include "base/log.h"

namespace kavro::shell {
namespace {

namespace ae = audio_editor;

constexpr const char kTarget[] = "kavro_desk::audio_editor";

// Sends the editor's progress events to every page.
ae::EmitFn emitter(framework::App& app) {
  return [&app](std::string_view event, const OrderedJson& payload) { app.emit(event, payload); };
}

}  // namespace

Status install_audio_bodies(CommandTable& table) {
  KAVRO_RETURN_IF_ERROR(table.set_deferred_body(
      "audio_editor_trim", on_blocking_pool([](CommandCall& c) {
        const CommandArgs& a = c.args;
        return ae::audio_editor_trim(
            c.app.paths(), emitter(c.app),
            {a.string("source"), a.number("startSec"), a.number("endSec"),
             a.optional_string("outName"), a.optional_boolean("overwrite")});
      })));
  KAVRO_RETURN_IF_ERROR(
      table.set_deferred_body("audio_editor_merge", on_blocking_pool([](CommandCall& c) {
                                return ae::audio_editor_merge(
                                    c.app.paths(), emitter(c.app),
                                    {c.args.strings("sources"), c.args.optional_string("outName")});
                              })));
  KAVRO_RETURN_IF_ERROR(table.set_deferred_body(
      "audio_editor_enhance_voice", on_blocking_pool([](CommandCall& c) {
        const CommandArgs& a = c.args;
        return ae::audio_editor_enhance_voice(
            c.app.paths(), emitter(c.app),
            {a.string("source"), a.optional_string("outName"), a.optional_boolean("overwrite")});
      })));
  KAVRO_RETURN_IF_ERROR(table.set_deferred_body(
      "audio_editor_remove_silence", on_blocking_pool([](CommandCall& c) {
        const CommandArgs& a = c.args;
        return ae::audio_editor_remove_silence(
            c.app.paths(), emitter(c.app),
            {a.string("source"), a.optional_number("thresholdDb"),
             a.optional_number("minSilenceSec"), a.optional_number("paddingSec"),
             a.optional_string("outName"), a.optional_boolean("overwrite")});
      })));
  KAVRO_RETURN_IF_ERROR(table.set_deferred_body(
      "audio_editor_ensure_runtime", on_blocking_pool([](CommandCall& c) {
        return ae::audio_editor_ensure_runtime(c.app.paths(), editor_runtime_installer(c.app));
      })));
  KAVRO_RETURN_IF_ERROR(table.set_body("audio_editor_cancel", [](CommandCall&) {
    return Result<OrderedJson>(ae::audio_editor_cancel(
        [](std::string_view message) { logging::log_warn(kTarget, message); }));
  }));
  KAVRO_RETURN_IF_ERROR(table.set_body("audio_editor_status", [](CommandCall& c) {
    return Result<OrderedJson>(ae::audio_editor_status(c.app.paths()));
  }));
  return Status::Ok();
}

}  // namespace kavro::shell
