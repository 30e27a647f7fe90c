// framework/updater_test.cpp
// The updater against a loopback update server: the manifest check, the
// download with its signature made by minisign, the install that swaps the
// install folder, and everything that must leave the installation alone.
#include "framework/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "framework/command_access.h"
#include "framework/headless_app.h"
#include "framework/updater_plugin.h"
#include "framework/updater_test_fixture.h"
#include "manifest/app_config.h"
#include "testing/http_server.h"
#include "testing/require_tools.h"

namespace kavro::framework {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavro::testing::CannedResponse;
using kavro::testing::HttpServer;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

// Adds owner read, write and execute after writing, so the file can stand for an installed
// program. The install test checks that the execute bit survives.
void write_program(const fs::path& path, const std::string& content) {
  write_file(path, content);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// Everything under `dir`, as relative paths.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Each test gets a loopback server, a key pair, an installed 1.1.13 tree under opt/kavro, and a
  // 1.2.0 package signed with the trusted key.
  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("minisign");
    auto started = HttpServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(started).value();
    keys_ = test::make_keys(temp_ / "keys");

    // The installed program and the next version's package.
    fs::create_directories(temp_ / "opt");
    write_program(install_ / "bin" / "kavro-desk", "version 1.1.13");
    // The extra file shows that an install replaces the whole folder: it must be gone afterwards.
    write_file(install_ / "bin" / "build-info", "build=1.1.13\n");
    write_program(temp_ / "pkg" / "bin" / "kavro-desk", "version 1.2.0");
    write_file(temp_ / "pkg" / "share" / "notes.txt", "new");
    package_ = make_package(temp_ / "pkg", "kavro-1.2.0.tar.gz");
    serve_package(package_, test::sign(keys_, package_));
  }

  fs::path make_package(const fs::path& content, const std::string& name) {
    const fs::path out = temp_ / name;
    // tar -C with "." stores entries relative to the content folder, so the package's own bin
    // folder sits at the archive's root.
    std::string err;
    EXPECT_TRUE(test::run_ok({"tar", "-czf", out.string(), "-C", content.string(), "."}, &err))
        << err;
    return out;
  }

  // Serves `package` at /pkg.tar.gz and a manifest naming it with `signature`.
  void serve_package(const fs::path& package, const std::string& signature,
                     const std::string& version = "v1.2.0") {
    // Serves the package bytes as they are now. Calling this again after changing a file
    // re-registers the route with the new contents.
    server_->route("/pkg.tar.gz", CannedResponse{.body = read_file(package)});
    // The signature text goes base64-encoded into the manifest. The second platform entry, with an
    // unusable URL, shows that only the configured target's entry is read.
    manifest_ =
        Json{{"version", version},
             {"notes", "Faster start"},
             {"pub_date", "2025-03-01T10:00:00Z"},
             {"platforms",
              {{"linux-x86_64",
                {{"url", server_->url("/pkg.tar.gz")}, {"signature", base64_encode(signature)}}},
               {"linux-aarch64", {{"url", "https://x.invalid/a"}, {"signature", "x"}}}}}};
    server_->route("/updates/latest.json", CannedResponse{.body = manifest_.dump()});
  }

  // An empty proxy and a 300 ms idle timeout make the stall cases fail quickly. The installation
  // is self-contained and has no package manager, so updates are allowed.
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoints = {server_->url("/updates/latest.json")};
    s.public_key = keys_.setting();
    s.current_version = "1.1.13";
    s.target = "linux-x86_64";
    s.installation = Installation{install_, "bin/kavro-desk", std::nullopt, true};
    s.http.proxy = "";
    s.http.idle_timeout = 300ms;
    return s;
  }

  // The installation is as it was, and nothing was left beside it.
  void expect_untouched() {
    EXPECT_EQ(read_file(install_ / "bin" / "kavro-desk"), "version 1.1.13");
    EXPECT_EQ(tree(temp_ / "opt"),
              (std::vector<std::string>{"kavro", "kavro/bin", "kavro/bin/build-info",
                                        "kavro/bin/kavro-desk"}));
  }

  TempDir temp_;
  fs::path install_ = temp_ / "opt" / "kavro";
  std::unique_ptr<HttpServer> server_;
  test::MinisignKeys keys_;
  fs::path package_;
  Json manifest_;
};

