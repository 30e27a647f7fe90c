// store/secrets_test.cpp
// The secret commands and the secret map over the in-memory fake, the map's
// lock with the real file store, and the choice of backend.
#include "store/secrets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/secrets_file.h"
#include "testing/fake_secret_backend.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kavro::secrets {
namespace {
namespace fs = std::filesystem;
using kavro::testing::FakeSecretBackend;
using kavro::testing::TempDir;

// Fixture for the command tests: each test gets a new SecretStore that owns a FakeSecretBackend,
// and `fake_` keeps a plain pointer to that same fake so the test can seed it, script failures and
// count its writes after ownership has moved into the store.
class SecretStoreTest : public ::testing::Test {
 protected:
  SecretStoreTest() {
    auto fake = std::make_unique<FakeSecretBackend>();
    // The raw pointer must be taken before the move, because `fake` is left empty once it is
    // handed to the SecretStore.
    fake_ = fake.get();
    store_ = std::make_unique<SecretStore>(std::move(fake));
  }
  // Not owning: it is valid only while `store_` lives, and both are destroyed with the fixture.
  FakeSecretBackend* fake_;
  std::unique_ptr<SecretStore> store_;
};

// An account that was never written reads as ok with no value, not as an error, and deleting it
// succeeds without complaint.
TEST_F(SecretStoreTest, NeverWrittenReadsAsNullAndDeletesQuietly) {
  Result<std::optional<std::string>> got = secure_get_secret(*store_, "kavro_api_key");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(secure_delete_secret(*store_, "kavro_api_key").ok());
}

// Two sets of one account leave exactly one entry in the fake, holding the later value, and the
// delete leaves the fake with no entries at all.
TEST_F(SecretStoreTest, SetReplacesTheOneItem) {
  ASSERT_TRUE(secure_set_secret(*store_, "token", "one").ok());
  ASSERT_TRUE(secure_set_secret(*store_, "token", "two").ok());
  EXPECT_EQ(fake_->items(), (std::map<std::string, std::string>{{"token", "two"}}));
  EXPECT_EQ(secure_get_secret(*store_, "token").value(), std::optional<std::string>("two"));
  ASSERT_TRUE(secure_delete_secret(*store_, "token").ok());
  EXPECT_TRUE(fake_->items().empty());
}

// All three commands refuse an empty account with the same message, and the fake records no write
// and no erasure, so the check runs before the backend is called.
TEST_F(SecretStoreTest, EmptyAccountIsRefusedBeforeTheBackend) {
  const std::string message = "Attribute user is invalid: cannot be empty";
  EXPECT_EQ(secure_get_secret(*store_, "").error(), message);
  EXPECT_EQ(secure_set_secret(*store_, "", "x").message(), message);
  EXPECT_EQ(secure_delete_secret(*store_, "").message(), message);
  EXPECT_EQ(fake_->writes() + fake_->erasures(), 0);
}

// The fake is seeded directly, then the plain secure_* commands refuse both reserved accounts for
// read, write and delete; the seeded values stay unchanged, while the store's own secret_get and
// secret_set still reach them.
TEST_F(SecretStoreTest, PlainCommandsRefuseTheCoresOwnAccounts) {
  fake_->put(kWebdavPasswordAccount, "dav");
  fake_->put(kFeishuAppSecretAccount, "bot");
  for (const char* account : {kWebdavPasswordAccount, kFeishuAppSecretAccount}) {
    const std::string message = std::string("Account ") + account + " is reserved for the program";
    EXPECT_EQ(secure_get_secret(*store_, account).error(), message);
    EXPECT_EQ(secure_set_secret(*store_, account, "evil").message(), message);
    EXPECT_EQ(secure_delete_secret(*store_, account).message(), message);
  }
  EXPECT_EQ(fake_->get(kWebdavPasswordAccount), "dav");
  EXPECT_EQ(fake_->get(kFeishuAppSecretAccount), "bot");
  // The core itself still reaches them.
  EXPECT_EQ(store_->secret_get(kWebdavPasswordAccount).value(), std::optional<std::string>("dav"));
  EXPECT_TRUE(store_->secret_set(kFeishuAppSecretAccount, "new").ok());
}

// The bytes 0xff 0xfe are not valid UTF-8, so the plain read fails with this message instead of
// returning them.
TEST_F(SecretStoreTest, SecretThatIsNotUtf8FailsToRead) {
  fake_->put("bin", "\xff\xfe");
  EXPECT_EQ(secure_get_secret(*store_, "bin").error(), "Data is not UTF-8 encoded");
}

// The fake's failure reaches the caller unchanged, including the prefix added by
// storage_unavailable, both for a plain read and for a map update that must first read the map.
TEST_F(SecretStoreTest, BackendFailurePassesThrough) {
  fake_->fail_with(storage_unavailable("no bus"));
  EXPECT_EQ(secure_get_secret(*store_, "a").error(),
            "Couldn't access platform secure storage: no bus");
  EXPECT_EQ(secure_update_vault_entry(*store_, "kavro_api_key", "k").message(),
            "Couldn't access platform secure storage: no bus");
}

// The first map update creates the kSecretMapAccount item holding a JSON object; removing its last
// entry erases the whole item instead of leaving an empty object behind.
TEST_F(SecretStoreTest, MapEntryCreatesAndLastRemovalDeletesTheItem) {
  ASSERT_TRUE(secure_update_vault_entry(*store_, "kavro_api_key", "k1").ok());
  EXPECT_EQ(fake_->get(kSecretMapAccount), R"({"kavro_api_key":"k1"})");
  // The front-end reads the whole map through the plain command.
  EXPECT_EQ(secure_get_secret(*store_, kSecretMapAccount).value(),
            std::optional<std::string>(R"({"kavro_api_key":"k1"})"));
  ASSERT_TRUE(secure_update_vault_entry(*store_, "kavro_api_key", std::nullopt).ok());
  EXPECT_FALSE(fake_->get(kSecretMapAccount).has_value());
}

// However the updates are ordered, the stored map is compact and sorted by key; quote, backslash
// and newline are escaped, while the slash and the accented letter are written as they are.
TEST_F(SecretStoreTest, MapIsCompactAndSortedWhateverTheUpdateOrder) {
  for (const char* name : {"kavro_token", "kavro_api_key", "kavro_live_secret"}) {
    ASSERT_TRUE(secure_update_vault_entry(*store_, name, std::string("v-") + name).ok());
  }
  ASSERT_TRUE(secure_update_vault_entry(*store_, "kavro_quote", "a\"b\\c/é\n").ok());
  EXPECT_EQ(fake_->get(kSecretMapAccount),
            R"({"kavro_api_key":"v-kavro_api_key","kavro_live_secret":"v-kavro_live_secret",)"
            R"("kavro_quote":"a\"b\\c/é\n","kavro_token":"v-kavro_token"})");
}

