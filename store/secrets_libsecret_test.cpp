// store/secrets_libsecret_test.cpp
// The Secret Service realisation against a real GNOME Keyring on a private
// D-Bus session bus. GLib keeps one session-bus connection per process, so the
// checks run in a child copy of this test program (the DISABLED_ tests below,
// started with --gtest_also_run_disabled_tests) whose DBUS_SESSION_BUS_ADDRESS
// names the private bus; the parent starts the daemons and reads the result.
#include "store/secrets_libsecret.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>

#include "base/process.h"
#include "base/system_library_test_support.h"
#include "base/thread_cancel.h"
#include "store/libsecret_library.h"
#include "store/secrets.h"
#include "store/secrets_file.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/require_tools.h"
#include "testing/scoped_env.h"
#include "testing/secret_service_bus.h"
#include "testing/stopped_process.h"
#include "testing/temp_dir.h"

namespace kavro::secrets {
namespace {
namespace fs = std::filesystem;
using kavro::testing::PrivateSessionBus;
using kavro::testing::read_file;
using kavro::testing::TempDir;

// Runs the named DISABLED_ test of this program in a child with `env` added.
void run_child(const std::string& test, const std::map<std::string, std::string>& env) {
  ProcessOptions options;
  options.argv = {"/proc/self/exe", "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
  options.set_env = env;
  options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"};
  for (const auto& [name, value] : env) {
    std::erase(options.unset_env, name);
  }
  options.timeout = std::chrono::minutes(2);
  Result<ProcessOutput> out = run_process(options);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->status.success()) << out->status.describe() << "\n"
                                     << out->stdout_text << out->stderr_text;
  EXPECT_NE(out->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_text;
}

// Runs the named DISABLED_ test in a child beside a GNOME Keyring on a
// private bus, telling it the bus and the keyring daemon's pid.
void run_child_beside_keyring(const std::string& test) {
  TempDir tmp;
  Result<std::unique_ptr<PrivateSessionBus>> bus = PrivateSessionBus::start(tmp.path() / "bus");
  ASSERT_TRUE(bus.ok()) << bus.error();
  Result<ChildProcess> keyring = kavro::testing::start_gnome_keyring(**bus, tmp.path() / "keyring");
  ASSERT_TRUE(keyring.ok()) << keyring.error();
  run_child(test, {{"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()},
                   {"KAVRO_TEST_KEYRING_PID", std::to_string(keyring->pid())},
                   {"KAVRO_TEST_BUS_PID", std::to_string((*bus)->pid())}});
}

pid_t pid_from(const char* variable) { return std::stoi(std::getenv(variable)); }

TEST(SecretServiceBackend, KeepsItemsInGnomeKeyringOnAPrivateBus) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon", "gnome-keyring-daemon", "dbus-send");
  run_child_beside_keyring("SecretServiceChild.DISABLED_RealKeyring");
}

// A keyring daemon that takes a call and never answers (stopped): the call
// ends as soon as the runner of its thread stops (the program's end), not
// at D-Bus's 25 s.
TEST(SecretServiceBackend, AStoppedKeyringHoldsACallOnlyUntilItsRunnerStops) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon", "gnome-keyring-daemon", "dbus-send", "dbus-monitor");
  run_child_beside_keyring("SecretServiceChild.DISABLED_StoppedKeyring");
}

// A keyring that is there but does not answer is not a machine without one:
// the call fails, no file store is made, and once it answers again its
// secrets are read.
TEST(SecretServiceBackend, ASilentKeyringIsNotNoKeyring) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon", "gnome-keyring-daemon", "dbus-send");
  run_child_beside_keyring("SecretServiceChild.DISABLED_SilentKeyring");
}

// A session bus that takes the connection and never answers: reaching the
// service fails at its limit, or at once when the runner stops.
TEST(SecretServiceBackend, ASilentBusFailsTheCallAndAStopEndsIt) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon", "gnome-keyring-daemon", "dbus-send");
  run_child_beside_keyring("SecretServiceChild.DISABLED_SilentBus");
}

