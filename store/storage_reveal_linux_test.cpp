// store/storage_reveal_linux_test.cpp
// The desktop revealer against real peers: a file manager on a private
// session bus receives ShowItems for the canonical folder; without one the
// desktop's default handler for folders, as GIO finds it (a recording script
// named by a desktop entry and mimeapps.list in private XDG folders), is
// started. Each outcome is answered as it is: opened, no handler, a file
// manager that fails, one that stays silent, a bus that stays silent, a quit
// while the bus or the file manager has not answered. GIO
// reads its handlers once per process, so each case of the table reveals in
// a child copy of this program (the DISABLED_ test at the end) with the
// case's folders and bus.
#include "store/storage_reveal_linux.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/process.h"
#include "base/thread_cancel.h"
#include "testing/dbus_fakes.h"
#include "testing/dbus_session.h"
#include "testing/eventually.h"
#include "testing/require_tools.h"
#include "testing/stopped_process.h"
#include "testing/temp_dir.h"

namespace kavro::storage {
namespace {
namespace fs = std::filesystem;
using kavro::testing::FakeFileManager;
using kavro::testing::PrivateSessionBus;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

// A temporary folder with a folder to show, a link to it, an opener that
// writes its arguments, one a line, to "opened", and private XDG folders in
// which GIO finds (or not) the opener as the handler of folders.
class RevealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    fs::create_directory_symlink(folder_, tmp_ / "link");
    write_file(opener_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened_.string() + "'\n");
    fs::permissions(opener_, fs::perms::owner_all);
    for (const char* name : {"data", "config", "system"}) fs::create_directories(tmp_ / name);
  }

  // Makes the opener the default handler of folders.
  void install_folder_handler() {
    fs::create_directories(tmp_ / "data" / "applications");
    write_file(tmp_ / "data" / "applications" / "kavro-test-files.desktop",
               "[Desktop Entry]\nType=Application\nName=Files\nExec=" + opener_.string() +
                   " %f\nMimeType=inode/directory;\n");
    write_file(tmp_ / "config" / "mimeapps.list",
               "[Default Applications]\ninode/directory=kavro-test-files.desktop\n");
  }

  DesktopFolderRevealer revealer(const std::string& bus_address,
                                 std::chrono::milliseconds answer_time = std::chrono::seconds(5)) {
    return DesktopFolderRevealer({bus_address, answer_time});
  }
  // An address where no bus listens.
  std::string no_bus() const { return "unix:path=" + (tmp_ / "no-bus").string(); }

  TempDir tmp_;
  const fs::path folder_ = tmp_ / "it's \"my\" $(recordings)";
  const fs::path opener_ = tmp_ / "fake-files";
  const fs::path opened_ = tmp_ / "opened";
};

// The same with a private session bus.
class RevealOnABusTest : public RevealTest {
 protected:
  void SetUp() override {
    RevealTest::SetUp();
    KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
    Result<std::unique_ptr<PrivateSessionBus>> bus = PrivateSessionBus::start(tmp_ / "bus");
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(bus).value();
  }

  std::unique_ptr<PrivateSessionBus> bus_;
};

struct RevealOutcome {
  StatusCode code = StatusCode::kOk;
  std::string message;
};

// How the child's file manager behaves: none, one that fails every call,
// one that never answers, one that never answers and has the program quit
// (the reveal's runner stop) once it is asked.
constexpr char kRevealManagerNone[] = "none";
constexpr char kRevealManagerFails[] = "fails";
constexpr char kRevealManagerSilent[] = "silent";
constexpr char kRevealManagerQuitWhenAsked[] = "quit-when-asked";

