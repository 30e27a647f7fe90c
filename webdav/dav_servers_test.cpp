// webdav/dav_servers_test.cpp
// The whole WebDAV flow (connection test, sync both ways, note push, a flat
// and a nested remote folder) against three real servers with their default
// DAV settings: Apache mod_dav (Basic and Digest, with mod_dir), nginx
// (Basic, no create_full_put_path) and lighttpd mod_webdav (Digest, and
// HTTP/2 over https), each over http and over https with a certificate from
// a throwaway test CA that the client is told to trust. The servers start
// once for the suite; each case works in folders of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "base/json.h"
#include "store/record_store.h"
#include "testing/apache_dav.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_secret_backend.h"
#include "testing/lighttpd_dav.h"
#include "testing/nginx_dav.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"
#include "webdav/client.h"
#include "webdav/dav_lock_test_support.h"
#include "webdav/notes_push.h"
#include "webdav/sync.h"

namespace kavro::webdav {
namespace {

using testing::ApacheDav;
using testing::LighttpdDav;
using testing::LoopbackDavServer;
using testing::NginxDav;

enum class Dav { kApache, kNginx, kLighttpd };

struct DavTarget {
  const char* name;
  Dav server;
  const char* location;  // Apache: "basic" or "digest"; nginx and lighttpd: "dav"
  bool https;
};

const DavTarget kDavTargets[] = {
    {"ApacheBasicHttp", Dav::kApache, "basic", false},
    {"ApacheBasicHttps", Dav::kApache, "basic", true},
    {"ApacheDigestHttp", Dav::kApache, "digest", false},
    {"ApacheDigestHttps", Dav::kApache, "digest", true},
    {"NginxHttp", Dav::kNginx, "dav", false},
    {"NginxHttps", Dav::kNginx, "dav", true},
    {"LighttpdDigestHttp", Dav::kLighttpd, "dav", false},
    {"LighttpdDigestHttp2", Dav::kLighttpd, "dav", true},
};

// One installation: its own data folder, secret store and settings.
struct ServerUser {
  ServerUser(const WebdavConfig& config, const std::filesystem::path& ca, testing::FakeClock& clock)
      : paths(AppPaths::under(dir.path())),
        secrets(std::make_unique<testing::FakeSecretBackend>()),
        services{paths, secrets, clock, default_client_options(), nullptr} {
    services.client.ca_file = ca;
    EXPECT_TRUE(webdav_config_save(paths, secrets, config).ok());
    EXPECT_TRUE(webdav_set_password(secrets, ApacheDav::kPassword).ok());
  }
  std::string sync(const Json& bundle) {
    Result<SyncSummary> s = webdav_sync_now(services, {[] { return true; }, [] {}}, bundle);
    if (!s.ok()) return s.error();
    return std::to_string(s->pushed) + "/" + std::to_string(s->pulled) + "/" +
           std::to_string(s->deletions) + "/" + std::to_string(s->conflicts);
  }
  std::string push(const std::vector<vault::VaultNote>& notes) {
    Result<WebdavBatchSummary> done = put_notes_impl(services, notes);
    return done.ok() ? to_json(*done).dump() : done.error();
  }
  void save(const Json& todo) {
    ASSERT_TRUE(store::save_store_value(paths, "local-todos", todo).ok());
  }
  std::set<std::string> todo_ids() {
    std::set<std::string> ids;
    const std::vector<Json> todos = store::list_store(paths, "local-todos").value();
    for (const Json& t : todos) ids.insert(t["id"].get<std::string>());
    return ids;
  }

  testing::TempDir dir;
  AppPaths paths;
  secrets::SecretStore secrets;
  WebdavServices services;
};

Json flow_todo(const std::string& id) {
  return {{"id", id},
          {"title", "To-do " + id},
          {"completed", false},
          {"createdAt", "2025-01-01T00:00:00.000Z"},
          {"updatedAt", "2025-01-02T00:00:00.000Z"}};
}

// Lines of an access log ("<port> <method> <path> <status> ...") for one
// port whose path holds `folder`.
std::vector<std::vector<std::string>> dav_log_lines(const std::string& log, uint16_t port,
                                                    const std::string& folder) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    if (fields.size() >= 4 && fields[0] == std::to_string(port) &&
        fields[2].find("/" + folder + "/") != std::string::npos) {
      out.push_back(std::move(fields));
    }
  }
  return out;
}

