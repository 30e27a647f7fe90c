// agents/mcp_settings_test.cpp
// The endpoint's settings and their file: defaults without a file, the file
// written owner-only with exact bytes, damaged files kept byte for byte, the
// forms the reader accepts, the main-window rule and the start-up task.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "agents/mcp_config.h"
#include "agents/mcp_state.h"
#include "agents/mcp_test_support.h"
#include "base/log.h"
#include "testing/fake_task_runner.h"
#include "testing/temp_dir.h"

namespace kavro::agents::desktop_mcp {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The process logger, installed once for this test program, keeping what it
// is given.
class CapturingWriter final : public logging::LogWriter {
 public:
  // Every instance appends under the one static mutex that logged_text also takes, so reading the
  // text never races a write.
  explicit CapturingWriter(std::shared_ptr<std::string> sink) : sink_(std::move(sink)) {}
  size_t write(std::string_view bytes) override {
    std::lock_guard lock(mu());
    sink_->append(bytes);
    return bytes.size();
  }
  void flush() override {}
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }

 private:
  std::shared_ptr<std::string> sink_;
};

std::string logged_text() {
  // The function-local static installs the logger once per test program, on the first call; later
  // calls only copy the text, and tests slice it from a size taken before acting.
  static const std::shared_ptr<std::string> text = [] {
    auto sink = std::make_shared<std::string>();
    std::vector<std::unique_ptr<logging::LogWriter>> outputs;
    outputs.push_back(std::make_unique<CapturingWriter>(sink));
    static const SystemClock clock;  // lives as long as the process logger
    EXPECT_TRUE(
        logging::install_logger(std::make_unique<logging::Logger>(std::move(outputs), clock)).ok());
    return sink;
  }();
  std::lock_guard lock(CapturingWriter::mu());
  return *text;
}

// Each test gets a fresh temporary folder, app paths under it and a fresh state.
class McpSettingsTest : public ::testing::Test {
 protected:
  fs::path file() const { return tmp_.path() / "data" / "desktop-mcp.json"; }
  // Returns false for every request; no test here sends a tool call.
  RequestSink sink() const {
    return [](const Json&) { return false; };
  }

  testing::TempDir tmp_;
  AppPaths paths_ = AppPaths::under(tmp_.path());
  DesktopMcpState state_;
};

// A first get with no file yields defaults (off, port 27125, 64 lowercase hex characters) without
// creating the file; the token is stable within one state, while a new state draws another.
TEST_F(McpSettingsTest, DefaultsWithoutAFileAndTheFileWrittenOwnerOnly) {
  Result<Config> first = state_.desktop_mcp_get("main", paths_);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->enabled);
  EXPECT_EQ(first->port, 27125);
  EXPECT_TRUE(std::regex_match(first->token, std::regex("[0-9a-f]{64}")));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(state_.desktop_mcp_get("main", paths_)->token, first->token);
  EXPECT_NE(DesktopMcpState().config().token, first->token);

  const uint16_t port = test::free_port();
  Result<Config> on = state_.desktop_mcp_configure("main", paths_, sink(), true, port, false);
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ(on->token, first->token);
  // Exact bytes: compact JSON with members in the order enabled, port, token.
  EXPECT_EQ(read_file(file()), R"({"enabled":true,"port":)" + std::to_string(port) +
                                   R"(,"token":")" + first->token + "\"}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()),
            1);
  EXPECT_EQ(to_json(*on).dump(), read_file(file()));
}