// Setting an entry to the value it already holds, or removing an entry that is absent, writes
// nothing: the write count stays where it was after the first update, and there are no erasures.
TEST_F(SecretStoreTest, UnchangedEntryAndMissingRemovalWriteNothing) {
  ASSERT_TRUE(secure_update_vault_entry(*store_, "a", "x").ok());
  const int writes = fake_->writes();
  ASSERT_TRUE(secure_update_vault_entry(*store_, "a", "x").ok());
  ASSERT_TRUE(secure_update_vault_entry(*store_, "b", std::nullopt).ok());
  EXPECT_EQ(fake_->writes(), writes);
  EXPECT_EQ(fake_->erasures(), 0);
}

// A map written by hand, with spaces, a line break and a number as a value, is still accepted;
// updating "a" turns the number into a string and rewrites the whole map compact and sorted.
TEST_F(SecretStoreTest, MapWrittenByHandIsAcceptedAndNonStringValueReplaced) {
  fake_->put(kSecretMapAccount, "{ \"z\" : \"1\",\n \"a\": 5 }");
  ASSERT_TRUE(secure_update_vault_entry(*store_, "a", "text").ok());
  EXPECT_EQ(fake_->get(kSecretMapAccount), R"({"a":"text","z":"1"})");
}

// Each of the six contents, from plain text and an array to a truncated object and an empty
// string, makes both setting and removing an entry fail with the same message; the item stays byte
// for byte as it was.
TEST_F(SecretStoreTest, MapThatIsNotAnObjectFailsAndIsLeftAsItIs) {
  for (const char* item : {"not json", "[1,2]", "\"text\"", "null", "{\"a\":1", ""}) {
    SCOPED_TRACE(item);
    fake_->put(kSecretMapAccount, item);
    EXPECT_EQ(secure_update_vault_entry(*store_, "kavro_api_key", "k").message(),
              "The secret map kavro_secrets_v1 does not hold a JSON object; it is left as it is");
    EXPECT_EQ(secure_update_vault_entry(*store_, "kavro_api_key", std::nullopt).message(),
              "The secret map kavro_secrets_v1 does not hold a JSON object; it is left as it is");
    EXPECT_EQ(fake_->get(kSecretMapAccount), item);
  }
  // Across all six cases, not one write or erasure reached the fake.
  EXPECT_EQ(fake_->writes() + fake_->erasures(), 0);
}

