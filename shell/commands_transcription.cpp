// shell/commands_transcription.cpp
#include "shell/commands_transcription.h"

#include <memory>

#include "transcription/record_list.h"
#include "transcription/record_queries.h"
#include "transcription/transcription_service.h"

namespace kavro::shell {
namespace {

namespace tr = transcription;

// Builds a job's context from the app's paths and an emitter that forwards each job event to
// app.emit. The emitter captures `app` by reference, so the context is usable only while that app
// lives.
tr::JobContext job_context(Services& services, framework::App& app) {
  return services.transcription.context(
      app.paths(),
      [&app](std::string_view event, const OrderedJson& payload) { app.emit(event, payload); });
}

// The job's answer for the page.
tr::JobDoneFn answer_with(framework::ReplyFn reply) {
  // The ReplyFn is moved into the callback, so each JobDoneFn owns the page's reply. A failed
  // result answers with its status, and a successful one is converted from Json to OrderedJson
  // before replying.
  return [reply = std::move(reply)](Result<Json> result) {
    if (!result.ok()) return reply(result.status());
    reply(OrderedJson(*result));
  };
}

// Media elements play the loopback endpoint's URLs (see the media endpoint).
tr::MediaUrlFn media_urls(const StoreServices& store) {
  // Captures `store` by reference, so the returned function must not outlive it. It only forwards
  // id, file and version to loopback_media_url.
  return [&store](std::string_view id, std::string_view file, std::string_view version) {
    return store.loopback_media_url(id, file, version);
  };
}

// An absent "options" argument becomes a default Json value, so start, transcribe and retry always
// receive one.
Json options_of(const CommandCall& c) { return c.args.optional_value("options").value_or(Json()); }

}  // namespace

// Registers each body in turn and returns the status of the first registration that fails.
// Transcribe and retry are deferred: their reply goes into the job's done callback and is answered
// when the job ends. Start answers at once with what the service returns.
Status install_transcription_bodies(CommandTable& table, Services& services) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kTranscription);
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "local_transcription_transcribe", [&services](CommandCall c, framework::ReplyFn reply) {
        services.transcription.transcribe(job_context(services, c.app), c.args.string("audioPath"),
                                          options_of(c), answer_with(std::move(reply)));
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "local_transcription_start", [&services](CommandCall& c) -> Result<OrderedJson> {
        // Start answers before the job runs; the test sees status "queued" here, then the job's
        // updates arrive as events.
        return services.transcription.start(job_context(services, c.app),
                                            c.args.string("audioPath"), options_of(c));
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "local_transcription_retry", [&services](CommandCall c, framework::ReplyFn reply) {
        services.transcription.retry(job_context(services, c.app), c.args.string("id"),
                                     options_of(c), answer_with(std::move(reply)));
      }));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("local_transcription_list", [](CommandCall& c) -> Result<OrderedJson> {
        tr::ListRequest request;
        // Summaries are off unless "summary" is given, and an absent "search" leaves the list
        // unfiltered by text.
        request.summaries = c.args.optional_boolean("summary").value_or(false);
        request.search = c.args.optional_string("search");
        return tr::list_answer(c.app.paths(), request);
      }));
  KAVRO_RETURN_IF_ERROR(
      bodies.set_body("local_transcription_get", [](CommandCall& c) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(std::optional<Json> record,
                               tr::get_record(c.app.paths(), c.args.string("id")));
        // A missing record answers null, not an error, so a get after a delete gives null.
        return record ? OrderedJson(*record) : OrderedJson(nullptr);
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "local_transcription_delete", [&services](CommandCall& c) -> Result<OrderedJson> {
        // Errors from remove go back to the page, for example a live record whose session id
        // cannot name a folder; success answers null.
        KAVRO_RETURN_IF_ERROR(services.transcription.remove(c.app.paths(), c.args.string("id")));
        return OrderedJson(nullptr);
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "local_transcription_audio_url", [&services](CommandCall& c) -> Result<OrderedJson> {
        return tr::record_audio_url(c.app.paths(), c.args.string("id"), media_urls(services.store));
      }));
  KAVRO_RETURN_IF_ERROR(bodies.set_body(
      "local_transcription_track_audio_url", [&services](CommandCall& c) -> Result<OrderedJson> {
        return tr::record_track_audio_url(c.app.paths(), c.args.string("id"), c.args.string("file"),
                                          media_urls(services.store));
      }));
  return Status::Ok();
}

}  // namespace kavro::shell
