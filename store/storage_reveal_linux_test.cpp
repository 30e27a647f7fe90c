// store/storage_reveal_linux_test.cpp
// The desktop revealer against real D-Bus peers: a file manager service on a
// private session bus receives ShowItems; without one, the opener program
// (a recording script standing in for xdg-open) gets the folder.
#include "store/storage_reveal_linux.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/require_tools.h"
#include "testing/secret_service_bus.h"
#include "testing/temp_dir.h"

namespace kavro::storage {
namespace {
namespace fs = std::filesystem;
using kavro::testing::PrivateSessionBus;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

// Runs each task at once on the posting thread.
class InlineRunner final : public framework::TaskRunner {
 public:
  void post(std::function<void()> task) override { task(); }
};

constexpr char kIntrospection[] =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
    "</method></interface></node>";

// org.freedesktop.FileManager1 on the bus, served by a thread of its own.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address)
      : thread_([this, address] { run(address); }) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state_ != State::kStarting; });
  }
  ~FakeFileManager() {
    if (loop_ != nullptr) {
      g_main_context_invoke(
          context_,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
  }
  bool serving() {
    std::lock_guard lock(mu_);
    return state_ == State::kServing;
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  enum class State { kStarting, kServing, kFailed };

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self_ptr) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    if (std::string(method) == "ShowItems") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(parameters, "(as&s)", &uris, &startup);
      const gchar* uri = nullptr;
      std::lock_guard lock(self->mu_);
      while (g_variant_iter_next(uris, "&s", &uri)) self->shown_.push_back(uri);
      g_variant_iter_free(uris);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void finish_start(State state) {
    std::lock_guard lock(mu_);
    state_ = state;
    cv_.notify_all();
  }

  void run(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    bool ok = connection != nullptr && node != nullptr &&
              g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                                node->interfaces[0], &vtable, this, nullptr,
                                                nullptr) != 0;
    if (ok) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      ok = reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
    }
    if (ok) loop_ = g_main_loop_new(context_, FALSE);
    finish_start(ok ? State::kServing : State::kFailed);
    if (ok) g_main_loop_run(loop_);
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::mutex mu_;  // guards state_, shown_
  std::condition_variable cv_;
  State state_ = State::kStarting;
  std::vector<std::string> shown_;
  GMainContext* context_ = nullptr;  // owned by the thread
  GMainLoop* loop_ = nullptr;        // set before the thread reports kServing
  std::thread thread_;
};

// A stand-in for xdg-open that writes its arguments to `record`.
fs::path recording_opener(const fs::path& folder, const fs::path& record) {
  const fs::path script = folder / "fake-xdg-open";
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(DesktopFolderRevealer, AsksTheFileManagerOnTheBus) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon", "dbus-send");
  TempDir tmp;
  Result<std::unique_ptr<PrivateSessionBus>> bus = PrivateSessionBus::start(tmp.path() / "bus");
  ASSERT_TRUE(bus.ok()) << bus.error();
  FakeFileManager manager((*bus)->address());
  ASSERT_TRUE(manager.serving());
  const fs::path folder = tmp.path() / "My Recordings";
  fs::create_directories(folder);
  InlineRunner reaper;
  DesktopRevealOptions options;
  options.bus_address = (*bus)->address();
  options.opener = recording_opener(tmp.path(), tmp.path() / "opened").string();
  DesktopFolderRevealer revealer(reaper, options);
  ASSERT_TRUE(revealer.reveal(folder).ok());
  EXPECT_EQ(manager.shown(),
            std::vector<std::string>{"file://" + tmp.path().string() + "/My%20Recordings"});
  EXPECT_FALSE(fs::exists(tmp.path() / "opened"));
}

TEST(DesktopFolderRevealer, FallsBackToTheOpenerWithoutAFileManager) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon", "dbus-send");
  TempDir tmp;
  Result<std::unique_ptr<PrivateSessionBus>> bus = PrivateSessionBus::start(tmp.path() / "bus");
  ASSERT_TRUE(bus.ok()) << bus.error();
  const fs::path folder = tmp.path() / "it's \"a\" $(folder)";
  fs::create_directories(folder);
  InlineRunner reaper;
  for (std::string address : {(*bus)->address(), "unix:path=" + (tmp.path() / "nobus").string()}) {
    fs::remove(tmp.path() / "opened");
    DesktopRevealOptions options;
    options.bus_address = address;
    options.opener = recording_opener(tmp.path(), tmp.path() / "opened").string();
    DesktopFolderRevealer revealer(reaper, options);
    ASSERT_TRUE(revealer.reveal(folder).ok());
    // One argument, exactly the folder: no shell ever saw it.
    EXPECT_EQ(read_file(tmp.path() / "opened"), folder.string() + "\n") << address;
  }
}

TEST(DesktopFolderRevealer, FailsWhenTheOpenerCannotStart) {
  TempDir tmp;
  InlineRunner reaper;
  DesktopRevealOptions options;
  options.bus_address = "unix:path=" + (tmp.path() / "nobus").string();
  options.opener = (tmp.path() / "no-such-opener").string();
  DesktopFolderRevealer revealer(reaper, options);
  EXPECT_EQ(revealer.reveal(tmp.path()).message(),
            "cannot start " + options.opener + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kavro::storage
