// shell/attachment_test.cpp
// attachment_save and attachment_text against a loopback HTTP server, and
// the two commands through the dispatcher.
#include "shell/attachment.h"

#include <gtest/gtest.h>

#include <future>

#include "shell/blocking_body.h"
#include "shell/commands_attachment.h"
#include "shell/dispatcher_test_fixture.h"
#include "testing/http_server.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavro::testing::CannedResponse;
using kavro::testing::HttpServer;
using kavro::testing::read_file;
using kavro::testing::write_file;

class AttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = HttpServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(started).value();
    limits_.proxy = "";
    limits_.idle_timeout = 300ms;
    limits_.max_text_bytes = 64;
  }

  std::string path(const std::string& relative) const { return (temp_ / relative).string(); }

  Result<OrderedJson> save(const std::string& route, const std::string& target) {
    return attachment_save(server_->url(route), target, limits_);
  }

  kavro::testing::TempDir temp_;
  std::unique_ptr<HttpServer> server_;
  AttachmentLimits limits_;
};

TEST_F(AttachmentTest, SavesTheBodyAndAnswersThePathAsGiven) {
  server_->route("/doc.pdf", CannedResponse{.body = "%PDF-1.7 body"});
  const std::string target = path("a/./b/../doc.pdf");
  Result<OrderedJson> answer = save("/doc.pdf", target);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->dump(), OrderedJson({{"path", target}}).dump());
  EXPECT_EQ(read_file(temp_ / "a" / "doc.pdf"), "%PDF-1.7 body");
}

TEST_F(AttachmentTest, TargetsWithoutAFileNameAreRefusedBeforeAnyRequest) {
  server_->route("/x", CannedResponse{.body = "x"});
  for (const std::string& target :
       {std::string(""), std::string("/"), std::string("."), path("sub/.."), std::string(".."),
        path(std::string("nul\0x", 5))}) {
    Result<OrderedJson> answer = save("/x", target);
    ASSERT_FALSE(answer.ok()) << target;
    EXPECT_EQ(answer.error(), "invalid target path") << target;
  }
  EXPECT_EQ(server_->requests().size(), 0u);
}

TEST_F(AttachmentTest, ErrorStatusesAndFailedTransfersLeaveTheTargetAlone) {
  const std::string existing = path("keep.txt");
  write_file(existing, "old content");
  server_->route("/boom", CannedResponse{.status = 500, .body = "oops"});
  server_->redirect("/loop", "/loop");
  server_->route("/cut", CannedResponse{.body = "abc", .declared_length = 40});
  server_->route("/stall", CannedResponse{.body = "abcdef", .stall_after_bytes = 2});
  const struct {
    std::string route;
    std::string error;
  } cases[] = {
      {"/missing", "fetch attachment: HTTP status 404 Not Found for " + server_->url("/missing")},
      {"/boom",
       "fetch attachment: HTTP status 500 Internal Server Error for " + server_->url("/boom")},
      {"/loop", "fetch attachment: Maximum (10) redirects followed"},
      {"/cut", "read attachment: transfer closed with 37 bytes remaining to read"},
      {"/stall", "read attachment: no data received for 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    Result<OrderedJson> kept = save(c.route, existing);
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error(), c.error);
    EXPECT_EQ(read_file(existing), "old content");
    Result<OrderedJson> fresh = save(c.route, path("fresh/new.txt"));
    ASSERT_FALSE(fresh.ok());
    EXPECT_EQ(fresh.error(), c.error);
    EXPECT_FALSE(fs::exists(temp_ / "fresh" / "new.txt"));
  }
  // Only the files the test wrote: no temporaries are left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(temp_.path())) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
}

// A saved file goes to disk whatever its size; only the text, held in
// memory, has a cap.
TEST_F(AttachmentTest, ASavedFileHasNoSizeCap) {
  server_->route("/big", CannedResponse{.body = std::string(65, 'b')});
  ASSERT_TRUE(save("/big", path("big.bin")).ok());
  EXPECT_EQ(read_file(temp_ / "big.bin"), std::string(65, 'b'));
  EXPECT_EQ(attachment_text(server_->url("/big"), limits_).error(),
            "read attachment: the response body is larger than the limit of 64 bytes");

  // A length of 3 GiB is not refused up front with the program's own
  // limits: the body is taken until the server ends it short.
  const uint64_t declared = uint64_t{3} << 30;
  server_->route("/vast",
                 CannedResponse{.body = std::string(1000, 'v'), .declared_length = declared});
  AttachmentLimits defaults;
  defaults.proxy = "";
  Result<OrderedJson> vast = attachment_save(server_->url("/vast"), path("vast.bin"), defaults);
  ASSERT_FALSE(vast.ok());
  EXPECT_EQ(vast.error(), "read attachment: transfer closed with " +
                              std::to_string(declared - 1000) + " bytes remaining to read");
  EXPECT_FALSE(fs::exists(temp_ / "vast.bin"));
}

TEST_F(AttachmentTest, FollowsRedirectsAndCreatesMissingFolders) {
  server_->redirect("/first", "/second");
  server_->redirect("/second", "/final.png", 301);
  server_->route("/final.png", CannedResponse{.body = "PNG"});
  ASSERT_TRUE(save("/first", path("x/y/z/final.png")).ok());
  EXPECT_EQ(read_file(temp_ / "x" / "y" / "z" / "final.png"), "PNG");
}