// A read that throws while inside a map update leaves the map's lock poisoned, so a later update
// fails even after reads work again; plain commands do not take that lock and keep working.
TEST_F(SecretStoreTest, FaultInsideTheUpdatePoisonsOnlyTheMapLock) {
  fake_->throw_on_read(true);
  EXPECT_THROW((void)secure_update_vault_entry(*store_, "a", "x"), std::runtime_error);
  fake_->throw_on_read(false);
  EXPECT_EQ(secure_update_vault_entry(*store_, "a", "x").message(),
            "secret vault lock is poisoned");
  EXPECT_TRUE(secure_set_secret(*store_, "plain", "still works").ok());
  EXPECT_EQ(secure_get_secret(*store_, "plain").value(), std::optional<std::string>("still works"));
}

// The map's lock over the real file store: every entry written from many
// threads at once survives.
TEST(SecretMapLock, ConcurrentUpdatesOfDistinctEntriesAllSurvive) {
  // Eight threads each add twelve distinct entries to the one map item; every update reads,
  // changes and writes the whole map, so without the lock updates would overwrite each other's
  // entries, and the map would hold fewer than 8 × 12 = 96.
  TempDir tmp;
  SecretStore store(std::make_unique<SecretFileBackend>(tmp.path() / "secrets"));
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "kavro_e" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(secure_update_vault_entry(store, name, "v" + name).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  Result<std::optional<std::string>> map = store.secret_get(kSecretMapAccount);
  ASSERT_TRUE(map.ok() && map->has_value()) << map.error();
  Json json = Json::parse(**map);
  // 8 × 12 = 96 entries, each still holding "v" followed by its own name.
  ASSERT_EQ(json.size(), size_t{kThreads * kEach});
  for (const auto& [name, value] : json.items()) EXPECT_EQ(value, "v" + name);
}

// Plain writes of distinct accounts from many threads also all survive in the
// file store (it locks the folder around each change).
TEST(SecretFileStore, ConcurrentWritesOfDistinctAccountsAllSurvive) {
  // Eight threads each write ten distinct accounts, 80 in all, through plain writes rather than
  // the map, so this relies only on the file store's own locking.
  TempDir tmp;
  SecretStore store(std::make_unique<SecretFileBackend>(tmp.path() / "secrets"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string account = "acc" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(store.secret_set(account, "s" + account).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 10; ++i) {
      const std::string account = "acc" + std::to_string(t) + "_" + std::to_string(i);
      EXPECT_EQ(store.secret_get(account).value(), std::optional<std::string>("s" + account));
    }
  }
}

// --- choosing the backend ---

// What a connector finds on one attempt.
enum class Found { kNoBus, kNoOwner, kSilent, kAnswers };

// Turns one scripted outcome into what a connector returns: no bus and no owner give
// no_secret_service, which auto mode takes as no service at all; a silent service gives
// storage_unavailable; an answering one gives a new empty fake.
Result<std::unique_ptr<SecretBackend>> reach(Found found) {
  switch (found) {
    case Found::kNoBus:
      return no_secret_service("no session bus: Cannot autolaunch D-Bus without X11 $DISPLAY");
    case Found::kNoOwner:
      return no_secret_service("nobody serves org.freedesktop.secrets on the session bus");
    case Found::kSilent:
      return storage_unavailable("the Secret Service did not answer within 25 s");
    case Found::kAnswers:
      break;
  }
  return std::unique_ptr<SecretBackend>(std::make_unique<FakeSecretBackend>());
}

// `connects` is shared because the connector lambda keeps its own copy, and that copy goes on
// counting after open_with returns, since the backend first connects on its first call.
struct Opened {
  std::unique_ptr<SecretBackend> backend;
  std::vector<std::string> warnings;  // of the choice at start-up
  std::shared_ptr<int> connects = std::make_shared<int>(0);
};

// The warnings the choice logged, without the line's level and target.
std::vector<std::string> secret_warnings(const kavro::testing::LogCapture& log) {
  // Every captured line must start with the prefix; std::min keeps substr from throwing on a line
  // shorter than the prefix.
  const std::string prefix = "[WARN][kavro_desk::secrets] ";
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    out.push_back(line.substr(std::min(prefix.size(), line.size())));
  }
  return out;
}

// Opens the backend of `mode` whose connector finds, attempt after attempt,
// what `attempts` says (the last one again once they run out).
Opened open_with(const char* mode, const fs::path& folder, std::vector<Found> attempts) {
  Opened o;
  // The capture lives only for the duration of open_with, so `warnings` holds just what the choice
  // logged at start-up.
  kavro::testing::LogCapture log;
  SecretBackendOptions options;
  options.mode_text = mode;
  options.file_folder = folder;
  options.connect_secret_service = [connects = o.connects, attempts]() {
    // Post-increment counts the attempt, and the index is clamped to the last outcome: with
    // {kSilent, kAnswers}, attempt 0 is silent, attempt 1 answers, and attempt 2 uses index min(2,
    // 1) = 1 and answers again.
    const size_t at = std::min(static_cast<size_t>((*connects)++), attempts.size() - 1);
    return reach(attempts[at]);
  };
  o.backend = open_secret_backend(options);
  o.warnings = secret_warnings(log);
  return o;
}

// Single-outcome form: every attempt finds the same thing.
Opened open_with(const char* mode, const fs::path& folder, Found found) {
  return open_with(mode, folder, std::vector<Found>{found});
}

// The choice at start-up asks no bus; the first call finds the service, or
// learns there is none (then the file, for good, in auto), or meets a silent
// one (then it fails, nothing is made on disk, and the next call asks again).
TEST(OpenSecretBackend, TheFirstCallFindsTheServiceAndOnlyNoServiceMeansTheFile) {
  // Each case gives the mode (nullptr means unset), whether an earlier file exists, the scripted
  // outcome, and then what two writes come to, how many connects that took and the first warning
  // expected.
  struct Case {
    const char* mode;
    bool file_exists;
    Found found;
    // What two writes come to: "service" (the fake keeps them), "file" or
    // the failure's text.
    const char* kept;
    // For example, auto with a silent service tries once for each write, giving 2; once a service
    // is found, or none exists, the first attempt is the only one, giving 1; a file or an invalid
    // mode never tries, giving 0.
    int connects;         // attempts after both writes
    const char* warning;  // start of the first warning line, or "" for none
    size_t lines;         // the file's warning, or one for the failing reaches
  } cases[] = {
      {nullptr, false, Found::kAnswers, "service", 1, "", 0},
      {"auto", false, Found::kAnswers, "service", 1, "", 0},
      {"", false, Found::kNoBus, "file", 1,
       "No Secret Service could be reached (Couldn't access platform secure storage: no session "
       "bus: Cannot autolaunch D-Bus without X11 $DISPLAY); secrets are kept in the owner-only "
       "file ",
       1},
      {"auto", false, Found::kNoOwner, "file", 1,
       "No Secret Service could be reached (Couldn't access platform secure storage: nobody "
       "serves org.freedesktop.secrets on the session bus); secrets are kept in the owner-only "
       "file ",
       1},
      {"auto", false, Found::kSilent,
       "Couldn't access platform secure storage: the Secret Service did not answer within 25 s", 2,
       "The Secret Service could not be reached (Couldn't access platform secure storage: the "
       "Secret Service did not answer within 25 s); the next secret call tries again",
       1},
      {"auto", true, Found::kAnswers, "file", 0, "Secrets are kept in the owner-only file ", 1},
      {"file", false, Found::kAnswers, "file", 0, "Secrets are kept in the owner-only file ", 1},
      {"secret-service", true, Found::kAnswers, "service", 1, "", 0},
      {"secret-service", false, Found::kNoOwner,
       "Couldn't access platform secure storage: nobody serves org.freedesktop.secrets on the "
       "session bus",
       2, "The Secret Service could not be reached (Couldn't access platform secure storage: ", 1},
      {"secret-service", false, Found::kSilent,
       "Couldn't access platform secure storage: the Secret Service did not answer within 25 s", 2,
       "The Secret Service could not be reached (Couldn't access platform secure storage: ", 1},
      {"keyring", false, Found::kAnswers,
       "Couldn't access platform secure storage: KAVRO_SECRET_STORE must be auto, "
       "secret-service or file",
       0, "KAVRO_SECRET_STORE must be auto, secret-service or file", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode ? c.mode : "(unset)") + (c.file_exists ? " file " : " ") +
                 std::to_string(static_cast<int>(c.found)));
    TempDir tmp;
    const fs::path folder = tmp.path() / "secrets";
    // A file written directly by SecretFileBackend stands for one left by an earlier run.
    if (c.file_exists) {
      SecretFileBackend earlier(folder);
      ASSERT_TRUE(earlier.write("a", "b").ok());
    }
    kavro::testing::LogCapture log;
    Opened o = open_with(c.mode, folder, c.found);
    // Opening the backend alone must not call the connector; the first secret call does that.
    EXPECT_EQ(*o.connects, 0) << "the start asked the bus";
    // Nothing is created on disk by the choice itself.
    EXPECT_EQ(fs::exists(folder), c.file_exists);
    SecretStore store(std::move(o.backend));
    const Status first = store.secret_set("k", "v1");
    const Status second = store.secret_set("k", "v2");
    // The outcome is the second write's failure text if it failed, "file" when the store reports a
    // file path, otherwise "service".
    const std::string kept = !second.ok() ? second.message() : store.file() ? "file" : "service";
    EXPECT_EQ(kept, c.kept);
    // Both writes end the same way, so a silent service fails each of them with the same text.
    EXPECT_EQ(first.message(), second.message());
    if (second.ok()) {
      EXPECT_EQ(store.secret_get("k").value(), std::optional<std::string>("v2"));
    }
    EXPECT_EQ(*o.connects, c.connects);
    // Unless secrets went to the file, the folder exists afterwards exactly when it existed
    // before.
    if (kept != "file") {
      EXPECT_EQ(fs::exists(folder), c.file_exists);
    }
    const std::vector<std::string> warnings = secret_warnings(log);
    // An empty `warning` means no line may be logged at all.
    if (*c.warning == '\0') {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    } else {
      ASSERT_FALSE(warnings.empty());
      EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
      EXPECT_EQ(warnings.size(), c.lines);
    }
  }
}