// The files a server holds in a notes folder besides the index: name ->
// content.
std::map<std::string, std::string> note_files(const std::filesystem::path& notes) {
  std::map<std::string, std::string> files;
  for (const auto& file : std::filesystem::directory_iterator(notes)) {
    const std::string name = file.path().filename().string();
    if (name != "index.json") files[name] = testing::read_file(file.path());
  }
  return files;
}

// The notes folder holds one file per note, with its note's text, under the
// name the index gives it, and nothing else.
void expect_one_file_per_note(const std::filesystem::path& notes,
                              const std::vector<vault::VaultNote>& listed) {
  const Json index = Json::parse(testing::read_file(notes / "index.json"));
  std::map<std::string, std::string> expected;
  for (const vault::VaultNote& note : listed) {
    ASSERT_TRUE(index.contains(note.file_id)) << note.file_id;
    expected[index[note.file_id]["fileName"].get<std::string>()] = note.markdown;
  }
  EXPECT_EQ(expected.size(), listed.size()) << index.dump();  // no name shared
  EXPECT_EQ(index.size(), listed.size()) << index.dump();
  EXPECT_EQ(note_files(notes), expected) << index.dump();
}

class DavServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<std::unique_ptr<ApacheDav>> apache = ApacheDav::start();
    if (apache.ok()) {
      apache_ = std::move(apache).value().release();
    } else {
      start_error_ = "Apache: " + apache.error() + "\n";
    }
    Result<std::unique_ptr<NginxDav>> nginx = NginxDav::start();
    if (nginx.ok()) {
      nginx_ = std::move(nginx).value().release();
    } else {
      start_error_ += "nginx: " + nginx.error() + "\n";
    }
    Result<std::unique_ptr<LighttpdDav>> lighttpd = LighttpdDav::start();
    if (lighttpd.ok()) {
      lighttpd_ = std::move(lighttpd).value().release();
    } else {
      start_error_ += "lighttpd: " + lighttpd.error() + "\n";
    }
  }
  static void TearDownTestSuite() {
    delete apache_;
    apache_ = nullptr;
    delete nginx_;
    nginx_ = nullptr;
    delete lighttpd_;
    lighttpd_ = nullptr;
  }

  void SetUp() override {
    if (testing::apache2_program() != "/usr/sbin/apache2") KAVRO_REQUIRE_PROGRAMS("apache2");
    if (testing::nginx_program() != "/usr/sbin/nginx") KAVRO_REQUIRE_PROGRAMS("nginx");
    if (testing::lighttpd_program() != "/usr/sbin/lighttpd") KAVRO_REQUIRE_PROGRAMS("lighttpd");
    for (const std::filesystem::path& module :
         {std::filesystem::path(testing::kNginxDavExtModule),
          std::filesystem::path(testing::kLighttpdModules) / "mod_webdav.so",
          std::filesystem::path(testing::kLighttpdModules) / "mod_openssl.so"}) {
      if (!std::filesystem::exists(module)) {
        if (testing::running_under_ci()) FAIL() << module << " is missing";
        GTEST_SKIP() << module << " is not installed";
      }
    }
    ASSERT_TRUE(apache_ != nullptr && nginx_ != nullptr && lighttpd_ != nullptr) << start_error_;
  }

  static LoopbackDavServer& server(const DavTarget& t) {
    switch (t.server) {
      case Dav::kApache:
        return *apache_;
      case Dav::kNginx:
        return *nginx_;
      case Dav::kLighttpd:
        break;
    }
    return *lighttpd_;
  }
  static bool digest(const DavTarget& t) {
    return t.server == Dav::kLighttpd || std::string(t.location) == "digest";
  }

  // The server URL as a user types it: with a final '/' over http, without
  // over https.
  static WebdavConfig config(const DavTarget& t, const std::string& remote) {
    WebdavConfig c;
    c.enabled = true;
    const std::string base = t.https ? server(t).https_url() : server(t).http_url();
    c.url = base + "/" + t.location + (t.https ? "" : "/");
    c.username = ApacheDav::kUser;
    c.remote_path = remote;
    return c;
  }
  static std::filesystem::path served(const DavTarget& t) {
    switch (t.server) {
      case Dav::kApache:
        return apache_->folder(t.location);
      case Dav::kNginx:
        return nginx_->folder();
      case Dav::kLighttpd:
        break;
    }
    return lighttpd_->folder();
  }
  static std::filesystem::path ca(const DavTarget& t) { return server(t).ca_file(); }
  static ClientOptions options(const DavTarget& t) {
    ClientOptions o = default_client_options();
    o.total_timeout = std::chrono::seconds(20);
    o.connect_timeout = std::chrono::seconds(5);
    o.ca_file = ca(t);
    return o;
  }

  // The access log's lines of a target's port for requests in `folder`,
  // once there are `expected` of them (a server writes its log line after
  // the answer, lighttpd about once a second) or after 20 s.
  static std::vector<std::vector<std::string>> logged_requests(const DavTarget& t,
                                                               const std::string& folder,
                                                               size_t expected) {
    std::vector<std::vector<std::string>> lines;
    testing::eventually(
        [&] {
          lines = dav_log_lines(server(t).access_log(),
                                t.https ? server(t).https_port() : server(t).http_port(), folder);
          return lines.size() >= expected;
        },
        std::chrono::seconds(20));
    return lines;
  }

  static ApacheDav* apache_;
  static NginxDav* nginx_;
  static LighttpdDav* lighttpd_;
  static std::string start_error_;
  testing::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::hours(480000))};
  secrets::SecretStore secrets_{std::make_unique<testing::FakeSecretBackend>()};
};

