// shell/commands_secrets_test.cpp
// The secret commands against a real GNOME Keyring that has no keyring yet, as
// on a new user's first login: the first write asks the desktop's prompter
// (gcr-prompter on a private Xvfb) for a new keyring's password, and nobody
// answers, or the user dismisses the prompt (Escape, as its Cancel button).
// GLib keeps one session-bus connection per process, so the commands run in a
// child copy of this program (the DISABLED_ tests below) whose
// DBUS_SESSION_BUS_ADDRESS names the private bus.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/child_process.h"
#include "base/process.h"
#include "shell/desktop_gui_test_fixture.h"
#include "shell/headless_dispatch_test_fixture.h"
#include "store/secrets.h"
#include "store/secrets_libsecret.h"
#include "testing/eventually.h"
#include "testing/require_tools.h"
#include "testing/secret_service_bus.h"

namespace kavro::shell {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A private session bus whose keyring daemon has no keyring yet, so that a
// write must ask for one, with the system prompter on a private display.
class KeyringWithPrompter {
 public:
  // Fails (or skips, without gcr-prompter and CI=true not set) on a missing piece.
  void start() {
    const std::optional<std::filesystem::path> prompter = testing::keyring_prompter_program();
    if (!prompter) {
      if (testing::running_under_ci()) FAIL() << "gcr-prompter is missing (package gcr)";
      GTEST_SKIP() << "gcr-prompter is not installed";
    }
    server_ = std::make_unique<test::Xvfb>(*testing::find_program("Xvfb"), tmp_);
    ASSERT_FALSE(server_->display().empty());
    Result<std::unique_ptr<testing::PrivateSessionBus>> bus =
        testing::PrivateSessionBus::start(tmp_.path() / "bus");
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus).value();
    Result<ChildProcess> keyring =
        testing::start_gnome_keyring_without_keyring(*bus_, tmp_.path() / "keyring");
    ASSERT_TRUE(keyring.ok()) << keyring.error();
    keyring_ = std::make_unique<ChildProcess>(std::move(keyring).value());
    Result<ChildProcess> prompt =
        testing::start_keyring_prompter(*bus_, *prompter, server_->display());
    ASSERT_TRUE(prompt.ok()) << prompt.error();
    prompt_ = std::make_unique<ChildProcess>(std::move(prompt).value());
  }

  // This test program running only the child test `name` on the private bus.
  ProcessOptions child_test(const std::string& name) const {
    ProcessOptions options;
    options.argv = {"/proc/self/exe", "--gtest_filter=SecretCommandsChild.DISABLED_" + name,
                    "--gtest_also_run_disabled_tests"};
    options.set_env = {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}};
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    return options;
  }
  testing::PrivateSessionBus& bus() { return *bus_; }
  const std::string& display() const { return server_->display(); }

 private:
  testing::TempDir tmp_;
  std::unique_ptr<test::Xvfb> server_;
  std::unique_ptr<testing::PrivateSessionBus> bus_;
  std::unique_ptr<ChildProcess> keyring_;
  std::unique_ptr<ChildProcess> prompt_;
};

TEST(SecretCommandsWithKeyringPrompt, UnansweredPromptBlocksNoOtherCommand) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon", "dbus-send", "gnome-keyring-daemon", "Xvfb");
  KeyringWithPrompter keyring;
  ASSERT_NO_FATAL_FAILURE(keyring.start());
  if (::testing::Test::IsSkipped()) return;
  ProcessOptions options = keyring.child_test("UnansweredPrompt");
  options.timeout = std::chrono::minutes(1);
  Result<ProcessOutput> out = run_process(options);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->status.success()) << out->status.describe() << "\n"
                                     << out->stdout_text << out->stderr_text;
  EXPECT_NE(out->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_text;

  // Nothing was made behind the user's back: still no default keyring.
  Result<std::string> alias =
      keyring.bus().send({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                          "org.freedesktop.Secret.Service.ReadAlias", "string:default"});
  ASSERT_TRUE(alias.ok()) << alias.error();
  EXPECT_NE(alias->find("object path \"/\""), std::string::npos) << *alias;
}

// The prompt's window on `display`: its X window id, or "" while there is
// none. The prompter's dialog has no title; it is its only window shown.
std::string prompt_window(const std::string& display) {
  ProcessOptions options;
  options.argv = {"xdotool", "search", "--onlyvisible", "--class", "gcr-prompter"};
  options.set_env = {{"DISPLAY", display}};
  options.timeout = std::chrono::seconds(10);
  Result<ProcessOutput> out = run_process(options);
  if (!out.ok() || !out->status.success()) return "";
  const std::string& text = out->stdout_text;
  return text.substr(0, text.find('\n'));
}

