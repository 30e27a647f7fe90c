// shell/dispatcher_test.cpp
// Routing, argument decoding and answering of the command dispatcher.
#include "shell/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "shell/command_bodies.h"
#include "shell/commands_unavailable.h"
#include "shell/dispatcher_test_fixture.h"

namespace kavro::shell {
namespace {

// The answer a command with no body gives once all its parameters were filled.
std::string unavailable(const std::string& name) { return name + ": not available in this build"; }

// One call and the text it is answered with. A command without a body
// answers the "not available" text only after its arguments decoded, so that
// text means "decoded".
struct DecodeCase {
  // A name from the command table; each case targets one decoding rule.
  const char* command;
  const char* payload;  // JSON text; nullptr sends a raw byte body
  std::string expected;
};

// Lets gtest name a failing parameter case by its command and payload.
std::ostream& operator<<(std::ostream& os, const DecodeCase& c) {
  return os << c.command << " " << (c.payload ? c.payload : "<bytes>");
}

class ArgumentDecodingTest : public DispatcherTest,
                             public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(ArgumentDecodingTest, AnswersExactly) {
  const DecodeCase& c = GetParam();
  // The payload defaults to raw bytes and is replaced by parsed JSON only when the case has text.
  std::variant<Json, framework::RawBody> payload = framework::RawBody{"\x89PNG"};
  if (c.payload != nullptr) payload = Json::parse(c.payload);
  Result<Json> answer = call(c.command, std::move(payload));
  // Every case expects a failure, either a decode error or the not-available text; on success the
  // answer is printed.
  ASSERT_FALSE(answer.ok()) << answer->dump();
  EXPECT_EQ(answer.error(), c.expected);
}

// The not-available text means decoding passed; any other text is the first failing parameter's
// error. A payload that is not an object counts as missing every key, extra keys are ignored, null
// is accepted for an optional value, integers are checked against the target width (70000 over the
// u16 maximum 65535, 256 over the u8 maximum 255, 2^63 over the i64 maximum), a record may be
// given as an array of its fields in order, and a raw byte body fails the first JSON parameter.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentDecodingTest,
    ::testing::Values(
        // Missing keys, and payloads that are not objects.
        DecodeCase{"bot_config_get", "{}",
                   "invalid args `channel` for command `bot_config_get`: command bot_config_get "
                   "missing required key channel"},
        DecodeCase{"bot_config_get", "[\"feishu\"]",
                   "invalid args `channel` for command `bot_config_get`: command bot_config_get "
                   "missing required key channel"},
        DecodeCase{"bot_config_get", "null",
                   "invalid args `channel` for command `bot_config_get`: command bot_config_get "
                   "missing required key channel"},
        // Keys are exact: session_id is not sessionId.
        DecodeCase{"live_translation_discard", R"({"session_id":"s1"})",
                   "invalid args `sessionId` for command `live_translation_discard`: command "
                   "live_translation_discard missing required key sessionId"},
        DecodeCase{"live_translation_discard", R"({"sessionId":"s1","extra":[1,2]})",
                   unavailable("live_translation_discard")},
        // Wrong types and null.
        DecodeCase{"set_compact_window_mode", R"({"active":"true"})",
                   "invalid args `active` for command `set_compact_window_mode`: invalid type: "
                   "string \"true\", expected a boolean"},
        DecodeCase{"live_translation_discard", R"({"sessionId":null})",
                   "invalid args `sessionId` for command `live_translation_discard`: invalid "
                   "type: null, expected a string"},
        DecodeCase{"local_transcription_save_hotword_package", R"({"pkg":null})",
                   unavailable("local_transcription_save_hotword_package")},
        DecodeCase{"local_transcription_save_hotword_package", "{}",
                   "invalid args `pkg` for command `local_transcription_save_hotword_package`: "
                   "command local_transcription_save_hotword_package missing required key pkg"},
        // Ranges: port, count, byte, integer.
        DecodeCase{"desktop_mcp_configure", R"({"enabled":true,"port":70000,"rotate":false})",
                   "invalid args `port` for command `desktop_mcp_configure`: invalid value: "
                   "integer `70000`, expected u16"},
        DecodeCase{"desktop_mcp_configure", R"({"enabled":true,"port":65535,"rotate":false})",
                   unavailable("desktop_mcp_configure")},
        DecodeCase{"diagnostics_read_logs", R"({"maxBytes":-1})",
                   "invalid args `maxBytes` for command `diagnostics_read_logs`: invalid value: "
                   "integer `-1`, expected u64"},
        DecodeCase{"diagnostics_read_logs", R"({"maxBytes":null})",
                   unavailable("diagnostics_read_logs")},
        DecodeCase{"zozizizer_cloud_save_bytes", R"({"bytes":[0,255,16],"path":"/tmp/x"})",
                   unavailable("zozizizer_cloud_save_bytes")},
        DecodeCase{"zozizizer_cloud_save_bytes", R"({"bytes":[0,256],"path":"/tmp/x"})",
                   "invalid args `bytes` for command `zozizizer_cloud_save_bytes`: invalid value: "
                   "integer `256`, expected u8"},
        DecodeCase{"zozizizer_cloud_save_bytes", R"({"bytes":[-1],"path":"/tmp/x"})",
                   "invalid args `bytes` for command `zozizizer_cloud_save_bytes`: invalid value: "
                   "integer `-1`, expected u8"},
        DecodeCase{"recording_card_delete_file", R"({"sn":3.5,"name":"a.opus"})",
                   "invalid args `sn` for command `recording_card_delete_file`: invalid type: "
                   "floating point `3.5`, expected i64"},
        DecodeCase{"feishu_stream_push",
                   R"({"cardId":"c","markdown":"m","sequence":9223372036854775808})",
                   "invalid args `sequence` for command `feishu_stream_push`: invalid value: "
                   "integer `9223372036854775808`, expected i64"},
        DecodeCase{"audio_editor_trim", R"({"source":"a.wav","startSec":3,"endSec":4.5})",
                   unavailable("audio_editor_trim")},
        // Parameters are filled in order; the first failure answers.
        DecodeCase{"todo_add_to_calendar", R"({"title":5})",
                   "invalid args `todoId` for command `todo_add_to_calendar`: command "
                   "todo_add_to_calendar missing required key todoId"},
        DecodeCase{"todo_add_to_calendar", R"({"todoId":"t","title":5})",
                   "invalid args `title` for command `todo_add_to_calendar`: invalid type: "
                   "integer `5`, expected a string"},
        DecodeCase{"todo_add_to_calendar",
                   R"({"todoId":"t","title":"x","startAt":"a","endAt":"b","confirmed":true})",
                   unavailable("todo_add_to_calendar")},
        // Arrays and records.
        DecodeCase{"audio_editor_merge", R"({"sources":"a.wav"})",
                   "invalid args `sources` for command `audio_editor_merge`: invalid type: "
                   "string \"a.wav\", expected a sequence"},
        // Read by the record's own decoder: an array holds its fields in order.
        DecodeCase{"live_translation_start", R"({"request":["s1"]})",
                   "invalid args `request` for command `live_translation_start`: missing field "
                   "`title`"},
        DecodeCase{"webdav_put_notes", R"({"notes":[{"fileId":"a"},3]})",
                   "invalid args `notes` for command `webdav_put_notes`: invalid type: integer "
                   "`3`, expected struct VaultNote"},
        DecodeCase{"vault_config_save", R"({"config":{"path":"~/Vault"}})",
                   "invalid args `config` for command `vault_config_save`: missing field "
                   "`enabled`"},
        DecodeCase{"vault_config_save", R"({"config":{"enabled":"yes"}})",
                   "invalid args `config` for command `vault_config_save`: invalid type: string "
                   "\"yes\", expected a boolean"},
        DecodeCase{"vault_config_save", R"({"config":[true]})",
                   "invalid args `config` for command `vault_config_save`: invalid length 1, "
                   "expected struct VaultConfig with 2 elements"},
        DecodeCase{"vault_config_save", R"({"config":[true,null]})",
                   unavailable("vault_config_save")},
        DecodeCase{"vault_config_save", R"({"config":"on"})",
                   "invalid args `config` for command `vault_config_save`: invalid type: string "
                   "\"on\", expected struct VaultConfig"},
        // Channels.
        DecodeCase{"zozizizer_acp_open", R"({"url":"u","token":"t","onEvent":"__CHANNEL__:7"})",
                   unavailable("zozizizer_acp_open")},
        DecodeCase{"zozizizer_acp_open", R"({"url":"u","token":"t","onEvent":7})",
                   "invalid args `onEvent` for command `zozizizer_acp_open`: invalid channel "
                   "reference integer `7`, expected a text \"__CHANNEL__:<id>\""},
        // A raw byte body where JSON arguments are expected.
        DecodeCase{"live_translation_discard", nullptr,
                   "invalid args `sessionId` for command `live_translation_discard`: command "
                   "live_translation_discard expected a value for key sessionId but the IPC call "
                   "used a bytes payload"},
        DecodeCase{"open_about_window", nullptr,
                   "invalid args `title` for command `open_about_window`: command "
                   "open_about_window expected a value for key title but the IPC call used a "
                   "bytes payload"},
        // Commands without JSON arguments ignore whatever they are sent.
        DecodeCase{"live_translation_state", R"({"sessionId":5})",
                   unavailable("live_translation_state")},
        DecodeCase{"meeting_detector_get_state", nullptr,
                   unavailable("meeting_detector_get_state")},
        DecodeCase{"get_app_info", "null", unavailable("get_app_info")}));

TEST_F(DispatcherTest, DecodedArgumentsReachTheBodyTyped) {
  Json seen;
  ASSERT_TRUE(table_
                  .set_body("audio_editor_remove_silence",
                            [&seen](CommandCall& call) -> Result<Json> {
                              seen = call.args.to_json();
                              EXPECT_EQ(call.args.number("thresholdDb"), -30.0);
                              // An explicit null for an optional number reads as empty, the same
                              // as an absent key.
                              EXPECT_FALSE(call.args.optional_number("minSilenceSec"));
                              // has() is false for a key the payload never sent.
                              EXPECT_FALSE(call.args.has("paddingSec"));
                              return Json();
                            })
                  .ok());
  Result<Json> answer =
      call("audio_editor_remove_silence",
           Json::parse(R"({"source":"a.wav","thresholdDb":-30,"minSilenceSec":null,)"
                       R"("outName":"b","overwrite":true,"unused":1})"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, Json());
  // to_json holds every declared parameter: the undeclared unused key is dropped, the absent
  // paddingSec appears as null and the integer -30 as -30.0.
  EXPECT_EQ(seen, Json::parse(R"({"source":"a.wav","thresholdDb":-30.0,"minSilenceSec":null,)"
                              R"("paddingSec":null,"outName":"b","overwrite":true})"));
}

// A byte array decodes to its values unchanged, including the u8 maximum 255.
TEST_F(DispatcherTest, BytesDecodeToBytes) {
  std::vector<uint8_t> seen;
  ASSERT_TRUE(table_
                  .set_body("zozizizer_cloud_save_bytes",
                            [&seen](CommandCall& call) -> Result<Json> {
                              seen = call.args.bytes("bytes");
                              return Json();
                            })
                  .ok());
  ASSERT_TRUE(
      call("zozizizer_cloud_save_bytes", Json::parse(R"({"bytes":[0,255,16],"path":"p"})")).ok());
  EXPECT_EQ(seen, (std::vector<uint8_t>{0, 255, 16}));
}

// Lookup is exact: a case change, a trailing space, a missing or wrong last letter, the empty
// name, a long run of one letter and a trailing NUL byte all miss, and a missed name is neither
// answered nor posted.
TEST_F(DispatcherTest, UnknownNamesAreLeftToTheFramework) {
  const std::string forty_three(43, 'a');
  for (const std::string& name :
       {std::string("Bot_stop"), std::string(""), forty_three, std::string("bot_stop "),
        std::string("bot_sto"), std::string("get_app_infx"), std::string("bot_stop\0", 9)}) {
    Outcome outcome = call_all(name, Json::object());
    EXPECT_FALSE(outcome.handled) << "'" << name << "'";
    EXPECT_TRUE(outcome.answers.empty()) << "'" << name << "'";
  }
  // dispatch_command returns false before posting anything for an unknown name, so the runtime's
  // queue stays empty.
  EXPECT_EQ(app_.async_queue().pending(), 0u);
}

// Sends an empty object to every table entry, with whatever bodies the fixture installed, and
// checks each answers exactly once on the path its runs value picks.
TEST_F(DispatcherTest, AllNamesRouteSyncOnTheCallingThreadAsyncOnTheRuntime) {
  std::map<Subsystem, int> per_subsystem;
  int sync = 0;
  int async = 0;
  std::set<std::string> names;
  for (const CommandSpec& spec : all_commands()) {
    const std::string name(spec.name);
    names.insert(name);
    ++per_subsystem[spec.subsystem];
    auto out = std::make_shared<AnswerLog>();
    // An empty object may fail decoding; that refusal still counts as the one answer.
    ASSERT_TRUE(send(name, Json::object(), out)) << name;
    if (spec.runs == Runs::kSync) {
      ++sync;
      // A synchronous command is run inside dispatch_command, so nothing is posted.
      EXPECT_EQ(app_.async_queue().pending(), 0u) << name;
      // Started on the calling thread, some answer later: the permission
      // read from its query, the keyring's commands from the blocking pool,
      // which the event loop does not wait for. Waited for until it comes.
      out->wait_for_one();
      EXPECT_EQ(out->count(), 1u) << name << " answered";
    } else {
      ++async;
      // An asynchronous command is only posted by dispatch_command, so nothing can have answered
      // before the queue runs.
      EXPECT_EQ(out->count(), 0u) << name << " must answer from its task";
      ASSERT_EQ(app_.async_queue().pending(), 1u) << name;
      app_.async_queue().run_all();
      // Bodies that block answer from the blocking pool, and may hand work
      // back to the runtime meanwhile: its queue is run while they do.
      while (!out->wait_for_one(std::chrono::milliseconds(10))) app_.async_queue().run_all();
      EXPECT_EQ(out->count(), 1u) << name;
    }
    // Running the queue again after the answer catches any late second reply; the reply is wrapped
    // by framework::once, so the count must stay one.
    app_.async_queue().run_all();
    EXPECT_EQ(out->count(), 1u) << name << " answered exactly once";
  }
  // 156 names, split 87 synchronous and 69 asynchronous; the per-subsystem counts below also sum
  // to 156, so a command added or moved must update all three.
  EXPECT_EQ(names.size(), 156u);
  EXPECT_EQ(sync, 87);
  EXPECT_EQ(async, 69);
  using S = Subsystem;
  EXPECT_EQ(per_subsystem, (std::map<Subsystem, int>{{S::kShell, 12},
                                                     {S::kStore, 14},
                                                     {S::kAudio, 7},
                                                     {S::kLive, 24},
                                                     {S::kModels, 8},
                                                     {S::kTranscription, 13},
                                                     {S::kNotes, 20},
                                                     {S::kCard, 14},
                                                     {S::kWebdav, 6},
                                                     {S::kFeishu, 25},
                                                     {S::kAgents, 13}}));
}

// Spot-checks the runs value of ten named commands through find_command, apart from the routing
// loop above.
TEST_F(DispatcherTest, SyncAndAsyncAsTheTableSays) {
  const std::map<std::string, Runs> samples = {{"get_app_info", Runs::kSync},
                                               {"bot_stop", Runs::kSync},
                                               {"inspiration_stage_image", Runs::kSync},
                                               {"live_translation_permissions", Runs::kSync},
                                               {"attachment_save", Runs::kAsync},
                                               {"recording_card_state", Runs::kAsync},
                                               {"vault_write_notes", Runs::kAsync},
                                               {"desktop_mcp_configure", Runs::kAsync},
                                               {"inspiration_voice_start", Runs::kSync},
                                               {"webdav_test_connection", Runs::kAsync}};
  for (const auto& [name, runs] : samples) {
    const CommandSpec* spec = find_command(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->runs, runs) << name;
  }
}

// Both commands are asynchronous and each gets a body that answers its own name, so the order of
// answers shows which task ran first.
TEST_F(DispatcherTest, AsyncAnswersArriveInCompletionOrder) {
  auto answers = std::make_shared<std::vector<Result<Json>>>();
  for (const char* name : {"attachment_text", "feishu_list_chats"}) {
    ASSERT_TRUE(
        table_.set_body(name, [name](CommandCall&) -> Result<Json> { return Json(name); }).ok());
  }
  ASSERT_TRUE(send("attachment_text", Json{{"url", "https://example.invalid/a.txt"}}, answers));
  ASSERT_TRUE(send("feishu_list_chats", Json::object(), answers));
  EXPECT_TRUE(answers->empty());
  ASSERT_EQ(app_.async_queue().pending(), 2u);
  // The runtime finishes the second task first.
  ASSERT_TRUE(app_.async_queue().run_at(1));
  ASSERT_TRUE(app_.async_queue().run_at(0));
  ASSERT_EQ(answers->size(), 2u);
  EXPECT_EQ(*(*answers)[0], Json("feishu_list_chats"));
  EXPECT_EQ(*(*answers)[1], Json("attachment_text"));
}

// A refusal leaves nothing behind for the next call, which still answers the default disabled
// state.
TEST_F(DispatcherTest, ASyncFailureDoesNotDisturbTheNextCommand) {
  Result<Json> failed = call("bot_stop", Json{{"channel", "slack"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Unknown bot channel: slack");
  Result<Json> next = call("feishu_state", Json::object());
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ((*next)["state"], "disabled");
}

// A body's error text reaches the page as is, with no command name or prefix added.
TEST_F(DispatcherTest, BodyErrorsPassThroughUnchanged) {
  ASSERT_TRUE(table_
                  .set_body("storage_clear",
                            [](CommandCall& call) -> Result<Json> {
                              return Error("Storage category cannot be cleared: " +
                                           call.args.string("category"));
                            })
                  .ok());
  Result<Json> answer = call("storage_clear", Json{{"category", "logs"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Storage category cannot be cleared: logs");
}

// run_command catches the exception and answers with the command name, "internal error" and the
// exception's text.
TEST_F(DispatcherTest, ABodyThatThrowsStillAnswersOnce) {
  ASSERT_TRUE(table_
                  .set_body("todo_list",
                            [](CommandCall&) -> Result<Json> {
                              throw std::runtime_error("store vanished");
                            })
                  .ok());
  Result<Json> answer = call("todo_list", Json::object());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "todo_list: internal error: store vanished");
}

// A deferred body may keep the reply and call it after returning; the queue is drained first to
// show that returning alone answers nothing.
TEST_F(DispatcherTest, DeferredBodyAnswersLaterAndOnlyOnce) {
  framework::ReplyFn kept;
  ASSERT_TRUE(table_
                  .set_deferred_body("inspiration_save",
                                     [&kept](CommandCall call, framework::ReplyFn reply) {
                                       EXPECT_EQ(call.args.value("inspiration")["text"], "hi");
                                       kept = reply;
                                     })
                  .ok());
  auto answers = std::make_shared<std::vector<Result<Json>>>();
  ASSERT_TRUE(send("inspiration_save", Json::parse(R"({"inspiration":{"text":"hi"}})"), answers));
  app_.async_queue().run_all();
  EXPECT_TRUE(answers->empty());
  kept(OrderedJson{{"id", "inspiration:1"}});
  // The second call of the same reply is dropped by framework::once, so only the first id arrives.
  kept(OrderedJson{{"id", "second"}});
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_EQ((*answers)[0]->at("id"), "inspiration:1");
}

// The window parameter looks up the invocation's window label; "ghost" names no window, so filling
// fails before the body, while "main" resolves and the body sees that label.
TEST_F(DispatcherTest, CommandsTakingTheWindowNeedAWindowBackedView) {
  Result<Json> answer = call("desktop_mcp_get", Json::object(), "ghost");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            "command desktop_mcp_get: the calling web view is not a window-backed web view");
  std::string label;
  ASSERT_TRUE(table_
                  .set_body("desktop_mcp_get",
                            [&label](CommandCall& call) -> Result<Json> {
                              label = call.window->label();
                              return Json();
                            })
                  .ok());
  ASSERT_TRUE(call("desktop_mcp_get", Json::object(), "main").ok());
  EXPECT_EQ(label, "main");
}

// The state parameter of recording_card_query is filled before kind, so with no card manager
// registered the state error answers even though kind is also wrong.
TEST(DispatcherStates, CardCommandsWaitForTheCardManager) {
  kavro::testing::TempDir temp;
  kavro::testing::FakeApp app(temp.path());
  kavro::testing::FakeClock clock;
  AppStates states(clock);
  CommandTable table;  // the card commands have no bodies yet
  framework::CommandHandler handler = make_command_handler(app, states, table);
  std::vector<Result<Json>> answers;
  auto send = [&] {
    framework::Invocation invocation;
    invocation.command = "recording_card_query";
    invocation.payload = Json{{"kind", 5}};
    invocation.reply = [&answers](Result<OrderedJson> r) { answers.push_back(Result<Json>(r)); };
    ASSERT_TRUE(handler(std::move(invocation)));
    // Draining the queue collects the answer whether the command ran at once or was posted.
    app.async_queue().run_all();
  };
  send();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error(),
            "state RecordingCardManager is not registered (key `manager` of command "
            "`recording_card_query`)");
  // Registering the manager lets the state parameter fill, so the next failure is the integer
  // kind; the missing body is never reached.
  ASSERT_TRUE(states.register_recording_card(std::make_shared<card::RecordingCardManager>()));
  send();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].error(),
            "invalid args `kind` for command `recording_card_query`: invalid type: integer `5`, "
            "expected a string");
}

// On an empty table check_bodies names a command with neither a body nor a place on the
// unavailable list; install_command_bodies then succeeds and the list is empty, so every command
// gets a body.
TEST(CommandTableBodies, EveryCommandHasABodyOrIsListedUnavailable) {
  FakePermissionService permissions;
  framework::RecordingSettingsOpener opener;
  kavro::testing::FakeClock clock;
  const framework::FakeFontCoverage fonts;
  Services services(clock, fonts);
  CommandTable table;
  Status empty = check_bodies(table, kUnavailableCommands);
  EXPECT_THAT(empty.message(),
              ::testing::EndsWith(" has no body and is not listed as unavailable"));
  kavro::testing::TempDir dir;
  kavro::testing::FakeApp app(dir.path());
  Status installed =
      install_command_bodies(table, app, services, DispatcherServices{permissions, opener});
  EXPECT_TRUE(installed.ok()) << installed.message();
  EXPECT_TRUE(kUnavailableCommands.empty());

  // Plugging in a listed command's body without taking it off the list is a
  // wiring fault.
  const std::array<std::string_view, 1> listed = {"feishu_register_cancel"};
  EXPECT_EQ(check_bodies(table, listed).message(),
            "feishu_register_cancel has a body but is still listed as unavailable");
}

// set_body refuses a name the table does not hold with NotFound, so a misspelt name fails where
// the body is plugged in.
TEST(CommandTableBodies, SetBodyNeedsAKnownName) {
  CommandTable table;
  Status s = table.set_body("get_app_infos", [](CommandCall&) -> Result<Json> { return Json(); });
  EXPECT_EQ(s.code(), StatusCode::kNotFound);
  EXPECT_EQ(s.message(), "no command named get_app_infos");
}

// Every spec is found at its own address, so each name resolves to its own entry, and every name
// lies within the shortest and longest name lengths.
TEST(CommandTableLookup, ExactByteForByte) {
  for (const CommandSpec& spec : all_commands()) {
    ASSERT_EQ(find_command(spec.name), &spec) << spec.name;
    EXPECT_GE(spec.name.size(), kShortestCommandName);
    EXPECT_LE(spec.name.size(), kLongestCommandName);
  }
  // Neither an all-capital name nor a trailing newline matches.
  EXPECT_EQ(find_command("BOT_STOP"), nullptr);
  EXPECT_EQ(find_command("live_translation_open_privacy_pane\n"), nullptr);
}

}  // namespace
}  // namespace kavro::shell