ApacheDav* DavServers::apache_ = nullptr;
NginxDav* DavServers::nginx_ = nullptr;
LighttpdDav* DavServers::lighttpd_ = nullptr;
std::string DavServers::start_error_;

TEST_F(DavServers, TheWholeFlowWorksOnEveryServerFlatAndNested) {
  for (const DavTarget& t : kDavTargets) {
    for (const std::string& remote :
         {std::string("flat-") + t.name, std::string("team-") + t.name + "/notes/2025"}) {
      SCOPED_TRACE(std::string(t.name) + " " + remote);
      const WebdavConfig c = config(t, remote);
      // The connection test makes the folder, each level of it.
      Status connected = webdav_test_connection(c, ApacheDav::kPassword, secrets_, options(t));
      ASSERT_TRUE(connected.ok()) << connected.message();
      EXPECT_TRUE(std::filesystem::is_directory(served(t) / remote));
      EXPECT_EQ(webdav_test_connection(c, "wrong", secrets_, options(t)).message(),
                "Authentication failed: check the username and app password");

      // Two installations sync both ways.
      ServerUser a(c, ca(t), clock_);
      ServerUser b(c, ca(t), clock_);
      a.save(flow_todo("a1"));
      b.save(flow_todo("b1"));
      EXPECT_EQ(a.sync(Json{{"theme", "dark"}}), "1/0/0/0");
      EXPECT_EQ(b.sync(Json()), "1/1/0/0");
      EXPECT_EQ(a.sync(Json{{"theme", "dark"}}), "0/1/0/0");
      EXPECT_EQ(a.todo_ids(), (std::set<std::string>{"a1", "b1"}));
      EXPECT_EQ(b.todo_ids(), (std::set<std::string>{"a1", "b1"}));
      EXPECT_TRUE(std::filesystem::exists(served(t) / remote / "manifest.json"));

      // The note push writes, skips what is unchanged, and removes.
      const vault::VaultNote n1{"note-1", "First", "# First"};
      const vault::VaultNote n2{"note-2", "Second", "# Second"};
      EXPECT_EQ(a.push({n1, n2}), R"({"written":2,"failed":0,"removed":0,"errors":[]})");
      EXPECT_EQ(testing::read_file(served(t) / remote / "notes" / "First.md"), "# First");
      EXPECT_EQ(a.push({n1}), R"({"written":0,"failed":0,"removed":1,"errors":[]})");
      EXPECT_FALSE(std::filesystem::exists(served(t) / remote / "notes" / "Second.md"));
    }
  }
  // Every MKCOL and PROPFIND of this flow named a collection with its final
  // '/'.
  for (const LoopbackDavServer* dav :
       {static_cast<LoopbackDavServer*>(apache_), static_cast<LoopbackDavServer*>(nginx_),
        static_cast<LoopbackDavServer*>(lighttpd_)}) {
    std::istringstream lines(dav->access_log());
    std::string port, method, path;
    std::string rest;
    while (lines >> port >> method >> path && std::getline(lines, rest)) {
      const bool flow =
          path.find("/flat-") != std::string::npos || path.find("/team-") != std::string::npos;
      if (flow && (method == "MKCOL" || method == "PROPFIND")) {
        EXPECT_TRUE(path.ends_with("/")) << method << " " << path;
      }
    }
  }
}

