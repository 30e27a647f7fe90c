// store/secrets_file_test.cpp
// The owner-only file store: its modes under any umask, its refusals, and that
// no secret leaks into other files, warnings or error texts.
#include "store/secrets_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "store/record_store.h"
#include "store/secrets.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kavro::secrets {
namespace {
namespace fs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

// Uses lstat so a symlink reports its own mode rather than its target's, and keeps only the
// permission and special bits: a regular file with st_mode 0100600 gives 0600. A failed lstat only
// records a non-fatal failure, and the zeroed struct then yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the process's umask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask returns the previous mask, which is kept so the destructor can restore it. The mask is
  // process-wide, so it also applies to any other thread while the object lives.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class SecretFileTest : public ::testing::Test {
 protected:
  fs::path folder() const { return tmp_.path() / "data" / "secrets"; }
  fs::path file() const { return folder() / "secrets.json"; }
  TempDir tmp_;
  // The path must match folder(). tmp_ is declared before backend_, so tmp_ is constructed first
  // and its path already exists when this initializer runs.
  SecretFileBackend backend_{tmp_.path() / "data" / "secrets"};
};

TEST_F(SecretFileTest, ModesAreOwnerOnlyEvenUnderUmaskZero) {
  // A mask of 0 would leave the default creation modes wide open, so passing here shows the
  // backend sets 0700 and 0600 itself. remove_all makes each round create the folder again under
  // its own mask.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(folder());
    {
      ScopedUmask umask(mask);
      ASSERT_TRUE(backend_.write("a", "1").ok());
      ASSERT_TRUE(backend_.write("b", "2").ok());  // a replace keeps the mode too
    }
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
  }
}

TEST_F(SecretFileTest, RoundTripAndTheFileHoldsOneObject) {
  // A missing entry reads as an empty optional, not an error, and reading must not create the
  // folder. Erasing a missing entry also succeeds.
  EXPECT_FALSE(backend_.read("a").value().has_value());  // nothing yet, nothing created
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(backend_.erase("a").ok());
  ASSERT_TRUE(backend_.write("b", "two").ok());
  ASSERT_TRUE(backend_.write("a", "one").ok());
  ASSERT_TRUE(backend_.write("a", "uno").ok());
  EXPECT_EQ(backend_.read("a").value(), std::optional<std::string>("uno"));
  // The expected text has keys sorted ("a" before "b", although "b" was written first), a
  // two-space indent and no trailing newline.
  EXPECT_EQ(read_file(file()), "{\n  \"a\": \"uno\",\n  \"b\": \"two\"\n}");
  ASSERT_TRUE(backend_.erase("a").ok());
  EXPECT_FALSE(backend_.read("a").value().has_value());
  // Only the file itself is in the folder: no temporary is left behind.
  int entries = 0;
  // The file adds 1 and every other entry adds 100, so the total is 1 only when the file is alone.
  // One leftover temporary would give 101.
  for (const auto& e : fs::directory_iterator(folder())) entries += e.path() == file() ? 1 : 100;
  EXPECT_EQ(entries, 1);
}