TEST(SecretCommandsWithKeyringPrompt, ADismissedPromptSaysSoAndNotThatTimeRanOut) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon", "dbus-send", "gnome-keyring-daemon", "Xvfb", "xdotool");
  KeyringWithPrompter keyring;
  ASSERT_NO_FATAL_FAILURE(keyring.start());
  if (::testing::Test::IsSkipped()) return;
  ProcessOptions options = keyring.child_test("DismissedPrompt");
  Result<ChildProcess> child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();

  // The user dismisses the prompt once it shows.
  std::string window;
  ASSERT_TRUE(
      testing::eventually([&] { return !(window = prompt_window(keyring.display())).empty(); },
                          std::chrono::seconds(30)))
      << "no keyring prompt showed";
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"xdotool", "windowfocus", "--sync", window},
        std::vector<std::string>{"xdotool", "key", "--clearmodifiers", "Escape"}}) {
    ProcessOptions press;
    press.argv = step;
    press.set_env = {{"DISPLAY", keyring.display()}};
    press.timeout = std::chrono::seconds(10);
    Result<ProcessOutput> pressed = run_process(press);
    ASSERT_TRUE(pressed.ok()) << pressed.error();
    EXPECT_TRUE(pressed->status.success()) << pressed->stderr_text;
  }

  Result<ProcessOutput> out = child->finish(std::chrono::seconds(45));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->status.success()) << out->status.describe() << "\n"
                                     << out->stdout_text << out->stderr_text;
  EXPECT_NE(out->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_text;
}

// --- run only inside the child ---

class SecretCommandsChild : public test::HeadlessDispatchTest {};

TEST_F(SecretCommandsChild, DISABLED_UnansweredPrompt) {
  Result<std::unique_ptr<secrets::SecretServiceBackend>> backend =
      secrets::SecretServiceBackend::connect({.call_limit = std::chrono::seconds(5)});
  ASSERT_TRUE(backend.ok()) << backend.error();
  ASSERT_TRUE(services_.store.set_secret_store(
      std::make_unique<secrets::SecretStore>(std::move(backend).value())));

  // A read needs no keyring: nothing there, no prompt.
  Result<Json> nothing = command("secure_get_secret", Json{{"account", "openai"}});
  ASSERT_TRUE(nothing.ok()) << nothing.error();
  EXPECT_EQ(*nothing, Json(nullptr));

  // The write asks for a new keyring; its answer comes later.
  struct Answer {
    std::mutex mu;  // guards result
    std::optional<Result<Json>> result;
  };
  auto answer = std::make_shared<Answer>();
  framework::Invocation inv;
  inv.command = "secure_set_secret";
  inv.payload = Json{{"account", "openai"}, {"value", "sk-1"}};
  inv.window = "main";
  inv.reply = [answer](Result<OrderedJson> r) {
    std::lock_guard lock(answer->mu);
    answer->result.emplace(Result<Json>(r));
  };
  const auto sent = SteadyClock::now();
  app_->invoke(std::move(inv));
  const auto answered = [&] {
    std::lock_guard lock(answer->mu);
    return answer->result.has_value();
  };

  // Meanwhile the core answers, again and again, while the write still
  // waits: a command held up behind it would answer only after the write.
  for (int i = 0; i < 3; ++i) {
    Result<Json> info = command("get_app_info");
    EXPECT_TRUE(info.ok()) << info.error();
    EXPECT_FALSE(answered()) << "the prompt was answered by nobody";
  }

  while (!answered() && SteadyClock::now() - sent < std::chrono::seconds(20)) {
    app_->run_until_idle();
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(answered());
  EXPECT_GE(SteadyClock::now() - sent, std::chrono::seconds(5));
  std::lock_guard lock(answer->mu);
  ASSERT_FALSE(answer->result->ok());
  EXPECT_EQ(answer->result->error(),
            "The system keyring did not unlock: no answer from the keyring within 5 s");
}

// The write's prompt is dismissed by the parent test well within the limit:
// the answer says so, not that time ran out.
TEST_F(SecretCommandsChild, DISABLED_DismissedPrompt) {
  Result<std::unique_ptr<secrets::SecretServiceBackend>> backend =
      secrets::SecretServiceBackend::connect({.call_limit = std::chrono::seconds(40)});
  ASSERT_TRUE(backend.ok()) << backend.error();
  ASSERT_TRUE(services_.store.set_secret_store(
      std::make_unique<secrets::SecretStore>(std::move(backend).value())));
  Result<Json> written =
      command("secure_set_secret", Json{{"account", "openai"}, {"value", "sk-1"}});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "The system keyring did not unlock: the keyring prompt was dismissed");
}

}  // namespace
}  // namespace kavro::shell