// Reveals `folder` in a child copy of this program (the DISABLED_ test
// below), with GIO's folders under `tmp`, the bus `address` and the file
// manager `manager`, the program quitting from the start when `quit`;
// answers its outcome.
RevealOutcome reveal_in_child(const fs::path& tmp, const std::string& address,
                              const std::string& manager, const fs::path& folder,
                              bool quit = false) {
  ProcessOptions options;
  options.argv = {"/proc/self/exe", "--gtest_filter=RevealChild.DISABLED_RevealOnce",
                  "--gtest_also_run_disabled_tests"};
  options.set_env = {{"XDG_DATA_HOME", (tmp / "data").string()},
                     {"XDG_CONFIG_HOME", (tmp / "config").string()},
                     {"XDG_DATA_DIRS", (tmp / "system").string()},
                     {"XDG_CONFIG_DIRS", (tmp / "system").string()},
                     {"KAVRO_REVEAL_BUS", address},
                     {"KAVRO_REVEAL_MANAGER", manager},
                     {"KAVRO_REVEAL_FOLDER", folder.string()},
                     {"KAVRO_REVEAL_QUIT", quit ? "1" : ""}};
  options.timeout = std::chrono::seconds(30);
  Result<ProcessOutput> out = run_process(options);
  if (!out.ok()) return {StatusCode::kInternal, out.error()};
  const std::string& text = out->stdout_text;
  const size_t start = text.find("REVEAL-OUTCOME ");
  const size_t end = text.find("\nREVEAL-END");
  if (start == std::string::npos || end == std::string::npos) {
    return {StatusCode::kInternal, "the child said: " + text + out->stderr_text};
  }
  const std::string body = text.substr(start + 15, end - start - 15);
  const size_t newline = body.find('\n');
  return {static_cast<StatusCode>(std::stoi(body.substr(0, newline))), body.substr(newline + 1)};
}

// Owns org.freedesktop.FileManager1 on `address` from this process, for as
// long as the process lives. `silent`: its object takes ShowItems and never
// answers (the call is queued for the default main context, which runs only
// when the caller runs it, and then sets `asked`); otherwise there is no
// object, and the bus peer answers every call with an error.
void own_file_manager_name(const std::string& address, bool silent,
                           std::atomic<bool>* asked = nullptr) {
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection == nullptr) return;
  if (silent) {
    static const char kXml[] =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable kVtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation*, gpointer asked) {
          if (asked != nullptr) static_cast<std::atomic<bool>*>(asked)->store(true);
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                      node->interfaces[0], &kVtable, asked, nullptr, nullptr);
  }
  GVariant* owned = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (owned != nullptr) g_variant_unref(owned);
}

TEST_F(RevealOnABusTest, TheFileManagerShowsTheCanonicalFolder) {
  Result<std::unique_ptr<FakeFileManager>> manager = FakeFileManager::start(bus_->address());
  ASSERT_TRUE(manager.ok()) << manager.error();
  ASSERT_TRUE(revealer(bus_->address()).reveal(tmp_ / "link").ok());
  const std::string uri = "file://" + tmp_.path().string() + "/it's%20%22my%22%20$(recordings)";
  EXPECT_EQ((*manager)->requests(),
            (std::vector<Json>{{{"method", "ShowItems"}, {"uris", {uri}}}}));
  EXPECT_FALSE(fs::exists(opened_));  // the folder handler was not needed
}