// A silent service is asked again by the next call, and once it answers it
// is kept: the secrets never went to the file meanwhile.
TEST(OpenSecretBackend, ASilentServiceIsAskedAgainAndKeptOnceItAnswers) {
  TempDir tmp;
  kavro::testing::LogCapture log;
  // The first attempt finds a silent service and the second finds one that answers.
  Opened o = open_with("auto", tmp.path() / "secrets", {Found::kSilent, Found::kAnswers});
  SecretStore store(std::move(o.backend));
  EXPECT_EQ(store.secret_get("k").error(),
            "Couldn't access platform secure storage: the Secret Service did not answer within "
            "25 s");
  // The second call asks again, reaches the service and finds nothing stored.
  EXPECT_EQ(store.secret_get("k").value(), std::nullopt);
  ASSERT_TRUE(store.secret_set("k", "v").ok());
  EXPECT_EQ(store.secret_get("k").value(), std::optional<std::string>("v"));
  // Exactly two attempts: once the service is found it is kept, and later calls do not connect
  // again.
  EXPECT_EQ(*o.connects, 2);
  EXPECT_FALSE(store.file().has_value());
  EXPECT_FALSE(fs::exists(tmp.path() / "secrets"));
}

// The program's end while the first call looks for the service: the call
// says so, nothing is logged as a failure, and the next call asks again.
TEST(OpenSecretBackend, AnEndingCallIsNotTakenForNoService) {
  TempDir tmp;
  kavro::testing::LogCapture log;
  SecretBackendOptions options;
  options.file_folder = tmp.path() / "secrets";
  int connects = 0;
  // The first attempt ends as if the program were stopping; every later attempt finds a service.
  options.connect_secret_service = [&connects]() -> Result<std::unique_ptr<SecretBackend>> {
    if (connects++ == 0) return Cancelled("the program is ending: the keyring had not answered");
    return std::unique_ptr<SecretBackend>(std::make_unique<FakeSecretBackend>());
  };
  SecretStore store(open_secret_backend(options));
  EXPECT_EQ(store.secret_get("k").error(), "the program is ending: the keyring had not answered");
  // A cancelled attempt logs nothing and is not taken to mean there is no service, so no file is
  // made and the next call asks again.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(store.secret_get("k").ok());
  EXPECT_FALSE(fs::exists(tmp.path() / "secrets"));
}