TEST_F(SecretFileTest, AccountNamesAreKeysNeverPaths) {
  // Each of these names would escape or collide if it were used as a path. The count below, taken
  // over the whole temp tree, shows they all became keys in the one file.
  for (const char* account : {"../../escape", "/etc/passwd", "a/b", ".", "secrets.json"}) {
    ASSERT_TRUE(backend_.write(account, "x").ok()) << account;
    EXPECT_EQ(backend_.read(account).value(), std::optional<std::string>("x"));
  }
  int entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
    entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

TEST_F(SecretFileTest, LooserFolderIsRefusedAndNotRepaired) {
  ASSERT_TRUE(backend_.write("a", "1").ok());
  // The folder is loosened after a successful write. Reading, writing and erasing must all fail
  // with the same text, and the check at the end shows the mode is not tightened back.
  fs::permissions(folder(), static_cast<fs::perms>(0755));
  const std::string message = "Couldn't access platform secure storage: " + folder().string() +
                              " is open to other users (mode 0755); it must be accessible by "
                              "its owner only";
  EXPECT_EQ(backend_.read("a").error(), message);
  EXPECT_EQ(backend_.write("a", "2").message(), message);
  EXPECT_EQ(backend_.erase("a").message(), message);
  EXPECT_EQ(mode_of(folder()), 0755u);
}

TEST_F(SecretFileTest, LooserFileIsRefusedAndLeftAsItIs) {
  ASSERT_TRUE(backend_.write("a", "1").ok());
  // Only the file is loosened this time. Its bytes and its 0640 mode must both survive the refused
  // write.
  fs::permissions(file(), static_cast<fs::perms>(0640));
  const std::string before = read_file(file());
  const std::string message = "Couldn't access platform secure storage: " + file().string() +
                              " is open to other users (mode 0640); it must be accessible by "
                              "its owner only";
  EXPECT_EQ(backend_.read("a").error(), message);
  EXPECT_EQ(backend_.write("b", "2").message(), message);
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(mode_of(file()), 0640u);
}

TEST_F(SecretFileTest, LinkedFolderOrFileIsRefused) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  fs::create_directories(folder().parent_path());
  // The secrets folder becomes a link to an owner-only directory, so its mode alone would pass.
  // The write must still fail with the OS's ENOTDIR text and put nothing in the target.
  fs::create_directory_symlink(elsewhere, folder());
  EXPECT_EQ(backend_.write("a", "1").message(),
            "Couldn't access platform secure storage: " + folder().string() +
                ": Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_empty(elsewhere));

  fs::remove(folder());
  ASSERT_TRUE(backend_.write("a", "1").ok());
  fs::remove(file());
  write_file(elsewhere / "other.json", "{}");
  // The folder is real again but the file is a link. The read must fail with the OS's text for a
  // refused link, not read other.json.
  fs::create_symlink(elsewhere / "other.json", file());
  EXPECT_EQ(backend_.read("a").error(),
            "Couldn't access platform secure storage: " + file().string() +
                ": Too many levels of symbolic links (os error 40)");
}

TEST_F(SecretFileTest, UnreadableFileFailsWithoutQuotingItAndIsKept) {
  ASSERT_TRUE(backend_.write("a", "1").ok());
  // The four texts are a truncated object, an array, an object with a number value and bare text.
  // Each holds a marker that must never reach the error message.
  for (const char* text :
       {"{\"a\": \"hunter2-secret\"", "[\"hunter2-secret\"]", "{\"a\": 17}", "hunter2-secret"}) {
    SCOPED_TRACE(text);
    // Writing with mode 0600 keeps the mode check passing, so the content check is what refuses.
    ASSERT_TRUE(atomic_write(file(), text, 0600).ok());
    Result<std::optional<std::string>> got = backend_.read("a");
    EXPECT_EQ(got.error(), "Platform secure storage failure: " + file().string() +
                               " does not hold a JSON object of texts; it is left as it is");
    EXPECT_FALSE(backend_.write("b", "2").ok());
    EXPECT_EQ(read_file(file()), text);
  }
}

// A secret saved through the whole stack appears only in the secret file:
// not in any other file of the application data, not in a warning, not in an
// error text.
TEST(SecretLeaks, SecretAppearsOnlyInTheSecretFile) {
  TempDir tmp;
  AppPaths app = AppPaths::under(tmp.path());
  // A distinctive value lets a plain substring search over every file and message find only real
  // leaks.
  const std::string secret = "Zq7-unique-secret-value-93";
  kavro::testing::LogCapture log;
  SecretBackendOptions options;
  options.mode_text = "file";
  options.file_folder = secret_file_folder(app).value();
  SecretStore store(open_secret_backend(options));
  // Other stores exist beside it.
  ASSERT_TRUE(store::save_store_value(app, "local-todos", Json{{"id", "t1"}}).ok());
  ASSERT_TRUE(secure_set_secret(store, "kavro_token", secret).ok());
  ASSERT_TRUE(secure_update_vault_entry(store, "kavro_api_key", secret).ok());
  ASSERT_TRUE(store.secret_set(kWebdavPasswordAccount, secret).ok());
  // These messages are collected without checking success. Only their text is examined, at the
  // end.
  std::vector<std::string> errors = {
      secure_set_secret(store, kWebdavPasswordAccount, secret).message(),
      secure_update_vault_entry(store, "", secret).message(),
  };
  // A corrupt map item (holding the secret) fails without quoting it.
  ASSERT_TRUE(store.secret_set(kSecretMapAccount, "{\"x\": \"" + secret).ok());
  errors.push_back(secure_update_vault_entry(store, "kavro_api_key", "other").message());

  const fs::path secret_file = options.file_folder / "secrets.json";
  int files_with_secret = 0;
  // Every regular file under the temp root is searched. The only one allowed to hold the secret is
  // the secret file, and it must hold it (count of 1).
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
    if (!e.is_regular_file()) continue;
    if (read_file(e.path()).find(secret) == std::string::npos) continue;
    EXPECT_EQ(e.path(), secret_file);
    ++files_with_secret;
  }
  EXPECT_EQ(files_with_secret, 1);
  const std::vector<std::string> warnings = log.lines();
  for (const std::string& text : warnings) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  for (const std::string& text : errors) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  // Exactly one warning is expected across the whole sequence, and the loop above has already
  // shown it does not contain the secret.
  EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
}  // namespace kavro::secrets