TEST_F(AttachmentTest, ReplacesAnExistingFileCompletelyAndSavesEmptyBodies) {
  const std::string target = path("note.md");
  write_file(target, "a much longer old content");
  server_->route("/short", CannedResponse{.body = "new"});
  server_->route("/empty", CannedResponse{.body = ""});
  ASSERT_TRUE(save("/short", target).ok());
  EXPECT_EQ(read_file(target), "new");
  Result<OrderedJson> empty = save("/empty", path("empty.bin"));
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(fs::exists(temp_ / "empty.bin"));
  EXPECT_EQ(fs::file_size(temp_ / "empty.bin"), 0u);
}

TEST_F(AttachmentTest, TargetsThatCannotBeWritten) {
  server_->route("/f", CannedResponse{.body = "f"});
  write_file(temp_ / "plain", "a file");
  Result<OrderedJson> under_file = save("/f", path("plain/inner/f.txt"));
  EXPECT_EQ(under_file.error(), "create target dir: Not a directory (os error 20)");
  fs::create_directories(temp_ / "folder");
  Result<OrderedJson> onto_folder = save("/f", path("folder"));
  EXPECT_EQ(onto_folder.error(), "write attachment: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(temp_ / "folder"));
}

TEST_F(AttachmentTest, TextIsDecodedLossilyAndErrorsArePrefixed) {
  server_->route("/t.md",
                 CannedResponse{.headers = {{"Content-Type", "text/plain; charset=latin1"}},
                                .body = "caf\xe9 \xe2\x82\xac \xff!"});
  Result<std::string> text = attachment_text(server_->url("/t.md"), limits_);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "caf\xef\xbf\xbd \xe2\x82\xac \xef\xbf\xbd!");

  server_->route("/err", CannedResponse{.status = 500});
  EXPECT_EQ(attachment_text(server_->url("/err"), limits_).error(),
            "fetch attachment: HTTP status 500 Internal Server Error for " + server_->url("/err"));
  server_->route("/long", CannedResponse{.body = std::string(100, 'x'), .close_delimited = true});
  EXPECT_EQ(attachment_text(server_->url("/long"), limits_).error(),
            "read attachment: the response body is larger than the limit of 64 bytes");
  EXPECT_TRUE(attachment_text("gopher://127.0.0.1/x", limits_)
                  .error()
                  .starts_with("fetch attachment: Protocol \"gopher\" not supported"));
}

// Through the dispatcher: arguments decoded first, the work on the blocking
// pool, one answer.
class AttachmentCommandsTest : public DispatcherTest {
 protected:
  void SetUp() override {
    auto started = HttpServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(started).value();
    AttachmentLimits limits;
    limits.proxy = "";
    ASSERT_TRUE(install_attachment_bodies(table_, limits).ok());
  }

  // Sends the call, runs its task and waits for the answer from the pool.
  Result<Json> call_and_wait(const std::string& name, const Json& args) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    framework::Invocation invocation;
    invocation.command = name;
    invocation.payload = args;
    invocation.window = "main";
    invocation.reply = [promise](Result<OrderedJson> r) { promise->set_value(Result<Json>(r)); };
    EXPECT_TRUE(handler_(std::move(invocation)));
    app_.async_queue().run_all();
    auto answer = promise->get_future();
    if (answer.wait_for(60s) != std::future_status::ready) return Error("no answer");
    return answer.get();
  }

  std::unique_ptr<HttpServer> server_;
};

TEST_F(AttachmentCommandsTest, SaveAndTextAnswerThroughTheDispatcher) {
  server_->route("/a", CannedResponse{.body = "attached"});
  const std::string target = (temp_ / "dl" / "a.txt").string();
  Result<Json> saved =
      call_and_wait("attachment_save", {{"url", server_->url("/a")}, {"path", target}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, Json({{"path", target}}));
  EXPECT_EQ(read_file(target), "attached");

  Result<Json> text = call_and_wait("attachment_text", {{"url", server_->url("/a")}});
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, Json("attached"));

  // Argument errors are the dispatcher's own and come before any request.
  Result<Json> missing = call("attachment_save", Json{{"url", server_->url("/a")}});
  EXPECT_EQ(missing.error(),
            "invalid args `path` for command `attachment_save`: command attachment_save missing "
            "required key path");
  EXPECT_EQ(server_->hits("/a"), 2u);
}

// A body on the blocking pool that throws answers the call with an internal
// error; the program, its pool and the attachment bodies carry on.
TEST_F(AttachmentCommandsTest, AThrowingBodyAnswersAndTheProgramCarriesOn) {
  ASSERT_TRUE(table_
                  .set_deferred_body("attachment_text",
                                     on_blocking_pool([](CommandCall&) -> Result<OrderedJson> {
                                       throw std::runtime_error("the disk vanished");
                                     }))
                  .ok());
  Result<Json> thrown = call_and_wait("attachment_text", {{"url", server_->url("/a")}});
  EXPECT_EQ(thrown.error(), "attachment_text: internal error: the disk vanished");

  server_->route("/a", CannedResponse{.body = "still here"});
  const std::string target = (temp_ / "dl" / "b.txt").string();
  Result<Json> saved =
      call_and_wait("attachment_save", {{"url", server_->url("/a")}, {"path", target}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(read_file(target), "still here");
}

}  // namespace
}  // namespace kavro::shell