// Calls that cannot reach the service log one line for each run of them,
// however many fail together, and a found service that went away is never
// replaced by the file; it is used again once it answers.
TEST(OpenSecretBackend, OneLineForEachRunOfCallsThatCannotReachTheService) {
  TempDir tmp;
  kavro::testing::LogCapture log;
  std::atomic<bool> silent{true};
  // The fake is moved into the connector's result on the first successful attempt; `service` still
  // points at it so the test can make it fail later.
  auto owned = std::make_unique<FakeSecretBackend>();
  FakeSecretBackend* service = owned.get();
  SecretBackendOptions options;  // auto
  options.file_folder = tmp.path() / "secrets";
  options.connect_secret_service = [&]() -> Result<std::unique_ptr<SecretBackend>> {
    if (silent) return storage_unavailable("the Secret Service did not answer within 25 s");
    return std::unique_ptr<SecretBackend>(std::move(owned));
  };
  SecretStore store(open_secret_backend(options));
  // Thirty calls at once, all failing with `failure`.
  const auto thirty_fail = [&](const std::string& failure) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 30; ++i) {
      threads.emplace_back([&] { EXPECT_EQ(store.secret_get("k").error(), failure); });
    }
    for (auto& t : threads) t.join();
  };
  const std::string silent_text =
      "Couldn't access platform secure storage: the Secret Service did not answer within 25 s";
  const std::string gone_text = secret_service_not_running().message();
  const auto line = [](const std::string& reason) {
    return "The Secret Service could not be reached (" + reason +
           "); the next secret call tries again";
  };

  // Thirty failing calls at once log a single line.
  thirty_fail(silent_text);
  EXPECT_EQ(secret_warnings(log), std::vector<std::string>{line(silent_text)});
  silent = false;
  // The service now answers; this set connects to it and succeeds, which ends the run of failures.
  ASSERT_TRUE(store.secret_set("k", "v").ok());

  // The found service now reports that it is not running: thirty reads and one set all fail within
  // one run, so one more line is logged, and the file is not used in its place.
  service->fail_with(secret_service_not_running());
  thirty_fail(gone_text);
  EXPECT_EQ(store.secret_set("k", "w").message(), gone_text);
  // One successful read ends that run, and the value written earlier is still there.
  service->fail_with(Status::Ok());
  EXPECT_EQ(store.secret_get("k").value(), std::optional<std::string>("v"));
  // A fresh failure starts a new run and adds a third line.
  service->fail_with(secret_service_not_running());
  EXPECT_EQ(store.secret_delete("k").message(), gone_text);
  EXPECT_EQ(secret_warnings(log),
            (std::vector<std::string>{line(silent_text), line(gone_text), line(gone_text)}));
  EXPECT_FALSE(store.file().has_value());
  EXPECT_FALSE(fs::exists(tmp.path() / "secrets"));
}