// Why folder requests name a folder with its final '/': without it nginx
// refuses MKCOL and Apache (with mod_dir) answers PROPFIND with a redirect.
TEST_F(DavServers, FolderNamesWithoutTheirFinalSlashFailOnSomeServers) {
  for (const DavTarget& t : kDavTargets) {
    if (t.https) continue;
    SCOPED_TRACE(t.name);
    Result<WebdavClient> client = WebdavClient::create(config(t, std::string("slash-") + t.name),
                                                       ApacheDav::kPassword, options(t));
    ASSERT_TRUE(client.ok()) << client.error();
    const std::string bare = client->url_for({}).value();
    Result<WebdavResponse> made = client->send("MKCOL", bare, std::nullopt, {});
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->status, t.server == Dav::kNginx ? 409 : 201);
    client->make_remote_folder();
    Result<WebdavResponse> found = client->send("PROPFIND", bare, std::nullopt, {{"Depth", "0"}});
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found->status, t.server == Dav::kApache ? 301 : 207);
    EXPECT_EQ(client->probe().value(), 207);
  }
}

// What each server makes of a write that names the version it replaces.
// Apache keeps every condition; for a second after a write it marks the
// file's version weak and refuses every If-Match, but the client names a
// weak version again in the WebDAV If header, which Apache compares weakly,
// so the write is taken while the file is unchanged; after that second it
// takes the version read then, named without the mark, while the file is
// unchanged. nginx's DAV module ignores both conditions. lighttpd keeps
// them, but sends no ETag with a file it serves as application/octet-stream
// (a .json without a MIME table of its own), so the sync has no version to
// name there: on these two only the record of deletions keeps a lost write
// from deleting anything.
TEST_F(DavServers, ConditionalWritesAsEachServerKeepsThem) {
  using W = WriteOutcome;
  struct Expected {
    Dav server;
    bool etag_with_file;
    W within_a_second, stale, made_up, created_over;
  };
  const Expected expected[] = {
      {Dav::kApache, true, W::kWritten, W::kRefused, W::kRefused, W::kRefused},
      {Dav::kNginx, true, W::kWritten, W::kWritten, W::kWritten, W::kWritten},
      {Dav::kLighttpd, false, W::kWritten, W::kWritten, W::kRefused, W::kRefused},
  };
  for (const DavTarget& t : kDavTargets) {
    if (t.https) continue;
    SCOPED_TRACE(t.name);
    const Expected& e = *std::find_if(std::begin(expected), std::end(expected),
                                      [&t](const Expected& x) { return x.server == t.server; });
    Result<WebdavClient> client = WebdavClient::create(
        config(t, std::string("conditional-") + t.name), ApacheDav::kPassword, options(t));
    ASSERT_TRUE(client.ok()) << client.error();
    client->make_remote_folder();
    auto write = [&](const std::string& text, const FileVersion& over) {
      Result<WriteOutcome> done = client->put_text_over({"f.json"}, text, &over);
      EXPECT_TRUE(done.ok()) << done.error();
      return done.ok() ? *done : W::kRefused;
    };
    auto version = [&] {
      Result<RemoteFile> read = client->read_file({"f.json"});
      EXPECT_TRUE(read.ok()) << read.error();
      return read.ok() ? read->version : FileVersion{};
    };
    EXPECT_EQ(write("1", FileVersion{}), W::kWritten);  // created
    const FileVersion first = version();
    EXPECT_EQ(first.etag.has_value(), e.etag_with_file);
    EXPECT_EQ(first.etag.value_or("").starts_with("W/"), t.server == Dav::kApache);
    EXPECT_EQ(write("2", first), e.within_a_second);
    if (t.server == Dav::kApache) {
      // Read while marked, written once the mark is gone.
      const FileVersion second = version();
      std::string unmarked = second.etag.value_or("");
      if (unmarked.starts_with("W/")) unmarked.erase(0, 2);
      testing::eventually([&] { return version().etag == unmarked; }, std::chrono::seconds(20));
      EXPECT_EQ(write("2", second), W::kWritten);
    }
    EXPECT_EQ(write("3", first), e.stale);
    EXPECT_EQ(write("4", FileVersion{true, "\"made-up\""}), e.made_up);
    EXPECT_EQ(write("5", FileVersion{}), e.created_over);
  }
}