TEST_F(UpdaterTest, CheckFindsTheNewerVersionOfThisPlatform) {
  // The manifest's 1.2.0 is newer than current_version 1.1.13, so an UpdateInfo comes back
  // carrying the manifest unchanged in raw_json.
  Result<std::optional<UpdateInfo>> found = Updater(settings()).check();
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  const UpdateInfo& info = **found;
  EXPECT_EQ(info.current_version, "1.1.13");
  EXPECT_EQ(info.version, "1.2.0");
  EXPECT_EQ(info.date, "2025-03-01T10:00:00Z");
  EXPECT_EQ(info.notes, "Faster start");
  EXPECT_EQ(info.url, server_->url("/pkg.tar.gz"));
  EXPECT_EQ(info.raw_json, manifest_);
  // The manifest request must ask for JSON.
  EXPECT_EQ(server_->requests()[0].header("Accept"), "application/json");
}

TEST_F(UpdaterTest, CheckAnswersNothingWithoutANewerVersion) {
  // An equal version, an older one and an equal one with a "v" prefix all give no update. A
  // pre-release of 1.1.14 still ranks above 1.1.13.
  for (const std::string& version : {std::string("1.1.13"), std::string("1.1.12"),
                                     std::string("v1.1.13"), std::string("1.1.14-beta.1")}) {
    serve_package(package_, "sig", version);
    if (version == "1.1.14-beta.1") {
      // A pre-release of a later version is newer.
      EXPECT_TRUE(Updater(settings()).check()->has_value()) << version;
      continue;
    }
    Result<std::optional<UpdateInfo>> found = Updater(settings()).check();
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_FALSE(found->has_value()) << version;
  }
  // A 204 response means no update, not an error.
  server_->route("/updates/latest.json", CannedResponse{.status = 204});
  EXPECT_FALSE(Updater(settings()).check()->has_value());
}

// Every failure is prefixed "update check failed:". The last case stalls after 10 of its 100
// bytes, which trips the 300 ms idle timeout.
TEST_F(UpdaterTest, CheckFailuresNameTheCause) {
  const struct {
    CannedResponse response;
    std::string error;
  } cases[] = {
      {CannedResponse{.status = 404}, "update check failed: HTTP status 404 Not Found for " +
                                          server_->url("/updates/latest.json")},
      {CannedResponse{.body = "<html>"},
       "update check failed: invalid update manifest: not a JSON object"},
      {CannedResponse{.body = R"({"version":"one"})"},
       "update check failed: invalid update manifest: `version`: invalid version: one"},
      {CannedResponse{.body = R"({"version":"2.0.0","platforms":{"windows-x86_64":{}}})"},
       "update check failed: invalid update manifest: no package for linux-x86_64"},
      {CannedResponse{.body = R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"x"}}})"},
       "update check failed: invalid update manifest: the package for linux-x86_64 lacks `url` or "
       "`signature`"},
      {CannedResponse{.body = std::string(100, ' '), .stall_after_bytes = 10},
       "update check failed: no data received for 300 ms"},
  };
  for (const auto& c : cases) {
    server_->route("/updates/latest.json", c.response);
    Result<std::optional<UpdateInfo>> found = Updater(settings()).check();
    ASSERT_FALSE(found.ok());
    // An expected text ending in "..." is matched as a prefix; the others must match exactly.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(found.error().starts_with(c.error.substr(0, c.error.size() - 3)))
          << found.error();
    } else {
      EXPECT_EQ(found.error(), c.error);
    }
  }
}