// A call on a reached service that the keyring daemon, or the bus daemon,
// leaves unanswered names which of them did not answer, at its limit and at
// the program's end.
TEST(SecretServiceBackend, ACallNamesWhatDidNotAnswer) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon", "gnome-keyring-daemon", "dbus-send");
  run_child_beside_keyring("SecretServiceChild.DISABLED_SilenceIsNamed");
}

// A keyring daemon that ends and starts again on the same keyring: while it
// is gone every call says the Secret Service is not running (nothing goes to
// the file store), and the first call once it is back reaches it, also when
// no call came in between.
TEST(SecretServiceBackend, AKeyringThatEndsAndStartsAgainIsUsedAgain) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon", "gnome-keyring-daemon", "dbus-send");
  run_child("SecretServiceChild.DISABLED_KeyringComesBack", {});
}

TEST(SecretServiceBackend, BusWithoutSecretServiceFallsBackToTheFileStore) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
  TempDir tmp;
  Result<std::unique_ptr<PrivateSessionBus>> bus = PrivateSessionBus::start(tmp.path() / "bus");
  ASSERT_TRUE(bus.ok()) << bus.error();
  run_child("SecretServiceChild.DISABLED_NoService",
            {{"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()}});
}

TEST(SecretServiceBackend, NoBusAtAllFallsBackToTheFileStore) {
  TempDir tmp;
  run_child("SecretServiceChild.DISABLED_NoService",
            {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "none").string()}});
}

// Without libsecret the Secret Service cannot be reached: the store falls
// back to the file as it does on a bus without the service, and the warning
// names the library.
TEST(SecretServiceBackend, AMissingLibraryIsNamedAndTheFileStoreIsUsed) {
  expect_loader_names_its_failures(load_libsecret_library, "The Secret Service library",
                                   "secret_attributes_build");
  ASSERT_TRUE(libsecret_library().ok()) << libsecret_library().status().message();

  const Status missing = load_libsecret_library("libkavro-none.so.9").status();
  TempDir tmp;
  kavro::testing::LogCapture log;
  SecretBackendOptions options;
  options.file_folder = tmp.path() / "secrets";
  options.connect_secret_service = [&]() -> Result<std::unique_ptr<SecretBackend>> {
    KAVRO_ASSIGN_OR_RETURN(std::unique_ptr<SecretServiceBackend> backend,
                           SecretServiceBackend::connect(missing, SecretServiceReach{}));
    return std::unique_ptr<SecretBackend>(std::move(backend));
  };
  SecretStore store(open_secret_backend(options));
  ASSERT_TRUE(store.secret_set("kavro_token", "x").ok());
  EXPECT_EQ(store.file(), std::optional<fs::path>(options.file_folder / "secrets.json"));
  std::vector<std::string> warnings = log.lines();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[WARN][kavro_desk::secrets] No Secret Service could be reached "
                              "(Couldn't access platform secure storage: The Secret Service "
                              "library is not available: cannot load libkavro-none.so.9: ",
                              0),
            0u)
      << warnings[0];
}

// --- run only inside the child ---

struct Items {
  int count = 0;
  std::string label;
  std::string service;
};

// What the keyring holds for `account`, read with libsecret directly.
Items items_for(const std::string& account) {
  Items found;
  GError* error = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  if (service == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return found;
  }
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GList* items =
      secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    ++found.count;
    gchar* label = secret_item_get_label(item);
    found.label = label;
    g_free(label);
    GHashTable* attrs = secret_item_get_attributes(item);
    found.service = static_cast<const char*>(g_hash_table_lookup(attrs, "service"));
    g_hash_table_unref(attrs);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  return found;
}

