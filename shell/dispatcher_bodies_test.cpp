// shell/dispatcher_bodies_test.cpp
// The dispatcher's own bodies (bot_stop, feishu_state,
// live_translation_permissions, live_translation_open_privacy_pane) and the
// raw-request command, called through the dispatcher.
#include <gtest/gtest.h>

#include "live/permissions.h"
#include "live/permissions_panes.h"
#include "shell/dispatcher.h"
#include "shell/dispatcher_test_fixture.h"
#include "testing/temp_dir.h"

namespace kavro::shell {
namespace {

// The status timestamp expected before the clock is moved: the default bot status and the status
// after refused stops both carry it as updatedAt.
const char* const kStartStamp = "2025-01-31T08:15:09.007Z";
const char* const kLaterStamp = "2025-01-31T08:15:10.507Z";  // start + 1.5 s

// Builds the four-field status object that the bot status command answers and bot_stop emits; pass
// nullptr for error or reason to expect JSON null there.
Json status_json(const char* state, Json error, Json reason, const char* updated_at) {
  return Json{{"state", state}, {"error", error}, {"reason", reason}, {"updatedAt", updated_at}};
}

// The status command decodes nothing from its payload, so an unknown key is accepted, and
// answering the default status emits no event.
TEST_F(DispatcherTest, FeishuStateAnswersTheDefaultStatus) {
  Result<Json> answer = call("feishu_state", Json{{"ignored", true}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, status_json("disabled", nullptr, nullptr, kStartStamp));
  EXPECT_TRUE(app_.emitted().empty());
}

// One stop payload and the reason the stopped status should keep; a null Json means the reason
// field is expected to be null.
struct ReasonCase {
  const char* payload;
  Json kept_reason;
};

class BotStopReasonTest : public DispatcherTest,
                          public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(BotStopReasonTest, StopsTheBotKeepingOnlyLoggedOut) {
  // A running bot in error, to see every field replaced.
  states_.feishu().set_status_reasoned(app_, feishu::FeishuState::kError, "socket closed",
                                       std::nullopt);
  // Moving the clock 1.5 s makes the stop's updatedAt differ from the start stamp, which shows the
  // timestamp is rewritten rather than kept.
  clock_.advance(std::chrono::milliseconds(1500));
  // The generation is read after the setup's own status change, so the check below counts only the
  // stop's increment.
  const uint64_t generation = states_.feishu().generation();

  // Only the exact lowercase text logged_out survives as the reason; another text, a different
  // case, null or an absent key all stop the bot with a null reason, as the cases below show.
  Result<Json> answer = call("bot_stop", Json::parse(GetParam().payload));
  ASSERT_TRUE(answer.ok()) << answer.error();
  const Json expected = status_json("disabled", nullptr, GetParam().kept_reason, kLaterStamp);
  EXPECT_EQ(*answer, expected);
  // An accepted stop advances the generation by exactly one.
  EXPECT_EQ(states_.feishu().generation(), generation + 1);
  // Two events are expected in all: the first from the setup's status change, the second the
  // stop's broadcast of the same object it answered.
  ASSERT_EQ(app_.emitted().size(), 2u);
  EXPECT_EQ(app_.emitted()[1], std::make_pair(std::string("feishu-state"), expected));
  // A later status query returns the stopped status, so the stop changed the stored state and not
  // only its answer.
  EXPECT_EQ(call("feishu_state", Json::object()).value(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, BotStopReasonTest,
    ::testing::Values(ReasonCase{R"({"channel":"feishu","reason":"logged_out"})", "logged_out"},
                      ReasonCase{R"({"channel":"feishu","reason":"user_clicked"})", nullptr},
                      ReasonCase{R"({"channel":"feishu","reason":"Logged_out"})", nullptr},
                      ReasonCase{R"({"channel":"feishu","reason":null})", nullptr},
                      ReasonCase{R"({"channel":"feishu"})", nullptr}));

// Each refusal must leave generation zero, no event and the default status, so neither a decode
// failure nor an unknown channel touches the bot.
TEST_F(DispatcherTest, BotStopRefusalsLeaveTheBotAlone) {
  struct Refusal {
    Json payload;
    std::string text;
  };
  // The first and last are refused by the dispatcher's argument decoding before the body runs (a
  // missing channel, a reason that is a number); the middle three reach the body, where the
  // channel match is case-sensitive and an empty channel is unknown too.
  const std::vector<Refusal> refusals = {
      {Json::object(),
       "invalid args `channel` for command `bot_stop`: command bot_stop missing required key "
       "channel"},
      {Json{{"channel", "slack"}, {"reason", "logged_out"}}, "Unknown bot channel: slack"},
      {Json{{"channel", "Feishu"}}, "Unknown bot channel: Feishu"},
      {Json{{"channel", ""}}, "Unknown bot channel: "},
      {Json{{"channel", "feishu"}, {"reason", 1}},
       "invalid args `reason` for command `bot_stop`: invalid type: integer `1`, expected a "
       "string"},
  };
  for (const Refusal& r : refusals) {
    Result<Json> answer = call("bot_stop", r.payload);
    ASSERT_FALSE(answer.ok()) << r.payload.dump();
    EXPECT_EQ(answer.error(), r.text);
  }
  EXPECT_EQ(states_.feishu().generation(), 0u);
  EXPECT_TRUE(app_.emitted().empty());
  // The snapshot is read straight from the state, not through a command, and still shows the start
  // stamp.
  EXPECT_EQ(Json(states_.feishu().status_snapshot().to_json()),
            status_json("disabled", nullptr, nullptr, kStartStamp));
}

TEST_F(DispatcherTest, PrivacyPaneOpensTheSettingsForTheKind) {
  // Each kind paired with the pane the opener is asked for: microphone and calendar get their own,
  // every other text, including systemAudio, a different case and the empty text, gets screen.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"microphone", "microphone"}, {"calendar", "calendar"}, {"systemAudio", "screen"},
      {"screen", "screen"},         {"Microphone", "screen"}, {"", "screen"},
  };
  std::vector<std::string> expected;
  for (const auto& [kind, url] : kinds) {
    Result<Json> answer = call("live_translation_open_privacy_pane", Json{{"kind", kind}});
    ASSERT_TRUE(answer.ok()) << kind << ": " << answer.error();
    // The body answers an empty OrderedJson, which arrives here as null JSON.
    EXPECT_EQ(*answer, Json()) << kind;
    expected.push_back(url);
  }
  // The opener saw one request per call, in call order.
  EXPECT_EQ(opener_.opened(), expected);

  // The missing key is refused while the parameters are filled, before the body; the size check
  // below shows no pane was opened for it.
  Result<Json> missing = call("live_translation_open_privacy_pane", Json::object());
  EXPECT_EQ(missing.error(),
            "invalid args `kind` for command `live_translation_open_privacy_pane`: command "
            "live_translation_open_privacy_pane missing required key kind");
  EXPECT_EQ(opener_.opened().size(), kinds.size());

  // Nothing opened is no success.
  opener_.answer(Unavailable("No sound settings program is installed"));
  // When the opener fails, the body logs a warning and answers the opener's status unchanged, so
  // its text is the answer.
  EXPECT_EQ(call("live_translation_open_privacy_pane", Json{{"kind", "microphone"}}).error(),
            "No sound settings program is installed");
}

TEST_F(DispatcherTest, PermissionsAnswerTheQueryOrItsFailure) {
  permissions_.set_answer(PermissionStatus{"granted", "denied", "notDetermined", true, false});
  // The deferred body hands its reply to the query's callback, so the answer has to be waited for
  // instead of taken at once.
  WaitedAnswer answer = call_waiting("live_translation_permissions", Json::object());
  ASSERT_TRUE(answer.answer.ok()) << answer.answer.error();
  // dump() compares the exact text, so the key order is part of what is expected.
  EXPECT_EQ(answer.answer->dump(),
            R"({"microphone":"granted","systemAudio":"denied","calendar":"notDetermined",)"
            R"("systemAudioRequired":true,"restartRequired":false})");
  // From the query's own thread: the event loop did not wait for it.
  EXPECT_TRUE(answer.from_other_thread);

  // A failing query answers with its own message unchanged.
  permissions_.set_answer(Error("sonotap returned no permission status"));
  EXPECT_EQ(call_waiting("live_translation_permissions", Json::object()).answer.error(),
            "sonotap returned no permission status");
  // Both calls reached the service, so no earlier answer is reused.
  EXPECT_EQ(permissions_.queries(), 2);
}

// The wait is measured on the asynchronous runtime's queue time, and the limit in force here is 10
// s.
TEST_F(DispatcherTest, PermissionsGiveUpAtTheLimitWithoutHoldingTheEventLoop) {
  permissions_.hold();  // the capture program never answers
  auto answers = std::make_shared<std::vector<Result<Json>>>();
  // send reports whether the name was handled and collects answers into the shared vector, which
  // can still be filled after the call has returned.
  ASSERT_TRUE(send("live_translation_permissions", Json::object(), answers));
  // The event loop goes on while the query waits.
  EXPECT_TRUE(call("feishu_state", Json::object()).ok());
  EXPECT_TRUE(answers->empty());

  // The limit passes on the runtime's time: the one answer names what the
  // query waits for.
  app_.async_queue().advance(std::chrono::seconds(10) - std::chrono::milliseconds(1));
  EXPECT_TRUE(answers->empty());
  // One millisecond short of the limit nothing is answered; reaching it answers once, with a
  // deadline error.
  app_.async_queue().advance(std::chrono::milliseconds(1));
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_EQ(answers->front().status().code(), StatusCode::kDeadlineExceeded);
  EXPECT_EQ(answers->front().error(), "sonotap did not report the permission status within 10 s");
  // Lets the held query return so no task stays blocked on it after the test.
  permissions_.release();
}

// With an empty directory, the capture program is looked up under its resources subdirectory, and
// the error names that path.
TEST(LinuxPermissionService, WithoutTheCaptureProgramAnswersTheLookupMessage) {
  kavro::testing::TempDir dir;
  const AppPaths paths = AppPaths::under(dir.path());
  live::LinuxPermissionService service(paths, live::CalendarAccess{}, nullptr);
  Result<PermissionStatus> status = service.permission_status();
  // Says what is missing and where it looked, not that a download is missing.
  EXPECT_EQ(status.error(),
            "The capture program sonotap was not found in " + (dir.path() / "resources").string());
}

// With a task runner that never runs the query and a zero limit, the wait ends at once; the
// message prints the limit as a whole number of seconds.
TEST(LivePermissionLimit, WholeSecondsReadAsSeconds) {
  FakePermissionService service;
  kavro::testing::FakeTaskRunner never_runs;
  service.set_answer(PermissionStatus{});
  // The query is never started: the limit passes (here at once).
  Result<PermissionStatus> status =
      live::live_translation_permissions(service, never_runs, std::chrono::seconds(0));
  EXPECT_EQ(status.error(), "sonotap did not report the permission status within 0 s");
}

// The raw-request parameter moves the invocation's payload and headers into the call without
// decoding, so a JSON payload is accepted as readily as raw bytes and the body must check which it
// got.
TEST_F(DispatcherTest, StageImageTakesTheRawRequest) {
  // Without its body, either payload reaches the "not available" answer, not
  // an argument error.
  EXPECT_EQ(call("inspiration_stage_image", Json{{"bytes", Json::array({1, 2})}}).error(),
            "inspiration_stage_image: not available in this build");
  EXPECT_EQ(call("inspiration_stage_image", framework::RawBody{"\x89PNG\r\n"}).error(),
            "inspiration_stage_image: not available in this build");

  std::string seen_bytes;
  std::string seen_type;
  ASSERT_TRUE(table_
                  .set_body("inspiration_stage_image",
                            [&](CommandCall& call) -> Result<Json> {
                              // The payload is a variant; a JSON payload gives null here and the
                              // body refuses it itself.
                              auto* raw = std::get_if<framework::RawBody>(&call.payload);
                              if (raw == nullptr) return Error("Image payload must be raw bytes");
                              seen_bytes = raw->bytes;
                              seen_type = call.headers["Content-Type"];
                              return Json{{"size", raw->bytes.size()}};
                            })
                  .ok());
  EXPECT_EQ(call("inspiration_stage_image", Json{{"bytes", Json::array({1, 2})}}).error(),
            "Image payload must be raw bytes");
  Result<Json> staged = call("inspiration_stage_image", framework::RawBody{"\x89PNG\r\n"});
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(seen_bytes, "\x89PNG\r\n");
  // Headers are passed through unchanged, so this is the content type the raw call carries.
  EXPECT_EQ(seen_type, "application/octet-stream");
}

// A boolean parameter does not accept the text "true"; the decode failure is answered before the
// body runs, so runs stays zero until a real boolean is sent.
TEST_F(DispatcherTest, CompactModeRefusesATextBoolean) {
  int runs = 0;
  ASSERT_TRUE(table_
                  .set_body("set_compact_window_mode",
                            [&runs](CommandCall& call) -> Result<Json> {
                              ++runs;
                              EXPECT_TRUE(call.args.boolean("active"));
                              return Json();
                            })
                  .ok());
  EXPECT_EQ(call("set_compact_window_mode", Json{{"active", "true"}}).error(),
            "invalid args `active` for command `set_compact_window_mode`: invalid type: string "
            "\"true\", expected a boolean");
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(call("set_compact_window_mode", Json{{"active", true}}).ok());
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kavro::shell