TEST_F(UpdaterTest, CheckFollowsRedirectsAndFallsBackToTheNextEndpoint) {
  // /gone.json has no route and fails. The updater then tries the next endpoint, which redirects
  // to the manifest. One hit on the first shows it was not retried.
  server_->redirect("/moved.json", "/updates/latest.json");
  UpdaterSettings s = settings();
  s.endpoints = {server_->url("/gone.json"), server_->url("/moved.json")};
  Result<std::optional<UpdateInfo>> found = Updater(s).check();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ((*found)->version, "1.2.0");
  EXPECT_EQ(server_->hits("/gone.json"), 1u);
}

TEST_F(UpdaterTest, AGoodSignatureInstallsTheNewFolder) {
  Updater updater(settings());
  std::optional<UpdateInfo> info = *updater.check();
  ASSERT_TRUE(info);
  std::vector<uint64_t> progress;
  Result<DownloadedUpdate> got = updater.download(
      *info, [&](uint64_t received, std::optional<uint64_t>) { progress.push_back(received); });
  ASSERT_TRUE(got.ok()) << got.error();
  // The staging folder is created in opt, the parent of the install folder, not inside it.
  EXPECT_EQ(got->staging.parent_path(), temp_ / "opt");
  EXPECT_EQ(read_file(got->package), read_file(package_));
  ASSERT_FALSE(progress.empty());
  // The last progress callback reports the package's full size.
  EXPECT_EQ(progress.back(), fs::file_size(package_));

  Status installed = updater.install(*got);
  ASSERT_TRUE(installed.ok()) << installed.message();
  EXPECT_EQ(read_file(install_ / "bin" / "kavro-desk"), "version 1.2.0");
  // The old build-info is gone and the new share folder is present, so the install swapped the
  // folder rather than merging files.
  EXPECT_EQ(tree(temp_ / "opt"),
            (std::vector<std::string>{"kavro", "kavro/bin", "kavro/bin/kavro-desk", "kavro/share",
                                      "kavro/share/notes.txt"}));
  struct stat st {};
  ASSERT_EQ(::stat((install_ / "bin" / "kavro-desk").c_str(), &st), 0);
  // The execute bit from the package must survive extraction.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(UpdaterTest, ALegacySignatureInstallsToo) {
  // A legacy "Ed" signature over the whole package is accepted as well as the default prehashed
  // one.
  serve_package(package_, test::sign(keys_, package_, /*legacy=*/true));
  Updater updater(settings());
  Result<DownloadedUpdate> got = updater.download(**updater.check());
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(updater.install(*got).ok());
  EXPECT_EQ(read_file(install_ / "bin" / "kavro-desk"), "version 1.2.0");
}

// Three failures, none of which may change the installation: a package altered after signing, a
// signature by an unknown key, and an empty signature.
TEST_F(UpdaterTest, ABadSignatureInstallsNothing) {
  test::MinisignKeys stranger = test::make_keys(temp_ / "stranger");
  write_file(temp_ / "evil.tar.gz", read_file(package_) + "tampered");
  const struct {
    const char* name;
    fs::path served;
    std::string signature;
    std::string error;
  } cases[] = {
      {"package changed after signing", temp_ / "evil.tar.gz", test::sign(keys_, package_),
       "the update's signature is not valid: the signature does not match the data"},
      {"signed by another key", package_, test::sign(stranger, package_),
       "the update's signature is not valid: the signature was made with key..."},
      {"no signature at all", package_, "",
       "the update's signature is unreadable: invalid "
       "minisign signature: expected 4 lines, found 0"},
  };
  // Each case gets a fresh Updater and a re-served manifest, and the tree is checked after every
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_package(c.served, c.signature);
    Updater updater(settings());
    Result<DownloadedUpdate> got = updater.download(**updater.check());
    ASSERT_FALSE(got.ok());
    const std::string expected = c.error;
    if (expected.ends_with("...")) {
      EXPECT_TRUE(got.error().starts_with(expected.substr(0, expected.size() - 3))) << got.error();
    } else {
      EXPECT_EQ(got.error(), expected);
    }
    expect_untouched();
  }
}