// Each outcome, answered as it is: the handler opened the folder; there is
// no handler; the file manager failed (with and without a handler after it);
// the file manager stayed silent, which is a failure and opens nothing else;
// the bus itself stayed silent (its daemon stopped), after which the handler
// opens the folder, started without the bus, or nothing can show it; a quit
// while the bus or the file manager has not answered says what was cut
// short, in words (never the bus's address, nor its GUID), and opens
// nothing else.
TEST_F(RevealOnABusTest, EachOutcomeIsAnsweredAsItIs) {
  enum class Manager { kNone, kFails, kSilent, kBusStopped, kQuitWhenAsked, kQuitOnStoppedBus };
  struct Case {
    std::string what;
    Manager manager;
    bool handler;
    StatusCode code;
    std::string message;
  };
  // Said in words; the bus's and GIO's reasons are for the log.
  const std::string none = "No file manager is available to show " + folder_.string();
  const std::vector<Case> cases = {
      {"opened by the folder handler", Manager::kNone, true, StatusCode::kOk, ""},
      {"no file manager and no handler", Manager::kNone, false, StatusCode::kUnavailable, none},
      {"the file manager fails, no handler", Manager::kFails, false, StatusCode::kUnavailable,
       none},
      {"the file manager fails, the handler opens", Manager::kFails, true, StatusCode::kOk, ""},
      {"the file manager stays silent", Manager::kSilent, true, StatusCode::kDeadlineExceeded,
       "cannot reveal " + folder_.string() + ": the file manager did not answer within 300 ms"},
      {"the bus stays silent, the handler opens", Manager::kBusStopped, true, StatusCode::kOk, ""},
      {"the bus stays silent, no handler", Manager::kBusStopped, false, StatusCode::kUnavailable,
       none},
      {"a quit while the file manager is asked", Manager::kQuitWhenAsked, true,
       StatusCode::kCancelled,
       "showing " + folder_.string() +
           " was cut short by the quit: the file manager had not answered, and may still show it"},
      {"a quit while the bus is silent", Manager::kQuitOnStoppedBus, true, StatusCode::kCancelled,
       "showing " + folder_.string() +
           " was cut short by the quit: the session bus had not answered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(opened_);
    fs::remove_all(tmp_ / "data" / "applications");
    fs::remove(tmp_ / "config" / "mimeapps.list");
    if (c.handler) install_folder_handler();
    const char* manager = c.manager == Manager::kFails           ? kRevealManagerFails
                          : c.manager == Manager::kSilent        ? kRevealManagerSilent
                          : c.manager == Manager::kQuitWhenAsked ? kRevealManagerQuitWhenAsked
                                                                 : kRevealManagerNone;
    const bool bus_stopped =
        c.manager == Manager::kBusStopped || c.manager == Manager::kQuitOnStoppedBus;
    std::optional<testing::StoppedProcess> stopped;
    if (bus_stopped) stopped.emplace(bus_->pid());
    const RevealOutcome outcome =
        reveal_in_child(tmp_.path(), bus_->address(), manager, tmp_ / "link",
                        c.manager == Manager::kQuitOnStoppedBus);
    if (stopped) {
      EXPECT_TRUE(stopped->still_stopped());
    }
    EXPECT_EQ(outcome.code, c.code) << outcome.message;
    if (c.code == StatusCode::kOk) {
      // One argument, exactly the canonical folder: no shell ever saw it.
      EXPECT_TRUE(testing::eventually([&] { return fs::exists(opened_); }));
      EXPECT_TRUE(testing::eventually([&] {
        return read_file(opened_) == folder_.string() + "\n";
      })) << read_file(opened_);
      continue;
    }
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(outcome.message.find("guid="), std::string::npos);
    EXPECT_FALSE(fs::exists(opened_)) << "nothing else may open after a failure";
  }
}

TEST_F(RevealTest, WithoutABusOrAHandlerItSaysSoInWords) {
  const RevealOutcome outcome = reveal_in_child(tmp_.path(), no_bus(), kRevealManagerNone, folder_);
  EXPECT_EQ(outcome.code, StatusCode::kUnavailable);
  EXPECT_EQ(outcome.message, "No file manager is available to show " + folder_.string());
}

TEST_F(RevealTest, AFolderThatIsNotThereFailsWithTheSystemsText) {
  EXPECT_EQ(revealer(no_bus()).reveal(tmp_ / "gone").message(),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(opened_));
}

// --- run only inside the child (reveal_in_child) ---

TEST(RevealChild, DISABLED_RevealOnce) {
  const std::string address = std::getenv("KAVRO_REVEAL_BUS");
  const std::string manager = std::getenv("KAVRO_REVEAL_MANAGER");
  // The quit stops the runner whose thread reveals (base/thread_cancel.h).
  std::atomic<bool> quit{std::string(std::getenv("KAVRO_REVEAL_QUIT")) == "1"};
  const bool quit_when_asked = manager == kRevealManagerQuitWhenAsked;
  if (manager != kRevealManagerNone) {
    own_file_manager_name(address, manager != kRevealManagerFails,
                          quit_when_asked ? &quit : nullptr);
  }
  // The file manager that quits is served; the limit is then never reached.
  GMainLoop* serving = g_main_loop_new(nullptr, FALSE);
  std::thread server;
  if (quit_when_asked) server = std::thread([serving] { g_main_loop_run(serving); });
  Status status;
  {
    ThreadCancelScope scope(&quit);
    status = DesktopFolderRevealer({address, quit_when_asked
                                                 ? std::chrono::milliseconds(std::chrono::hours(24))
                                                 : std::chrono::milliseconds(300)})
                 .reveal(std::getenv("KAVRO_REVEAL_FOLDER"));
  }
  if (server.joinable()) {
    g_main_loop_quit(serving);
    server.join();
  }
  g_main_loop_unref(serving);
  std::printf("REVEAL-OUTCOME %d\n%s\nREVEAL-END\n", static_cast<int>(status.code()),
              status.message().c_str());
}

}  // namespace
}  // namespace kavro::storage