// A file an earlier run made keeps being read and written, and its line does
// not advise the setting that would read its secrets as absent or older.
TEST(OpenSecretBackend, AnEarlierRunsFileIsKeptAndItsLineAdvisesNothingThatLosesASecret) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "secrets";
  // An earlier run's file holds "newest"; in auto mode it is kept even though a service would
  // answer, and the connector is never called.
  ASSERT_TRUE(SecretFileBackend(folder).write("k", "newest").ok());
  Opened o = open_with("auto", folder, Found::kAnswers);
  ASSERT_EQ(o.warnings.size(), 1u);
  EXPECT_NE(o.warnings[0].find((folder / "secrets.json").string()), std::string::npos);
  // The warning names the file's path and must not suggest the secret-service setting, since that
  // would show these secrets as absent or older.
  EXPECT_EQ(o.warnings[0].find("secret-service"), std::string::npos) << o.warnings[0];
  EXPECT_NE(o.warnings[0].find("older values"), std::string::npos) << o.warnings[0];
  SecretStore store(std::move(o.backend));
  EXPECT_EQ(store.secret_get("k").value(), std::optional<std::string>("newest"));
  EXPECT_EQ(*o.connects, 0);
}

TEST(OpenSecretBackend, InvalidModeFailsEveryCall) {
  TempDir tmp;
  // "kwallet" is not a valid mode, so every call fails with the message below instead of falling
  // back.
  Opened o = open_with("kwallet", tmp.path() / "secrets", Found::kAnswers);
  SecretStore store(std::move(o.backend));
  EXPECT_EQ(store.secret_set("a", "b").message(),
            "Couldn't access platform secure storage: KAVRO_SECRET_STORE must be auto, "
            "secret-service or file");
}

TEST(OpenSecretBackend, FileStoreWarningNamesThePathAndNeverASecret) {
  TempDir tmp;
  // File mode logs exactly one line naming the full path of secrets.json, and no secret value
  // appears in it.
  Opened o = open_with("file", tmp.path() / "secrets", Found::kAnswers);
  ASSERT_EQ(o.warnings.size(), 1u);
  EXPECT_EQ(o.warnings[0], "Secrets are kept in the owner-only file " +
                               (tmp.path() / "secrets" / "secrets.json").string() +
                               " (KAVRO_SECRET_STORE=file), not in the Secret Service");
}

}  // namespace
}  // namespace kavro::secrets