// The URL is replaced after a successful check, so each failure comes from the download itself: a
// 404, a stall, and a body over the 100-byte limit.
TEST_F(UpdaterTest, FailedDownloadsLeaveNothingBehind) {
  UpdaterSettings small = settings();
  small.max_package_bytes = 100;
  server_->route("/stall.tar.gz",
                 CannedResponse{.body = read_file(package_), .stall_after_bytes = 50});
  const struct {
    std::string url;
    UpdaterSettings settings;
    std::string error;
  } cases[] = {
      {server_->url("/missing.tar.gz"), settings(),
       "download the update: HTTP status 404 Not Found for " + server_->url("/missing.tar.gz")},
      {server_->url("/stall.tar.gz"), settings(),
       "download the update: no data received for 300 ms"},
      {server_->url("/pkg.tar.gz"), small,
       "download the update: the response body is larger than the limit of 100 bytes"},
  };
  for (const auto& c : cases) {
    Updater updater(c.settings);
    UpdateInfo info = **updater.check();
    info.url = c.url;
    Result<DownloadedUpdate> got = updater.download(info);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
    expect_untouched();
  }
}

TEST_F(UpdaterTest, APackageWithoutTheProgramIsNotInstalled) {
  // A package that verifies but has no program at the expected path is refused at install time.
  write_file(temp_ / "empty-pkg" / "README", "nothing here");
  const fs::path hollow = make_package(temp_ / "empty-pkg", "hollow.tar.gz");
  serve_package(hollow, test::sign(keys_, hollow));
  Updater updater(settings());
  Result<DownloadedUpdate> got = updater.download(**updater.check());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(updater.install(*got).message(),
            "the update package holds no program at bin/kavro-desk");
  expect_untouched();
}

TEST_F(UpdaterTest, APackageManagersInstallationIsNeverTouched) {
  // A folder that is not self-contained may still report the update, but download is refused with
  // a "runs from" message.
  UpdaterSettings loose = settings();
  loose.installation.self_contained = false;
  EXPECT_TRUE(Updater(loose).check()->has_value());  // it may still say what is new
  EXPECT_TRUE(
      Updater(loose).download(**Updater(loose).check()).error().starts_with("Kavro runs from "));

  // With a package manager set, check, download and install all return the same refusal. The zero
  // package hits show that nothing was fetched.
  UpdaterSettings managed = settings();
  managed.installation.package_manager = "dpkg";
  Updater updater(managed);
  const std::string says = "Kavro was installed by dpkg; updates come through it";
  EXPECT_EQ(updater.check().error(), says);
  UpdateInfo info = **Updater(settings()).check();
  EXPECT_EQ(updater.download(info).error(), says);
  // The fake download names paths that do not exist, so the refusal must come before any file is
  // used.
  DownloadedUpdate fake{info, temp_ / "none", temp_ / "none" / "package"};
  EXPECT_EQ(updater.install(fake).message(), says);
  expect_untouched();
  EXPECT_EQ(server_->hits("/pkg.tar.gz"), 0u);
}