TEST(SecretServiceChild, DISABLED_RealKeyring) {
  TempDir tmp;
  kavro::testing::LogCapture log;
  SecretBackendOptions options;
  options.file_folder = tmp.path() / "data" / "secrets";
  SecretStore store(open_secret_backend(options));  // auto

  const std::string secret = "Kq9-keyring-secret-é";
  EXPECT_FALSE(secure_get_secret(store, "kavro_token").value().has_value());
  EXPECT_TRUE(secure_delete_secret(store, "kavro_token").ok());
  ASSERT_TRUE(secure_set_secret(store, "kavro_token", "first").ok());
  ASSERT_TRUE(secure_set_secret(store, "kavro_token", secret).ok());
  EXPECT_EQ(secure_get_secret(store, "kavro_token").value(), std::optional<std::string>(secret));
  Items items = items_for("kavro_token");
  EXPECT_EQ(items.count, 1);
  EXPECT_EQ(items.label, "Kavro: kavro_token");
  EXPECT_EQ(items.service, "com.kavro.tolvimark");

  ASSERT_TRUE(secure_update_vault_entry(store, "kavro_b", "2").ok());
  ASSERT_TRUE(secure_update_vault_entry(store, "kavro_a", "1").ok());
  EXPECT_EQ(secure_get_secret(store, kSecretMapAccount).value(),
            std::optional<std::string>(R"({"kavro_a":"1","kavro_b":"2"})"));
  EXPECT_EQ(items_for(kSecretMapAccount).label, "Kavro: kavro_secrets_v1");
  ASSERT_TRUE(secure_update_vault_entry(store, "kavro_a", std::nullopt).ok());
  ASSERT_TRUE(secure_update_vault_entry(store, "kavro_b", std::nullopt).ok());
  EXPECT_EQ(items_for(kSecretMapAccount).count, 0);

  ASSERT_TRUE(store.backend().write("binary", "\xff\x01").ok());
  EXPECT_EQ(secure_get_secret(store, "binary").error(), "Data is not UTF-8 encoded");

  ASSERT_TRUE(secure_delete_secret(store, "kavro_token").ok());
  EXPECT_EQ(items_for("kavro_token").count, 0);
  EXPECT_FALSE(secure_get_secret(store, "kavro_token").value().has_value());
  // Nothing of the program's data folder holds a secret: not even a file store.
  EXPECT_FALSE(fs::exists(tmp.path() / "data"));
  EXPECT_FALSE(store.file().has_value());
  EXPECT_TRUE(log.lines().empty());
}