TEST_F(DavServers, WithoutItsCaTheServersCertificateIsRefused) {
  for (const DavTarget& t : kDavTargets) {
    if (!t.https) continue;
    SCOPED_TRACE(t.name);
    ClientOptions o = options(t);
    o.ca_file.reset();
    const std::string error =
        webdav_test_connection(config(t, "refused"), ApacheDav::kPassword, secrets_, o).message();
    EXPECT_TRUE(error.starts_with("Cannot connect to the WebDAV server: ")) << error;
  }
}

// lighttpd's Digest "algorithm" setting: with MD5 (its default) the client
// signs in and writes; with "SHA-256|MD5" lighttpd's first challenge names
// SHA-256, and the client, which answers MD5 alone and only the first Digest
// challenge, refuses it; so too with SHA-256 alone. Over https lighttpd
// speaks HTTP/2, where it sends the two challenges of "SHA-256|MD5" as one
// header value with a line break inside, which HTTP/2 refuses
// (PROTOCOL_ERROR, as curl's own command meets it): no client signs in there.
TEST_F(DavServers, LighttpdSignsInWithMd5AndRefusesSha256First) {
  const std::string sha256 = "Unsupported digest algorithm: SHA-256";
  struct Setting {
    const char* algorithm;
    std::string over_http;   // the error, or "" when it signs in
    std::string over_https;  // the same, or a part of the error
  };
  const Setting settings[] = {
      {"MD5", "", ""},
      {"SHA-256|MD5", sha256, "PROTOCOL_ERROR"},
      {"SHA-256", sha256, sha256},
  };
  for (const Setting& setting : settings) {
    Result<std::unique_ptr<LighttpdDav>> started = LighttpdDav::start(setting.algorithm);
    ASSERT_TRUE(started.ok()) << started.error();
    const LighttpdDav& lighttpd = **started;
    for (const bool https : {false, true}) {
      SCOPED_TRACE(std::string(setting.algorithm) + (https ? " over https" : " over http"));
      const std::string& error = https ? setting.over_https : setting.over_http;
      WebdavConfig c;
      c.enabled = true;
      c.url = (https ? lighttpd.https_url() : lighttpd.http_url()) + "/dav/";
      c.username = ApacheDav::kUser;
      c.remote_path = https ? "algorithm-h2" : "algorithm";
      ClientOptions o = default_client_options();
      o.total_timeout = std::chrono::seconds(20);
      o.connect_timeout = std::chrono::seconds(5);
      o.ca_file = lighttpd.ca_file();
      Status connected = webdav_test_connection(c, ApacheDav::kPassword, secrets_, o);
      // A write as a sync makes it: the folders first, then the file.
      Result<WebdavClient> client = WebdavClient::create(c, ApacheDav::kPassword, o);
      ASSERT_TRUE(client.ok()) << client.error();
      client->ensure_remote_dirs();
      Status written = client->put_text({"todos.json"}, "[]");
      if (error.empty()) {
        EXPECT_TRUE(connected.ok()) << connected.message();
        EXPECT_TRUE(written.ok()) << written.message();
        EXPECT_EQ(testing::read_file(lighttpd.folder() / c.remote_path / "todos.json"), "[]");
        continue;
      }
      EXPECT_NE(connected.message().find(error), std::string::npos) << connected.message();
      // An upload that lighttpd refuses over HTTP/2 has its stream broken
      // ("Empty reply from server"): there only its failure is certain.
      EXPECT_FALSE(written.ok());
      if (!https) {
        EXPECT_EQ(written.message(), error);
      }
      EXPECT_FALSE(std::filesystem::exists(lighttpd.folder() / c.remote_path));
    }
  }
}