TEST(UpdaterParts, InstallationsAndWhoManagesThem) {
  const auto none = [](const fs::path&) { return std::optional<std::string>(); };
  const auto no_env = [](const char*) -> const char* { return nullptr; };
  // detect_installation takes the package-owner query and the environment lookup as functions, so
  // these cases never touch the real system. A program in a bin folder has that folder's parent as
  // its root.
  Installation own = detect_installation("/home/u/kavro/bin/kavro-desk", none, no_env);
  EXPECT_EQ(own.root, "/home/u/kavro");
  EXPECT_EQ(own.executable, "bin/kavro-desk");
  EXPECT_EQ(own.package_manager, std::nullopt);
  EXPECT_TRUE(own.self_contained);
  EXPECT_TRUE(installation_refusal(own).ok());
  // A program outside the install layout (a build folder) is never replaced.
  Installation loose = detect_installation("/home/u/src/build/shell/kavro-desk", none, no_env);
  EXPECT_EQ(loose.root, "/home/u/src/build/shell");
  EXPECT_FALSE(loose.self_contained);
  EXPECT_EQ(installation_refusal(loose).message(),
            "Kavro runs from /home/u/src/build/shell, not from a self-contained installation; it "
            "cannot update itself");
  // /usr/local is left unmanaged, while /usr/bin is put down to the system's package manager in
  // general terms.
  EXPECT_EQ(detect_installation("/usr/local/bin/kavro-desk", none, no_env).package_manager,
            std::nullopt);
  EXPECT_EQ(detect_installation("/usr/bin/kavro-desk", none, no_env).package_manager,
            "the system's package manager");
  // A name returned by the owner query becomes the package_manager text.
  EXPECT_EQ(detect_installation(
                "/opt/kavro/bin/kavro-desk",
                [](const fs::path&) { return std::optional<std::string>("dpkg"); }, no_env)
                .package_manager,
            "dpkg");
  // A SNAP variable naming the program's prefix marks the installation as managed.
  EXPECT_EQ(detect_installation("/snap/kavro/1/bin/kavro-desk", none,
                                [](const char* name) -> const char* {
                                  return std::string(name) == "SNAP" ? "/snap/kavro/1" : nullptr;
                                })
                .package_manager,
            "snap");
  // The real query: a file of no package.
  TempDir temp;
  write_program(temp / "bin" / "kavro-desk", "x");
  EXPECT_EQ(system_package_owner(temp / "bin" / "kavro-desk"), std::nullopt);
}

// The program's own files under a shared prefix keep it self-contained. Any other file turns that
// off, and installation_refusal then names the program's folder.
TEST(UpdaterParts, APrefixSharedWithOtherFilesIsNotSelfContained) {
  const auto none = [](const fs::path&) { return std::optional<std::string>(); };
  const auto no_env = [](const char*) -> const char* { return nullptr; };
  struct Case {
    const char* what;
    std::vector<std::string> extra;  // files besides the installed program's own
    bool self_contained;
  };
  const Case cases[] = {
      {"only the program's files", {}, true},
      // `cmake --install --prefix ~/.local`: the user's recordings live beside it.
      {"the application data", {"share/com.kavro.tolvimark/records/r1/meta.json"}, false},
      {"another program", {"bin/other-tool"}, false},
      {"another program's private folder", {"lib/python3.11/site.py"}, false},
      {"another desktop entry", {"share/applications/other.desktop"}, false},
      {"anything else at the root", {"etc/config"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    const fs::path root = temp / "prefix";
    write_program(root / "bin" / "kavro-desk", "x");
    write_program(root / "lib" / "kavro" / "sonotap", "x");
    write_file(root / "lib" / "kavro" / "build-info", "build=1\n");
    write_file(root / "share" / "applications" / "kavro-desk.desktop", "[Desktop Entry]\n");
    write_file(root / "share" / "icons" / "hicolor" / "48x48" / "apps" / "kavro-desk.png", "x");
    for (const std::string& file : c.extra) write_file(root / file, "x");
    const Installation found = detect_installation(root / "bin" / "kavro-desk", none, no_env);
    EXPECT_EQ(found.self_contained, c.self_contained);
    if (!c.self_contained) {
      EXPECT_EQ(installation_refusal(found).message(),
                "Kavro runs from " + (root / "bin").string() +
                    ", not from a self-contained installation; it cannot update itself");
    }
  }
}

// Comparison is numeric (2 < 10). A pre-release ranks below its release, numeric pre-release parts
// compare as numbers, a shorter pre-release ranks lower, and build metadata is ignored. A two-part
// version is an error.
TEST(UpdaterParts, VersionsCompareAsSemanticVersions) {
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"1.1.13", "1.1.13", 0},
               {"1.2.0", "1.1.13", 1},
               {"v1.1.13", "1.1.14", -1},
               {"2.0.0", "10.0.0", -1},
               {"1.0.0-rc.1", "1.0.0", -1},
               {"1.0.0-beta.2", "1.0.0-beta.11", -1},
               {"1.0.0-alpha", "1.0.0-alpha.1", -1},
               {"1.0.0+b1", "1.0.0+b2", 0}};
  for (const auto& c : cases) {
    Result<int> order = compare_versions(c.a, c.b);
    ASSERT_TRUE(order.ok()) << order.error();
    EXPECT_EQ(*order < 0 ? -1 : (*order > 0 ? 1 : 0), c.order) << c.a << " " << c.b;
  }
  EXPECT_FALSE(compare_versions("1.2", "1.2.0").ok());
}