TEST(SecretServiceChild, DISABLED_StoppedKeyring) {
  Result<std::unique_ptr<SecretServiceBackend>> backend = SecretServiceBackend::connect();
  ASSERT_TRUE(backend.ok()) << backend.error();
  ASSERT_TRUE((*backend)->write("kavro_token", "x").ok());
  auto monitor = kavro::testing::BusMonitor::start(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  kavro::testing::StoppedProcess stopped(pid_from("KAVRO_TEST_KEYRING_PID"));
  std::atomic<bool> stopping{false};
  std::future<Result<std::optional<std::string>>> read = std::async(std::launch::async, [&] {
    ThreadCancelScope scope(&stopping);  // as on the blocking pool
    return (*backend)->read("kavro_token");
  });
  ASSERT_TRUE((*monitor)->wait_for_text("member=SearchItems").ok());
  stopping = true;
  const Result<std::optional<std::string>> answer = read.get();
  EXPECT_EQ(answer.status().code(), StatusCode::kCancelled);
  EXPECT_EQ(answer.error(), "the program is ending: the keyring had not answered");
  EXPECT_TRUE(stopped.still_stopped());
}

constexpr std::chrono::seconds kShortLimit{2};

TEST(SecretServiceChild, DISABLED_SilentKeyring) {
  {
    Result<std::unique_ptr<SecretServiceBackend>> earlier = SecretServiceBackend::connect();
    ASSERT_TRUE(earlier.ok()) << earlier.error();
    ASSERT_TRUE((*earlier)->write("kavro_token", "kept").ok());
  }
  TempDir tmp;
  SecretBackendOptions options;  // auto
  options.file_folder = tmp.path() / "data" / "secrets";
  options.connect_secret_service = []() -> Result<std::unique_ptr<SecretBackend>> {
    KAVRO_ASSIGN_OR_RETURN(std::unique_ptr<SecretServiceBackend> backend,
                           SecretServiceBackend::connect({.answer_limit = kShortLimit}));
    return std::unique_ptr<SecretBackend>(std::move(backend));
  };
  SecretStore store(open_secret_backend(options));
  {
    kavro::testing::StoppedProcess stopped(pid_from("KAVRO_TEST_KEYRING_PID"));
    const Result<std::optional<std::string>> read = store.secret_get("kavro_token");
    EXPECT_EQ(read.status().code(), StatusCode::kUnavailable);
    EXPECT_EQ(read.error(),
              "Couldn't access platform secure storage: the Secret Service did not answer within "
              "2 s");
    EXPECT_EQ(store.secret_set("kavro_other", "x").message(), read.error());
    EXPECT_TRUE(stopped.still_stopped());
  }
  EXPECT_EQ(store.secret_get("kavro_token").value(), std::optional<std::string>("kept"));
  EXPECT_FALSE(store.file().has_value());
  EXPECT_FALSE(fs::exists(tmp.path() / "data"));
}

TEST(SecretServiceChild, DISABLED_SilentBus) {
  kavro::testing::StoppedProcess stopped(pid_from("KAVRO_TEST_BUS_PID"));
  Result<std::unique_ptr<SecretServiceBackend>> reached =
      SecretServiceBackend::connect({.answer_limit = kShortLimit});
  EXPECT_EQ(reached.status().code(), StatusCode::kUnavailable);
  EXPECT_EQ(reached.error(),
            "Couldn't access platform secure storage: the session bus did not answer within 2 s");
  std::atomic<bool> stopping{true};
  std::future<Result<std::unique_ptr<SecretServiceBackend>>> ending =
      std::async(std::launch::async, [&] {
        ThreadCancelScope scope(&stopping);  // a runner that is stopping
        return SecretServiceBackend::connect();
      });
  const Result<std::unique_ptr<SecretServiceBackend>> ended = ending.get();
  EXPECT_EQ(ended.status().code(), StatusCode::kCancelled);
  EXPECT_EQ(ended.error(), "the program is ending: the session bus had not answered");
  EXPECT_TRUE(stopped.still_stopped());
}

TEST(SecretServiceChild, DISABLED_SilenceIsNamed) {
  Result<std::unique_ptr<SecretServiceBackend>> backend =
      SecretServiceBackend::connect({.call_limit = kShortLimit});
  ASSERT_TRUE(backend.ok()) << backend.error();
  ASSERT_TRUE((*backend)->write("kavro_token", "x").ok());
  struct Case {
    const char* stopped;
    const char* pid_variable;
    const char* at_limit;
    const char* at_end;
  };
  const Case cases[] = {
      {"the keyring daemon", "KAVRO_TEST_KEYRING_PID",
       "The system keyring did not unlock: no answer from the keyring within 2 s",
       "the program is ending: the keyring had not answered"},
      {"the bus daemon", "KAVRO_TEST_BUS_PID",
       "Couldn't access platform secure storage: the session bus did not answer within 2 s",
       "the program is ending: the session bus had not answered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopped);
    {
      kavro::testing::StoppedProcess stopped(pid_from(c.pid_variable));
      const Result<std::optional<std::string>> silent = (*backend)->read("kavro_token");
      EXPECT_EQ(silent.status().code(), StatusCode::kUnavailable);
      EXPECT_EQ(silent.error(), c.at_limit);
      std::atomic<bool> stopping{true};
      std::future<Result<std::optional<std::string>>> ending = std::async(std::launch::async, [&] {
        ThreadCancelScope scope(&stopping);  // a runner that is stopping
        return (*backend)->read("kavro_token");
      });
      const Result<std::optional<std::string>> ended = ending.get();
      EXPECT_EQ(ended.status().code(), StatusCode::kCancelled);
      EXPECT_EQ(ended.error(), c.at_end);
      EXPECT_TRUE(stopped.still_stopped());
    }
    EXPECT_EQ((*backend)->read("kavro_token").value(), std::optional<std::string>("x"));
  }
}

TEST(SecretServiceChild, DISABLED_KeyringComesBack) {
  // The bus is this child's own: its keyring daemon is ended and started
  // again here, before GLib has met any session bus.
  TempDir tmp;
  Result<std::unique_ptr<PrivateSessionBus>> bus = PrivateSessionBus::start(tmp.path() / "bus");
  ASSERT_TRUE(bus.ok()) << bus.error();
  kavro::testing::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", (*bus)->address());
  const fs::path keyring_home = tmp.path() / "keyring";
  std::optional<ChildProcess> keyring;
  const auto start_keyring = [&] {
    Result<ChildProcess> started = kavro::testing::start_gnome_keyring(**bus, keyring_home);
    ASSERT_TRUE(started.ok()) << started.error();
    keyring.emplace(std::move(started).value());
  };
  // Ends the daemon and waits until the bus has seen it go.
  const auto end_keyring = [&] {
    ASSERT_TRUE(keyring->signal(SIGTERM).ok());
    ASSERT_TRUE(keyring->wait().ok());
    keyring.reset();
    ASSERT_TRUE(kavro::testing::eventually(
        [&] { return !(*bus)->name_has_owner("org.freedesktop.secrets"); }));
  };
  start_keyring();

  kavro::testing::LogCapture log;
  SecretBackendOptions options;  // auto
  options.file_folder = tmp.path() / "data" / "secrets";
  SecretStore store(open_secret_backend(options));
  ASSERT_TRUE(store.secret_set("kavro_token", "kept").ok());
  const std::string gone =
      "Couldn't access platform secure storage: the Secret Service is not running";

  end_keyring();
  EXPECT_EQ(store.secret_get("kavro_token").error(), gone);
  EXPECT_EQ(store.secret_set("kavro_other", "x").message(), gone);
  EXPECT_EQ(store.secret_delete("kavro_token").message(), gone);
  start_keyring();
  EXPECT_EQ(store.secret_get("kavro_token").value(), std::optional<std::string>("kept"));

  // Gone and back again with no call meanwhile: the first call reaches it.
  end_keyring();
  start_keyring();
  ASSERT_TRUE(store.secret_set("kavro_token", "new").ok());
  EXPECT_EQ(store.secret_get("kavro_token").value(), std::optional<std::string>("new"));
  EXPECT_EQ(items_for("kavro_token").count, 1);
  EXPECT_EQ(items_for("kavro_other").count, 0);

  EXPECT_FALSE(store.file().has_value());
  EXPECT_FALSE(fs::exists(tmp.path() / "data"));
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[WARN][kavro_desk::secrets] The Secret Service could not be reached (" +
                          gone + "); the next secret call tries again");
}

TEST(SecretServiceChild, DISABLED_NoService) {
  TempDir tmp;
  SecretBackendOptions options;
  options.file_folder = tmp.path() / "data" / "secrets";
  std::optional<kavro::testing::LogCapture> log(std::in_place);
  SecretStore store(open_secret_backend(options));
  EXPECT_TRUE(log->lines().empty());  // the bus is asked by the first call, not at the start
  ASSERT_TRUE(secure_set_secret(store, "kavro_token", "x").ok());
  EXPECT_EQ(store.file(), std::optional<fs::path>(options.file_folder / "secrets.json"));
  std::vector<std::string> warnings = log->lines();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[WARN][kavro_desk::secrets] No Secret Service could be reached "
                              "(Couldn't access platform secure storage: ",
                              0),
            0u)
      << warnings[0];
  EXPECT_TRUE(fs::exists(options.file_folder / "secrets.json"));

  // Asked for by name, the Secret Service is not replaced by the file store.
  log.emplace();
  options.mode_text = "secret-service";
  SecretStore strict(open_secret_backend(options));
  EXPECT_EQ(strict.secret_get("kavro_token")
                .error()
                .rfind("Couldn't access platform secure storage: ", 0),
            0u);
  ASSERT_EQ(log->lines().size(), 1u);
}

}  // namespace
}  // namespace kavro::secrets