// Over http, a Basic server asks once and then gets its credentials with
// every request; a Digest server challenges once and then takes the answer
// to that challenge, its nonce count going up, with every request.
TEST_F(DavServers, AThousandNotesOverHttpTakeOneChallengeInAll) {
  std::vector<vault::VaultNote> notes;
  for (int i = 0; i < 1000; ++i) {
    // Titles without spaces: Apache logs the decoded path.
    notes.push_back(
        {"id-" + std::to_string(i), "Note-" + std::to_string(i), "text " + std::to_string(i)});
  }
  for (const DavTarget& t : kDavTargets) {
    if (t.https) continue;
    SCOPED_TRACE(t.name);
    const std::string folder = std::string("thousand-") + t.name;
    ServerUser a(config(t, folder), ca(t), clock_);
    EXPECT_EQ(a.push(notes), R"({"written":1000,"failed":0,"removed":0,"errors":[]})");
    // 1,000 notes, the index read and written, the two folders (the first
    // refused once): 1,005, where a Digest server used to refuse every one.
    const auto lines = logged_requests(t, folder, 1005);
    size_t folders = 0, refused = 0;
    for (const auto& fields : lines) {
      folders += fields[1] == "MKCOL" ? 1 : 0;
      refused += fields[3] == "401" ? 1 : 0;
    }
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(folders, 3u);
    EXPECT_EQ(lines.size(), 1005u);
    std::cout << t.name << ": " << lines.size() << " requests for 1000 notes, " << folders
              << " of them MKCOL, " << refused << " refused\n";
  }
}