TEST(UpdaterParts, SettingsComeFromTheConfiguration) {
  const manifest::AppContext context = manifest::build_app_context();
  const Installation here{"/home/u/kavro", "bin/kavro-desk", std::nullopt, true};
  // With no environment overrides, the settings come from the built-in configuration.
  UpdaterSettings s =
      updater_settings(context, here, [](const char*) -> const char* { return nullptr; });
  EXPECT_EQ(s.endpoints,
            (std::vector<std::string>{"https://download.kavro.com/updates/latest.json"}));
  EXPECT_EQ(s.public_key, manifest::kUpdatePublicKey);
  EXPECT_EQ(s.current_version, "1.1.13");
  EXPECT_EQ(s.target, runtime_platform_dir());
  EXPECT_EQ(context.updater.windows_install_mode, "passive");
  // A base URL from the environment replaces the endpoint's host part, keeping the manifest path,
  // while the public key stays the built-in one.
  UpdaterSettings moved = updater_settings(context, here, [](const char* name) -> const char* {
    return std::string(name) == "KAVRO_UPDATE_BASE_URL" ? "http://127.0.0.1:9/" : nullptr;
  });
  EXPECT_EQ(moved.endpoints, (std::vector<std::string>{"http://127.0.0.1:9/updates/latest.json"}));
  EXPECT_EQ(moved.public_key, manifest::kUpdatePublicKey);
}

// The updater's framework commands as the page calls them.
class UpdaterCommandsTest : public UpdaterTest {
 protected:
  // A headless app with a single "main" window, all five commands granted to it, and the plugin
  // returning this fixture's settings.
  void SetUp() override {
    UpdaterTest::SetUp();
    // Stops if the base setup skipped for lack of minisign or failed, since server_ and the keys
    // are then unusable.
    if (IsSkipped() || HasFatalFailure()) return;
    AppCore::Options options;
    options.paths = AppPaths::under(temp_ / "app");
    WindowConfig main;
    main.label = "main";
    options.windows = {main};
    std::vector<CommandGrant> grants;
    for (const char* command :
         {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
          "plugin:updater|download_and_install", "plugin:resources|close"}) {
      grants.push_back({command, {"main"}});
    }
    options.access = CommandAccess(grants, {});
    const UpdaterSettings s = settings();
    options.plugins = {std::make_shared<UpdaterPlugin>([s] { return s; })};
    app_ = std::make_unique<HeadlessApp>(std::move(options));
    ASSERT_TRUE(app_->start().ok());
    app_->run_until_idle();
  }