// Each case is loaded by a fresh state from the same path, so no earlier load is cached.
TEST_F(McpSettingsTest, FileForms) {
  const std::string token64(64, '~');
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"object", R"({"token":")" + token64 + R"(","port":1,"enabled":true,"x":[]})", ""},
      {"array", R"([false,65535,")" + token64 + R"("])", ""},
      {"not JSON", "{enabled", "MCP settings are unreadable; preserved for recovery"},
      {"port 70000", R"({"enabled":true,"port":70000,"token":")" + token64 + "\"}",
       "MCP settings are unreadable; preserved for recovery"},
      {"missing token", R"({"enabled":true,"port":1})",
       "MCP settings are unreadable; preserved for recovery"},
      {"repeated member", R"({"enabled":true,"enabled":false,"port":1,"token":")" + token64 + "\"}",
       "MCP settings are unreadable; preserved for recovery"},
      {"string port", R"({"enabled":true,"port":"1","token":")" + token64 + "\"}",
       "MCP settings are unreadable; preserved for recovery"},
      {"port 0", R"({"enabled":true,"port":0,"token":")" + token64 + "\"}", "Invalid MCP settings"},
      {"short token", R"({"enabled":true,"port":1,"token":"abc"})", "Invalid MCP settings"},
  };
  // Text that cannot be parsed (broken JSON, port over 65535, missing token, repeated member,
  // string port) reports "unreadable"; parsed but unusable settings (port 0, short token) report
  // "Invalid MCP settings". Accepted cases include unknown members, any member order and the array
  // form.
  for (const Case& c : cases) {
    write_file(file(), c.text);
    DesktopMcpState state;
    Result<Config> got = state.load(paths_);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(got->token, token64) << c.name;
      continue;
    }
    EXPECT_EQ(got.error(), c.error) << c.name;
    // Every later call fails the same way; the file stays byte for byte.
    EXPECT_EQ(state.configure(paths_, sink(), false, 5, false).error(), c.error) << c.name;
    EXPECT_EQ(read_file(file()), c.text) << c.name;
  }
}

// A label other than "main" is refused before any file is touched, so none appears.
TEST_F(McpSettingsTest, OtherWindowsAreRefused) {
  EXPECT_EQ(state_.desktop_mcp_get("island", paths_).error(), kMainWindowOnly);
  EXPECT_EQ(state_.desktop_mcp_configure("island", paths_, sink(), true, 1, false).error(),
            "MCP settings belong to the main window");
  EXPECT_FALSE(fs::exists(file()));
}

// Another socket listens on the loopback port first, so the endpoint's bind must fail.
TEST_F(McpSettingsTest, StartUpWithThePortTakenStaysOffAndKeepsTheFile) {
  const uint16_t port = test::free_port();
  UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other.get(), 1), 0);
  const std::string text = R"({"enabled":true,"port":)" + std::to_string(port) + R"(,"token":")" +
                           std::string(64, 'a') + "\"}";
  write_file(file(), text);

  const size_t log_before = logged_text().size();
  testing::FakeTaskRunner runner;
  // bootstrap only posts its task; nothing changes until the runner runs it.
  state_.bootstrap(runner, paths_, sink());
  EXPECT_FALSE(state_.config().enabled);  // nothing ran yet
  // The load sees enabled, the configure fails to bind, and the task clears enabled in memory
  // only, leaving the file as written.
  runner.run_all();
  EXPECT_FALSE(state_.listening());
  EXPECT_FALSE(state_.desktop_mcp_get("main", paths_)->enabled);
  EXPECT_EQ(read_file(file()), text);
  // One warning, without the cause and without the token.
  const std::string logged = logged_text().substr(log_before);
  EXPECT_NE(logged.find("[WARN][kavro_desk::desktop_mcp] Local MCP could not start; check its "
                        "port in settings\n"),
            std::string::npos)
      << logged;
  // One newline in the new text means exactly one log line.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;

  // Once the port is free, start-up serves it.
  other.reset();
  // A new state reads the same unchanged file, so start-up retries the port without any user step.
  DesktopMcpState next;
  next.bootstrap(runner, paths_, sink());
  runner.run_all();
  EXPECT_TRUE(next.listening());
  EXPECT_TRUE(next.config().enabled);
}

}  // namespace
}  // namespace kavro::agents::desktop_mcp