// lighttpd over HTTP/2 breaks the stream of an upload it answers with 401:
// a sync and a note push there meet the one challenge on a folder request
// and send every upload with the answer to it, all over HTTP/2.
TEST_F(DavServers, UploadsToLighttpdOverHttp2MeetNoRefusal) {
  const DavTarget& t = kDavTargets[7];
  ASSERT_TRUE(t.server == Dav::kLighttpd && t.https);
  const std::string folder = "h2-uploads";
  ServerUser a(config(t, folder), ca(t), clock_);
  a.save(flow_todo("h2"));
  EXPECT_EQ(a.sync(Json{{"theme", "dark"}}), "1/0/0/0");
  std::vector<vault::VaultNote> notes;
  for (int i = 0; i < 20; ++i) {
    notes.push_back(
        {"id-" + std::to_string(i), "Note " + std::to_string(i), std::string(20000 + i, 'x')});
  }
  EXPECT_EQ(a.push(notes), R"({"written":20,"failed":0,"removed":0,"errors":[]})");
  EXPECT_EQ(testing::read_file(served(t) / folder / "notes" / "Note 7.md"),
            std::string(20007, 'x'));
  // The sync: two folders (the first refused once), the manifest, the
  // record of deletions, to-dos and settings read, all but the record of
  // deletions written; the push: two folders (each client meets the
  // challenge once), the index read, 20 notes, the index.
  const size_t sync_requests = 3 + 4 + 3, push_requests = 3 + 1 + 20 + 1;
  const auto lines = logged_requests(t, folder, sync_requests + push_requests);
  ASSERT_EQ(lines.size(), sync_requests + push_requests);
  size_t puts = 0, refused = 0;
  for (const auto& fields : lines) {
    EXPECT_EQ(fields[4], "HTTP/2.0") << fields[1] << " " << fields[2];
    puts += fields[1] == "PUT" ? 1 : 0;
    if (fields[3] != "401") continue;
    ++refused;
    EXPECT_TRUE(fields[1] == "MKCOL" && fields[2].ends_with(folder + "/"))
        << fields[1] << " " << fields[2];
  }
  EXPECT_EQ(refused, 2u);  // one for each of the two clients
  EXPECT_EQ(puts, 3u + 21u);
}