  // Invokes and drives the main loop until the answer came from the pool.
  Result<Json> call(const std::string& command, Json args = Json::object()) {
    // The answer slot and its mutex are shared_ptrs, so the reply callable, which runs on a pool
    // thread, keeps them alive even if it runs after call returns.
    auto answer = std::make_shared<std::optional<Result<Json>>>();
    auto mu = std::make_shared<std::mutex>();
    Invocation inv;
    inv.command = command;
    inv.payload = std::move(args);
    inv.window = "main";
    inv.reply = [answer, mu](Result<OrderedJson> r) {
      std::lock_guard lock(*mu);
      *answer = Result<Json>(r);
    };
    app_->invoke(std::move(inv));
    const auto end = std::chrono::steady_clock::now() + 60s;
    // Drives the main loop and polls for the reply every 5 ms, giving up with "no answer" after 60
    // seconds.
    while (std::chrono::steady_clock::now() < end) {
      app_->run_until_idle();
      {
        std::lock_guard lock(*mu);
        if (*answer) return **answer;
      }
      std::this_thread::sleep_for(5ms);
    }
    return Error("no answer");
  }

  std::vector<Json> progress_events() {
    std::vector<Json> out;
    // Keeps only the updater progress payloads from the events the main window received, in order.
    for (const Json& e : app_->journal_of("main")) {
      if (e.value("event", "") == kUpdaterProgressEvent) out.push_back(e["payload"]);
    }
    return out;
  }

  std::unique_ptr<HeadlessApp> app_;
};

TEST_F(UpdaterCommandsTest, CheckThenDownloadAndInstall) {
  Result<Json> update = call("plugin:updater|check");
  ASSERT_TRUE(update.ok()) << update.error();
  // The first check in a fresh plugin gets rid 1.
  EXPECT_EQ((*update)["rid"], 1);
  EXPECT_EQ((*update)["currentVersion"], "1.1.13");
  EXPECT_EQ((*update)["version"], "1.2.0");
  EXPECT_EQ((*update)["body"], "Faster start");
  EXPECT_EQ((*update)["date"], "2025-03-01T10:00:00Z");
  EXPECT_EQ((*update)["rawJson"], manifest_);

  // Install before download gives the FailedPrecondition text.
  EXPECT_EQ(call("plugin:updater|install", {{"rid", 1}}).error(), "the update is not downloaded");
  Result<Json> done = call("plugin:updater|download_and_install", {{"rid", 1}});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(read_file(install_ / "bin" / "kavro-desk"), "version 1.2.0");

  std::vector<Json> events = progress_events();
  // The events are at least Started, one Progress and Finished, and Started carries the package's
  // size.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), Json({{"rid", 1},
                                  {"event", "Started"},
                                  {"data", {{"contentLength", fs::file_size(package_)}}}}));
  EXPECT_EQ(events.back(), Json({{"rid", 1}, {"event", "Finished"}}));
  uint64_t total = 0;
  // Every event between the first and last is Progress, and their chunks add up to exactly the
  // package size.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    total += events[i]["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(total, fs::file_size(package_));

  // close answers null, and afterwards the same rid is unknown to download.
  EXPECT_EQ(*call("plugin:resources|close", {{"rid", 1}}), Json(nullptr));
  EXPECT_EQ(call("plugin:updater|download", {{"rid", 1}}).error(), "resource id 1 is invalid");
}

TEST_F(UpdaterCommandsTest, ABadSignatureIsThePagesErrorAndNothingIsInstalled) {
  test::MinisignKeys stranger = test::make_keys(temp_ / "stranger");
  serve_package(package_, test::sign(stranger, package_));
  ASSERT_EQ((*call("plugin:updater|check"))["version"], "1.2.0");
  // The signature error from the download step reaches the page as the reply. Install is never
  // attempted, so the tree is unchanged.
  Result<Json> done = call("plugin:updater|download_and_install", {{"rid", 1}});
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(done.error().starts_with("the update's signature is not valid: ")) << done.error();
  expect_untouched();
  // A payload without "rid" is answered at once with the argument error naming the command.
  EXPECT_EQ(call("plugin:updater|download").error(),
            "invalid args `rid` for command `plugin:updater|download`: expected a resource id");
}

}  // namespace
}  // namespace kavro::framework
