// shell/command_bodies_test.cpp
// Every body the program installs, called once with the smallest payload its
// parameter list accepts: a wrong argument key or an accessor of the wrong
// type shows here as an internal error instead of at a user's click. Also
// the rule that an area plugs in only its own subsystem's bodies.
#include "shell/command_bodies.h"

#include <gtest/gtest.h>

#include <memory>

#include "shell/commands_shell_services.h"
#include "shell/commands_storage.h"
#include "shell/commands_unavailable.h"
#include "shell/headless_dispatch_test_fixture.h"
#include "store/storage_reveal_fake.h"

namespace kavro::shell {
namespace {

// The smallest value each JSON parameter kind accepts.
Json minimal_value(const ParamSpec& param) {
  switch (param.kind) {
    case ParamKind::kString:
      return "";
    case ParamKind::kBoolean:
      return false;
    case ParamKind::kInteger:
    case ParamKind::kPort:
    case ParamKind::kCount:
    case ParamKind::kNumber:
      return 0;
    case ParamKind::kValue:
    case ParamKind::kRecord:
      return Json::object();
    case ParamKind::kStringArray:
    case ParamKind::kBytes:
    case ParamKind::kRecordArray:
      return Json::array();
    case ParamKind::kChannel:
      return "__CHANNEL__:1";
    default:
      return nullptr;
  }
}

// Required arguments only, each at its smallest; a record its owner checks
// gets the owner's smallest accepted form.
Json minimal_payload(const CommandSpec& spec) {
  Json payload = Json::object();
  for (const ParamSpec& param : spec.param_list()) {
    if (!param.is_json() || param.optional) continue;
    Json value = minimal_value(param);
    if (param.check != nullptr && !param.check(value).ok()) value = Json::array({false, nullptr});
    payload[std::string(param.key)] = std::move(value);
  }
  return payload;
}

class EveryBodyTest : public test::HeadlessDispatchTest {
 protected:
  EveryBodyTest() {
    // Nothing of these calls may reach the desktop: the folder revealers are
    // the recording ones.
    EXPECT_TRUE(install_storage_bodies(table_, &revealer_).ok());
    ShellServiceDeps deps{services_.clock, services_.window_effects, {}, {}};
    deps.revealer = [this](framework::App&) {
      return std::unique_ptr<storage::FolderRevealer>(
          std::make_unique<ForwardingRevealer>(revealer_));
    };
    EXPECT_TRUE(install_shell_service_bodies(table_, deps).ok());
  }

  struct ForwardingRevealer final : storage::FolderRevealer {
    explicit ForwardingRevealer(storage::FolderRevealer& to) : to(to) {}
    Status reveal(const std::filesystem::path& folder) override { return to.reveal(folder); }
    storage::FolderRevealer& to;
  };

  storage::RecordingFolderRevealer revealer_;
};

TEST_F(EveryBodyTest, NoInstalledBodyAnswersAnInternalError) {
  size_t called = 0;
  for (const CommandSpec& spec : all_commands()) {
    if (!table_.has_body(spec.name)) continue;
    const Json payload = minimal_payload(spec);
    SCOPED_TRACE(std::string(spec.name) + " " + payload.dump());
    Result<Json> answer = command(std::string(spec.name), payload);
    ++called;
    if (!answer.ok()) {
      EXPECT_EQ(answer.error().find("internal error"), std::string::npos) << answer.error();
      EXPECT_NE(answer.error(), "no single answer");
    }
  }
  EXPECT_EQ(called, kCommandCount - kUnavailableCommands.size());  // every body of this build
}

TEST(SubsystemBodies, AnAreaPlugsInOnlyItsOwnCommands) {
  CommandTable table;
  SubsystemBodies store = table.bodies_of(Subsystem::kStore);
  const BodyFn body = [](CommandCall&) -> Result<OrderedJson> { return OrderedJson(); };
  EXPECT_TRUE(store.set_body("vault_config_get", body).ok());
  Status refused = store.set_body("get_app_info", body);
  EXPECT_EQ(refused.code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(refused.message(), "get_app_info belongs to subsystem shell, not store");
  EXPECT_FALSE(table.has_body("get_app_info"));
  EXPECT_EQ(table.bodies_of(Subsystem::kFeishu).set_deferred_body("bot_stop", {}).ok(), true);
  EXPECT_EQ(table.bodies_of(Subsystem::kAgents).set_body("bot_stop", body).message(),
            "bot_stop belongs to subsystem feishu, not agents");
  EXPECT_EQ(store.set_body("vault_config_gets", body).message(),
            "no command named vault_config_gets");
}

}  // namespace
}  // namespace kavro::shell