TEST_F(DavServers, AFirstUploadIsNotSentTwice) {
  // nginx logs the bytes each request brought: the refused PUT brought no
  // body.
  const DavTarget& t = kDavTargets[4];
  ASSERT_TRUE(t.server == Dav::kNginx && !t.https);
  WebdavClient::create(config(t, "first-upload"), ApacheDav::kPassword, options(t))
      ->make_remote_folder();
  // A fresh client, whose first request is the upload.
  Result<WebdavClient> client =
      WebdavClient::create(config(t, "first-upload"), ApacheDav::kPassword, options(t));
  ASSERT_TRUE(client.ok()) << client.error();
  const std::string body(200000, 'x');
  ASSERT_TRUE(client->put_text({"big.json"}, body).ok());
  auto lines = logged_requests(t, "first-upload", 4);
  ASSERT_EQ(lines.size(), 4u);  // MKCOL refused and sent again, then the PUT twice
  lines.erase(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(lines[0][3], "401");
  EXPECT_LT(std::stoul(lines[0].back()), 10000u);
  EXPECT_EQ(lines[1][3], "201");
  EXPECT_GT(std::stoul(lines[1].back()), body.size());
}

// A note's title as the program's notes have it: the first line of the text.
vault::VaultNote titled_note(const std::string& id, const std::string& title) {
  return {"inspiration:" + id, title, "# " + title + "\n\nnote " + id + "\n"};
}

// Titles the servers and the title cleaning treat in their own ways (a
// percent sign, encoded characters, full stops and spaces at the end,
// slashes, long CJK), each renamed to another such title; and three notes of
// one title, renamed to another shared title.
TEST_F(DavServers, EveryNoteKeepsOneFileThroughRenamesAndRemovals) {
  std::string cjk_a, cjk_b;
  for (int i = 0; i < 100; ++i) {
    cjk_a += "会";
    cjk_b += "议";
  }
  const std::pair<std::string, std::string> kTitles[] = {
      {"100% done", "Fully done"},
      {"abc. .", "abc"},
      {"%2e%2e", "%2F%2e%2e"},
      {"50%25 off", "50% off"},
      {"x . . .", "x . ."},
      {"  spaced    out  \t", "spaced . out  . ."},
      {"a/b\\c: d?", "d/c\\b: a?"},
      {"[draft] ^v2 #1 & co; a=b+c 'q' ~", "{final} `v3` #2 @ co, a|b (c) ! $ *"},
      {"Ünïcödé café", "Ünïcödé café ☕"},
      {"会议纪要。", cjk_a},
      {cjk_b, "a\u3000b"},
      {"", ". ."},
      {"Same", "Dup"},
      {"Same", "Dup"},
      {"Same", "Dup"},
  };
  const size_t n = std::size(kTitles);
  for (const DavTarget& t : kDavTargets) {
    SCOPED_TRACE(t.name);
    const std::string folder = std::string("titles-") + t.name;
    ServerUser a(config(t, folder), ca(t), clock_);
    const std::filesystem::path notes = served(t) / folder / "notes";
    std::vector<vault::VaultNote> before, after;
    for (size_t i = 0; i < n; ++i) {
      before.push_back(titled_note(std::to_string(i) + "f0e1d2", kTitles[i].first));
      after.push_back(titled_note(std::to_string(i) + "f0e1d2", kTitles[i].second));
    }
    const auto summary = [](size_t written, size_t removed) {
      return R"({"written":)" + std::to_string(written) + R"(,"failed":0,"removed":)" +
             std::to_string(removed) + R"(,"errors":[]})";
    };

    EXPECT_EQ(a.push(before), summary(n, 0));
    expect_one_file_per_note(notes, before);
    EXPECT_TRUE(std::filesystem::exists(notes / "100% done.md"));
    EXPECT_TRUE(std::filesystem::exists(notes / "abc..md"));
    EXPECT_EQ(a.push(before), summary(0, 0));

    EXPECT_EQ(a.push(after), summary(n, n));
    expect_one_file_per_note(notes, after);
    EXPECT_EQ(a.push(after), summary(0, 0));

    std::vector<vault::VaultNote> half;
    for (size_t i = 0; i < n; i += 2) half.push_back(after[i]);
    EXPECT_EQ(a.push(half), summary(0, n - half.size()));
    expect_one_file_per_note(notes, half);

    EXPECT_EQ(a.push({}), summary(0, half.size()));
    expect_one_file_per_note(notes, {});
  }
}


// Apache refuses to delete a file another client has locked (423): the push
// says so, keeps the file in its index, and a push after the lock is gone
// deletes it. (nginx and lighttpd here keep no locks.)
TEST_F(DavServers, AFileTheServerWouldNotDeleteIsDeletedByALaterPush) {
  for (const DavTarget& t : kDavTargets) {
    if (t.server != Dav::kApache) continue;
    SCOPED_TRACE(t.name);
    const std::string folder = std::string("locked-") + t.name;
    ServerUser a(config(t, folder), ca(t), clock_);
    const std::filesystem::path notes = served(t) / folder / "notes";
    const vault::VaultNote renamed = titled_note("1111", "100% done");
    const vault::VaultNote removed = titled_note("2222", "abc. .");
    ASSERT_EQ(a.push({renamed, removed}), R"({"written":2,"failed":0,"removed":0,"errors":[]})");
    Result<WebdavClient> other =
        WebdavClient::create(config(t, folder), ApacheDav::kPassword, options(t));
    ASSERT_TRUE(other.ok()) << other.error();
    const vault::VaultNote done = titled_note("1111", "Fully done");
    {
      DavLock lock_a(*other, other->url_for({"notes", "100% done.md"}).value());
      DavLock lock_b(*other, other->url_for({"notes", "abc..md"}).value());
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(a.push({done}),
                  std::string(R"({"written":)") + (round == 0 ? "1" : "0") +
                      R"(,"failed":0,"removed":0,"errors":["100% done.md: Delete failed with )"
                      R"(status 423","abc..md: Delete failed with status 423"]})");
        const Json index = Json::parse(testing::read_file(notes / "index.json"));
        EXPECT_EQ(index["inspiration:1111"]["fileName"], "Fully done.md");
        EXPECT_EQ(index["inspiration:1111:100% done.md"]["fileName"], "100% done.md");
        EXPECT_EQ(index["inspiration:2222"]["fileName"], "abc..md");
        EXPECT_EQ(note_files(notes).size(), 3u);
      }
    }
    EXPECT_EQ(a.push({done}), R"({"written":0,"failed":0,"removed":2,"errors":[]})");
    expect_one_file_per_note(notes, {done});
  }
}

}  // namespace
}  // namespace kavro::webdav
