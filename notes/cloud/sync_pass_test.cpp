// notes/cloud/sync_pass_test.cpp
// Passes against the stateful fake note service on loopback.
#include "notes/cloud/sync_pass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "base/hashing.h"
#include "notes/cloud/sync_pass_test_support.h"
#include "testing/log_capture.h"

namespace kavro::notes::cloud {
namespace {

namespace fs = std::filesystem;
using test::kAudio;
using test::kImage;
using test::SyncPassTest;
using testing::CannedResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The full path of one pass: each attachment of note a is prepared, uploaded and finalized before
// the note's own create is sent, and the feed is then read one page at a time, each page's change
// followed by a fetch of that note's full record. Note b exists only on the service, so it reaches
// this installation through the feed alone.
TEST_F(SyncPassTest, TheFullRoad) {
  // Passing the length keeps any zero bytes inside the array, where a C-string constructor would
  // stop at the first one; the minus one drops the literal's terminator.
  const std::string audio(kAudio, sizeof kAudio - 1);
  const std::string image(kImage, sizeof kImage - 1);
  media("a", "audio.wav", audio);
  media("a", "img-1.png", image);
  save(Json{{"id", "inspiration:a"},
            {"text", "hello"},
            {"tags", {"t"}},
            {"createdAt", "2026-01-01T00:00:00.000Z"},
            {"transcriptStatus", "none"},
            {"audio", {{"file", "audio.wav"}, {"durationMs", 1500}}},
            {"images", {{{"file", "img-1.png"}, {"width", 4}}}}});
  // Read before the pass because a successful pass empties the queue, and the create request's
  // Operation-Id and body are compared with this entry afterwards.
  const Json queued = ops().at(0);
  service_->put_note(Json{{"id", "inspiration:b"}, {"text", "from elsewhere"}});
  // With one change per page the feed takes two GETs, which shows the first page's cursor being
  // percent-encoded into the query of the second request.
  service_->set_page_size(1);

  // The summary's cursor is that of the last page read, not of the first.
  EXPECT_EQ(pass(), summary(3, 0, 0, 0, nullptr, nullptr, "log/2: end"));
  EXPECT_THAT(
      log(),
      ElementsAre("POST /v1/inspirations/inspiration:a/media/prepare", "PUT /v1/uploads/m1",
                  "POST /v1/inspirations/inspiration:a/media/m1/finalize",
                  "POST /v1/inspirations/inspiration:a/media/prepare", "PUT /v1/uploads/m2",
                  "POST /v1/inspirations/inspiration:a/media/m2/finalize", "POST /v1/inspirations",
                  "GET /v1/sync", "GET /v1/inspirations/inspiration:b",
                  "GET /v1/sync?cursor=log%2F1%3A%20end", "GET /v1/inspirations/inspiration:a"));
  // Requests are indexed in the order of the log above: prepare, upload and finalize of m1 at 0 to
  // 2, the same three for m2 at 3 to 5, and the note's create at 6.
  const auto requests = service_->requests();
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  // The prepare body describes the file by kind, content type, size and SHA-256 hex digest, all
  // derived from the bytes on disk.
  EXPECT_EQ(Json::parse(requests[0].body), (Json{{"kind", "audio"},
                                                 {"content_type", "audio/wav"},
                                                 {"size_bytes", audio.size()},
                                                 {"sha256", sha256_hex(audio)}}));
  // The prepare's Operation-Id is "media-", 32 lowercase hex digits, a dash and the file name; the
  // dot of the name is escaped in the pattern.
  EXPECT_TRUE(std::regex_match(*requests[0].header("Operation-Id"),
                               std::regex("^media-[0-9a-f]{32}-audio\\.wav$")));
  EXPECT_EQ(requests[1].body, audio);
  // The upload is authorized by the ticket that the prepare answer handed out for media m1.
  EXPECT_EQ(requests[1].header("X-Upload-Ticket"), "ticket-m1");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(requests[2].body, "{}");
  // Only the prepare and the note create carry an Operation-Id; the finalize is sent with an empty
  // JSON object and none.
  EXPECT_FALSE(requests[2].header("Operation-Id"));
  EXPECT_EQ(Json::parse(requests[3].body)["content_type"], "image/png");
  EXPECT_EQ(requests[4].body, image);
  // The create reuses the queued entry's operation id, so the same id goes out again if the
  // request has to be resent.
  EXPECT_EQ(requests[6].header("Operation-Id"), queued["operationId"].get<std::string>());
  EXPECT_THAT(queued["operationId"].get<std::string>(), ::testing::StartsWith("op-"));
  EXPECT_EQ(Json::parse(requests[6].body), queued["payload"]);
  ASSERT_EQ(service_->finalized_media().size(), 2u);
  EXPECT_EQ(service_->finalized_media()[0]["bytes"], audio);

  // The account files.
  EXPECT_TRUE(ops().empty());
  // The account cache is rewritten from the feed: the note is synced at the service's version 1.
  const AccountCache cache = load_cache(account_);
  EXPECT_EQ(cache.cursor, "log/2: end");
  ASSERT_EQ(cache.records.size(), 2u);
  EXPECT_EQ(cache.records[0]["syncState"], "synced");
  EXPECT_EQ(cache.records[0]["version"], 1);
  EXPECT_EQ(cache.records[0]["audio"]["file"], "audio.wav");  // carried over the feed copy
  // One manifest entry per uploaded file, keyed by note and file name, holding the media id the
  // service assigned and the digest of the bytes sent.
  const std::vector<Json> manifest = load_media_manifest(account_);
  ASSERT_EQ(manifest.size(), 2u);
  EXPECT_EQ(manifest[0], (Json{{"inspirationId", "inspiration:a"},
                               {"file", "audio.wav"},
                               {"mediaId", "m1"},
                               {"sha256", sha256_hex(audio)},
                               {"state", "active"}}));
  EXPECT_EQ(status()["lastError"], nullptr);
  EXPECT_EQ(status()["paused"], false);
  // The fake clock moves only when the fixture saves, so the pass stamps exactly the time of the
  // last save.
  EXPECT_EQ(status()["lastSyncAt"], store::now(clock_));

  // local-inspirations.
  const Json a = local("inspiration:a").value();
  EXPECT_EQ(a["syncState"], "synced");
  EXPECT_EQ(a["version"], 1);
  EXPECT_EQ(a["text"], "hello");
  EXPECT_EQ(a["images"][0]["width"], 4);
  const Json b = local("inspiration:b").value();
  EXPECT_EQ(b["text"], "from elsewhere");
  EXPECT_EQ(b["syncState"], "synced");

  // A second pass sends nothing again.
  EXPECT_EQ(pass(), summary(0, 0, 0, 0, nullptr, nullptr, "log/2: end"));
  EXPECT_THAT(log(), ElementsAre("GET /v1/sync?cursor=log%2F2%3A%20end"));
}

// An unbound account is skipped outright: no request is made and no status file is written.
TEST_F(SyncPassTest, UnboundAndEmpty) {
  ASSERT_TRUE(inspiration_cloud_unbind(app_).ok());
  EXPECT_EQ(pass(), (Json{{"skipped", "unbound"}}));
  EXPECT_TRUE(log().empty());
  EXPECT_FALSE(fs::exists(account_ / "status.json"));
  ASSERT_TRUE(inspiration_cloud_bind(app_, clock_, "u", service_->base_url()).ok());
  // Once rebound, an empty feed still yields a cursor, and no note store index is created when
  // nothing arrives.
  EXPECT_EQ(pass(), summary(0, 0, 0, 0, nullptr, nullptr, "log/0: end"));
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "local-inspirations" / "index.json"));
}

// A feed delete removes more than the stored note: it also removes the note's content folder, its
// journal file and its cached record, and it leaves a tombstone behind.
TEST_F(SyncPassTest, AFeedDeleteRemovesTheNoteItsMediaAndItsMirror) {
  media("d", "audio.wav", "wav");
  save(Json{{"id", "inspiration:d"}, {"text", "doomed"}, {"audio", {{"file", "audio.wav"}}}});
  pass();
  // The save's mirror step writes one journal .md file for the note.
  ASSERT_EQ(journal_files(), 1u);
  ASSERT_TRUE(fs::exists(content_ / "d" / "audio.wav"));
  service_->delete_note("inspiration:d");
  // Called only to move past the requests made so far; its result is not needed.
  log();

  EXPECT_EQ(pass()["deletedChanges"], 1);
  EXPECT_FALSE(local("inspiration:d"));
  EXPECT_FALSE(fs::exists(content_ / "d"));
  EXPECT_EQ(journal_files(), 0u);
  const AccountCache cache = load_cache(account_);
  EXPECT_TRUE(cache.records.empty());
  ASSERT_EQ(cache.tombstones.size(), 1u);
  EXPECT_EQ(cache.tombstones[0]["entityId"], "inspiration:d");
  // The service's delete raised the note from version 1 to 2, and the tombstone records that
  // version.
  EXPECT_EQ(cache.tombstones[0]["version"], 2);
}

TEST_F(SyncPassTest, AFeedDeleteDropsTheNotesQueuedChange) {
  save(Json{{"id", "inspiration:q"}, {"text", "v1"}});
  pass();
  save(Json{{"id", "inspiration:q"}, {"text", "v2"}, {"version", 1}});
  // The queued PATCH of v2 is refused once with 503, while the feed already holds the note's
  // delete.
  service_->fail("PATCH", "^/v1/inspirations/inspiration:q$", 1, {.status = 503});
  service_->delete_note("inspiration:q");
  const Json s = pass();
  // The refused edit is not kept: the delete pulled from the feed drops the queued change along
  // with the note.
  EXPECT_EQ(s["pendingOps"], 0);
  // The service answered: its own words, not a network failure.
  EXPECT_EQ(s["error"], "server: HTTP 503: ?");
  EXPECT_FALSE(local("inspiration:q"));
}

// A 401 halts the push immediately, and the pass is left paused.
TEST_F(SyncPassTest, UnauthorizedOnTheSecondOfThree) {
  for (const char* id : {"inspiration:e1", "inspiration:e2", "inspiration:e3"}) {
    save(Json{{"id", id}, {"text", id}});
  }
  // The fault lands on the second matching POST, so e1 is created and e2 is refused.
  service_->fail("POST", "^/v1/inspirations$", 2, {.status = 401});
  // One create was applied, two stay pending, the pass is paused for "auth", and the cursor stays
  // empty because no feed request follows the refusal.
  EXPECT_EQ(pass(), summary(1, 0, 0, 2, "auth", nullptr, ""));
  EXPECT_THAT(log(), ElementsAre("POST /v1/inspirations", "POST /v1/inspirations"));
  const std::vector<Json> left = ops();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["entityId"], "inspiration:e2");
  // An auth refusal does not count as an attempt against either remaining operation.
  EXPECT_EQ(left[0]["attempts"], 0);
  EXPECT_EQ(left[1]["attempts"], 0);
  EXPECT_EQ(status()["paused"], true);
  // The paused state shows both in status.json and in the status view the app reads.
  EXPECT_EQ(status_view(app_).value()["paused"], true);
  EXPECT_EQ(local("inspiration:e1").value()["syncState"], "synced");
}

// A 409 whose body carries the service's current record settles the edit as a conflict: it leaves
// the queue, and the next queued operation is still sent.
TEST_F(SyncPassTest, AConflictLeavesTheQueueAndThePushGoesOn) {
  save(Json{{"id", "inspiration:n1"}, {"text", "mine"}, {"version", 3}});
  save(Json{{"id", "inspiration:n2"}, {"text", "new"}});
  const Json theirs{{"id", "inspiration:n1"}, {"text", "theirs"}, {"version", 9}};
  service_->fail(
      "PATCH", "^/v1/inspirations/inspiration:n1$", 1,
      {.status = 409, .body = Json{{"error", {{"details", {{"current_record", theirs}}}}}}.dump()});
  const Json before = local("inspiration:n1").value();
  const Json s = pass();
  EXPECT_EQ(s["conflicts"], 1);
  EXPECT_EQ(s["pendingOps"], 0);
  const auto requests = service_->requests();
  EXPECT_EQ(requests[0].method, "PATCH");
  // The PATCH is based on the version the note was saved with, and carries the local text.
  EXPECT_EQ(Json::parse(requests[0].body)["baseVersion"], 3);
  EXPECT_EQ(Json::parse(requests[0].body)["text"], "mine");
  EXPECT_EQ(requests[1].method, "POST");
  const AccountCache cache = load_cache(account_);
  // The conflict lives in the cached record, beside the service's version and copy, while the
  // stored note stays byte for byte as it was.
  EXPECT_EQ(cache.records[0]["syncState"], "conflict");
  EXPECT_EQ(cache.records[0]["serverVersion"], 9);
  EXPECT_EQ(cache.records[0]["serverRecord"], theirs);
  EXPECT_EQ(local("inspiration:n1").value(), before);
  EXPECT_EQ(status_view(app_).value()["conflicts"], 1);
}

// Another device changed the note while it was edited here: the service
// refuses the edit, and the same pass brings the other device's copy. The edit
// stays, marked, with the service's copy beside it; saving it again settles it.
TEST_F(SyncPassTest, AnEditTheServiceRefusedIsKeptUntilItIsSavedAgain) {
  save(Json{{"id", "inspiration:k"}, {"text", "first"}});
  pass();
  // The service's copy moves to version 2 while the local note still holds version 1 from the
  // first pass.
  service_->put_note(Json{{"id", "inspiration:k"}, {"text", "theirs"}});
  Json mine = local("inspiration:k").value();
  ASSERT_EQ(mine["version"], 1);
  mine["text"] = "mine";
  save(mine);

  EXPECT_EQ(pass()["conflicts"], 1);
  Json kept = local("inspiration:k").value();
  EXPECT_EQ(kept["text"], "mine");
  EXPECT_EQ(kept["syncState"], "conflict");
  // The kept edit takes the service's version 2, so saving it again produces an edit based on the
  // copy the service now holds.
  EXPECT_EQ(kept["version"], 2);
  // The service's copy is kept only in the account cache, never in the stored note.
  EXPECT_FALSE(kept.contains("serverRecord"));
  const AccountCache cache = load_cache(account_);
  ASSERT_EQ(cache.records.size(), 1u);
  EXPECT_EQ(cache.records[0]["serverRecord"]["text"], "theirs");
  EXPECT_EQ(cache.records[0]["serverVersion"], 2);
  EXPECT_EQ(status_view(app_).value()["conflicts"], 1);
  EXPECT_EQ(service_->note("inspiration:k").value()["text"], "theirs");

  // Saving again is what settles the conflict: the new edit replaces the service's text, and the
  // note returns to synced.
  save(kept);
  EXPECT_EQ(pass()["conflicts"], 0);
  EXPECT_EQ(service_->note("inspiration:k").value()["text"], "mine");
  EXPECT_EQ(local("inspiration:k").value()["syncState"], "synced");
  EXPECT_EQ(local("inspiration:k").value()["text"], "mine");
}

TEST_F(SyncPassTest, ADroppedConnectionKeepsTheQueueAndStillPulls) {
  save(Json{{"id", "inspiration:r1"}});
  save(Json{{"id", "inspiration:r2"}});
  // Only the first POST loses its connection; the pass then stops pushing but still reads the
  // feed.
  service_->fail("POST", "^/v1/inspirations$", 1, {.drop_connection = true});
  EXPECT_EQ(pass(), summary(0, 0, 0, 2, nullptr, "network unavailable; operations stay pending",
                            "log/0: end"));
  EXPECT_THAT(log(), ElementsAre("POST /v1/inspirations", "GET /v1/sync"));
  // Only the operation that was actually tried counts an attempt; the one behind it was never
  // sent.
  EXPECT_EQ(ops()[0]["attempts"], 1);
  EXPECT_EQ(ops()[1]["attempts"], 0);
  // The next pass sends the same operation id again.
  const Json s = pass();
  EXPECT_EQ(s["pendingOps"], 0);
  EXPECT_EQ(s["error"], nullptr);
}

// Feed entries are checked before they touch anything on disk: ids that are empty after the
// prefix, that are "." or "..", or that contain a slash are dropped, as is a delete of another
// entity type and a fetched record whose id differs from the change's.
TEST_F(SyncPassTest, FeedChangesWithUnsafeIdsAreDropped) {
  media("keep", "audio.wav", "wav");
  save(Json{{"id", "inspiration:keep"}, {"text", "mine"}, {"audio", {{"file", "audio.wav"}}}});
  pass();
  log();
  // Capture starts after the first pass, so only warnings raised by the second pass are counted.
  testing::LogCapture captured;
  for (const char* id : {"inspiration:", "inspiration:..", "inspiration:a/b", "inspiration:."}) {
    service_->add_change(Json{{"op", "delete"}, {"entityType", "inspiration"}, {"entityId", id}});
  }
  service_->add_change(
      Json{{"op", "upsert"}, {"entityType", "inspiration"}, {"entityId", "inspiration:keep"}});
  service_->add_change(
      Json{{"op", "delete"}, {"entityType", "folder"}, {"entityId", "inspiration:keep"}});
  // The service answers the note with another id.
  service_->fail("GET", "^/v1/inspirations/inspiration:keep$", 1,
                 {.status = 200, .body = R"({"id": "inspiration:other", "text": "x"})"});
  const Json s = pass();
  EXPECT_EQ(s["deletedChanges"], 0);
  EXPECT_EQ(s["appliedChanges"], 0);
  EXPECT_EQ(local("inspiration:keep").value()["text"], "mine");
  EXPECT_FALSE(local("inspiration:other"));
  EXPECT_TRUE(fs::exists(content_ / "keep" / "audio.wav"));
  EXPECT_TRUE(fs::exists(dir_.path() / "data" / "local-inspirations" / "index.json"));
  EXPECT_TRUE(load_cache(account_).tombstones.empty());
  // The cursor still advances past every dropped change: the create of keep was log/1, and the six
  // added changes take it to log/7.
  EXPECT_EQ(s["cursor"], "log/7: end");
  size_t warnings = 0;
  for (const std::string& line : captured.lines()) warnings += line.find("[WARN]") == 0;
  EXPECT_EQ(warnings, 5u);
}

TEST_F(SyncPassTest, QueuedOperationsWithUnsafeIdsAreDropped) {
  // Written straight into the queue, since a save would not produce this id; the "../x" part would
  // climb out of the notes folder.
  ASSERT_TRUE(save_ops(account_, {Json{{"operationId", "op-1"},
                                       {"kind", "delete"},
                                       {"entityId", "inspiration:../x"},
                                       {"baseVersion", 1}}})
                  .ok());
  save(Json{{"id", "inspiration:ok"}});
  const Json s = pass();
  // The bad entry is dropped and reported, yet the valid create behind it is still sent and then
  // fetched back from the feed.
  EXPECT_EQ(s["error"], "dropped a queued operation with an invalid note id");
  EXPECT_EQ(s["pendingOps"], 0);
  EXPECT_THAT(log(), ElementsAre("POST /v1/inspirations", "GET /v1/sync",
                                 "GET /v1/inspirations/inspiration:ok"));
}

TEST_F(SyncPassTest, AnUploadAddressOffTheServiceIsRefused) {
  media("m", "audio.wav", "wav");
  save(Json{{"id", "inspiration:m"}, {"audio", {{"file", "audio.wav"}}}});
  // A leading "@", a scheme-relative "//", an absolute URL to another host and a bare relative
  // path are each refused before any upload is attempted.
  for (const char* url : {"@127.0.0.2/x", "//127.0.0.2/x", "http://127.0.0.2/x", "x"}) {
    service_->set_upload_url(url);
    const Json s = pass();
    EXPECT_EQ(s["error"], "media upload failed: server: media upload URL leaves the service")
        << url;
    // The note's create stays queued behind the failed upload, while the feed is still read.
    EXPECT_EQ(s["pendingOps"], 1);
    EXPECT_THAT(log(), ElementsAre("POST /v1/inspirations/inspiration:m/media/prepare",
                                   ::testing::StartsWith("GET /v1/sync")))
        << url;
  }
  // No upload URL at all: the PUT goes to the API base itself.
  service_->set_upload_url("");
  const Json s = pass();
  EXPECT_THAT(s["error"].get<std::string>(), HasSubstr("media upload HTTP 404: not_found"));
  // The upload with no URL goes to "/", which the fake answers with 404 not_found.
  EXPECT_EQ(log()[1], "PUT /");
}

TEST_F(SyncPassTest, AttachmentNamesThatLeaveTheFolderAreSkipped) {
  // An empty folder puts the file directly in the content directory, one level above note s's own
  // folder.
  media("", "outside.png", "secret");
  save(Json{{"id", "inspiration:s"},
            {"images", {{{"file", "../outside.png"}}, {{"file", "none.png"}}}}});
  const Json s = pass();
  EXPECT_EQ(s["error"], nullptr);
  // With both attachments skipped, no prepare is sent and the note's create comes first.
  EXPECT_EQ(log()[0], "POST /v1/inspirations");
  EXPECT_TRUE(service_->finalized_media().empty());
}

TEST_F(SyncPassTest, AFailedFetchLeavesThePageForTheNextPass) {
  service_->put_note(Json{{"id", "inspiration:x"}, {"text", "later"}});
  service_->fail("GET", "^/v1/inspirations/inspiration:x$", 1,
                 {.status = 500, .body = R"({"error": {"code": "boom"}})"});
  // A failed fetch leaves the page uncommitted: the note is not stored and the cursor stays empty.
  EXPECT_EQ(pass(), summary(0, 0, 0, 0, nullptr, "server: HTTP 500: boom", ""));
  EXPECT_FALSE(local("inspiration:x"));
  EXPECT_EQ(status()["lastError"], "server: HTTP 500: boom");
  // The next pass reads the same page again from the start and commits it with cursor log/1.
  EXPECT_EQ(pass(), summary(1, 0, 0, 0, nullptr, nullptr, "log/1: end"));
  EXPECT_EQ(local("inspiration:x").value()["text"], "later");
}

TEST_F(SyncPassTest, AFeedThatNeverEndsStops) {
  // A feed that keeps returning the same cursor ends the pass after the second GET, once the
  // cursor stops advancing.
  service_->set_endless_feed("same");
  pass();
  EXPECT_THAT(log(), ElementsAre("GET /v1/sync", "GET /v1/sync?cursor=same"));
  service_->set_endless_feed(std::nullopt);
  pass();
  EXPECT_THAT(log(), ElementsAre("GET /v1/sync?cursor=same"));
  // With "*" the feed never ends, and the pass stops after kMaxFeedPages requests.
  service_->set_endless_feed("*");
  const Json s = pass();
  EXPECT_EQ(log().size(), static_cast<size_t>(kMaxFeedPages));
  EXPECT_EQ(s["cursor"], "page/" + std::to_string(kMaxFeedPages + 3));
}

TEST_F(SyncPassTest, ATranscriptWrittenAfterTheSaveSurvives) {
  save(Json{{"id", "inspiration:t"}, {"text", "spoken"}});
  // Written straight into the note store rather than through a save, so no queued change carries
  // it.
  ASSERT_TRUE(store::update_store_value(app_, "local-inspirations", "inspiration:t",
                                        Json{{"transcript", "words"}, {"transcriptStatus", "done"}})
                  .ok());
  pass();
  const Json t = local("inspiration:t").value();
  EXPECT_EQ(t["transcript"], "words");
  // Applying the feed keeps fields that exist only locally, and the note still takes the service's
  // version 1.
  EXPECT_EQ(t["version"], 1);
}

TEST_F(SyncPassTest, ASaveDuringAPassIsQueuedAfterIt) {
  save(Json{{"id", "inspiration:p1"}});
  service_->hold("POST", "^/v1/inspirations$");
  std::thread running([&] { pass(); });
  // Returns once the held POST has arrived, so the pass is inside the service call at this point.
  service_->wait_held();
  // The pass is between reading and writing the account files.
  std::thread saving([&] { save(Json{{"id", "inspiration:p2"}, {"text", "meanwhile"}}); });
  service_->release();
  running.join();
  saving.join();
  // Only p2's create stays queued: the pass's own write did not overwrite the entry added while it
  // was running.
  const std::vector<Json> left = ops();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["entityId"], "inspiration:p2");
  EXPECT_EQ(load_cache(account_).records.size(), 2u);
  EXPECT_EQ(local("inspiration:p2").value()["text"], "meanwhile");
}

TEST_F(SyncPassTest, ANoteDeletedBeforeItWasFetchedIsADeleteAndTheFeedGoesOn) {
  // Another device created a note and deleted it before this one synced:
  // its record answers 404.
  service_->put_note(Json{{"id", "inspiration:gone"}, {"text", "brief"}});
  // The feed now holds three changes; the upsert of gone answers 404 on fetch and is counted as a
  // delete, as is the feed's own delete, giving two deletes and one applied change at log/3.
  service_->delete_note("inspiration:gone");
  service_->put_note(Json{{"id", "inspiration:later"}, {"text", "arrives"}});
  EXPECT_EQ(pass(), summary(1, 2, 0, 0, nullptr, nullptr, "log/3: end"));
  EXPECT_FALSE(local("inspiration:gone"));
  EXPECT_EQ(local("inspiration:later").value()["text"], "arrives");
  // A note known here that the service lost without a delete in the feed.
  service_->add_change(Json{{"op", "upsert"},
                            {"entityType", "inspiration"},
                            {"entityId", "inspiration:later"},
                            {"version", 9}});
  // The upsert claiming version 9 plus this delete and the next put make three more changes, so
  // the cursor reaches log/6.
  service_->delete_note("inspiration:later");
  service_->put_note(Json{{"id", "inspiration:next"}, {"text", "also arrives"}});
  const Json s = pass();
  EXPECT_EQ(s["error"], nullptr);
  EXPECT_EQ(s["cursor"], "log/6: end");
  EXPECT_FALSE(local("inspiration:later"));
  EXPECT_EQ(local("inspiration:next").value()["text"], "also arrives");
}

TEST_F(SyncPassTest, ANoteThatKeepsFailingIsSkippedAndShownAsAProblem) {
  service_->put_note(Json{{"id", "inspiration:bad"}, {"text", "unreadable"}});
  service_->put_note(Json{{"id", "inspiration:good"}, {"text", "readable"}});
  // Each fault answers the first request it is the first to see.
  for (int n = 1; n <= kMaxFetchAttempts; ++n) {
    service_->fail("GET", "^/v1/inspirations/inspiration:bad$", 1,
                   {.status = 500, .body = R"({"error": {"code": "boom"}})"});
  }
  for (int n = 1; n < kMaxFetchAttempts; ++n) {
    // Until the last try the page is not committed, so the good note behind the bad one is not
    // stored either.
    EXPECT_EQ(pass(), summary(0, 0, 0, 0, nullptr, "server: HTTP 500: boom", "")) << n;
    EXPECT_FALSE(local("inspiration:good"));
  }
  // The last try: the feed goes on without it.
  const std::string problem = "skipped note inspiration:bad after " +
                              std::to_string(kMaxFetchAttempts) +
                              " failed fetches: server: HTTP 500: boom";
  // On the last failure the bad note is skipped, the feed moves on, and the skip becomes the
  // pass's error.
  EXPECT_EQ(pass(), summary(1, 0, 0, 0, nullptr, problem, "log/2: end"));
  EXPECT_EQ(local("inspiration:good").value()["text"], "readable");
  EXPECT_FALSE(local("inspiration:bad"));
  Json view = status_view(app_).value();
  EXPECT_EQ(view["lastError"], problem);
  EXPECT_EQ(view["syncProblems"],
            (Json::array({{{"id", "inspiration:bad"}, {"error", "server: HTTP 500: boom"}}})));
  // The error is reported once; the problem itself stays in the status view.
  EXPECT_EQ(pass()["error"], nullptr);
  // A later change of it is fetched again and settles the problem.
  service_->put_note(Json{{"id", "inspiration:bad"}, {"text", "mended"}});
  EXPECT_EQ(pass()["error"], nullptr);
  EXPECT_EQ(local("inspiration:bad").value()["text"], "mended");
  EXPECT_FALSE(status_view(app_).value().contains("syncProblems"));
}

TEST_F(SyncPassTest, AnInterruptedCommitIsFinishedBeforeAnythingIsRead) {
  // A save killed after its journal was written: the note store, the queue
  // and the cache still hold the state before it.
  interrupted_save();
  EXPECT_FALSE(local("inspiration:j"));
  // The commit left in commit.json is applied first, so the note is stored and its queued create
  // is sent in that same pass.
  EXPECT_EQ(pass(), summary(2, 0, 0, 0, nullptr, nullptr, "log/1: end"));
  // commit.json is removed once its contents are applied.
  EXPECT_FALSE(fs::exists(account_ / "commit.json"));
  EXPECT_EQ(local("inspiration:j").value()["text"], "journaled");
  EXPECT_EQ(service_->note("inspiration:j").value()["text"], "journaled");
}

TEST_F(SyncPassTest, AChangeAfterAKilledPassReachesTheService) {
  // The service took a request, then the program was killed before the pass
  // wrote anything: its operation id is sent again and answered with the
  // first answer. A change made meanwhile must still arrive.
  const struct {
    const char* name;
    bool synced_first;  // the note was on the service before
    const char* method;
    bool delete_after;  // the change after the kill is a delete, not an edit
  } rows[] = {{"create, then edit", false, "POST", false},
              {"create, then delete", false, "POST", true},
              {"update, then edit", true, "PATCH", false},
              {"update, then delete", true, "PATCH", true}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "inspiration:k" + std::to_string(++n);
    save(Json{{"id", id}, {"text", "one"}});
    if (row.synced_first) {
      pass();
      save(Json{{"id", id}, {"text", "two"}});
    }
    // The files are rolled back to their state at the moment the service took the request, so the
    // queue still holds the operation, already marked as sent, and the service has already acted
    // on it.
    pass_killed_after(row.method, "^/v1/inspirations");
    ASSERT_EQ(ops().size(), 1u);
    EXPECT_EQ(ops()[0]["sent"], true);
    if (row.delete_after) {
      remove(id);
    } else {
      save(Json{{"id", id}, {"text", "three"}});
    }
    const Json s = pass();
    EXPECT_EQ(s["pendingOps"], 0) << s.dump();
    EXPECT_EQ(s["error"], nullptr) << s.dump();
    if (row.delete_after) {
      EXPECT_FALSE(service_->note(id));
      EXPECT_FALSE(local(id));
    } else {
      EXPECT_EQ(service_->note(id).value()["text"], "three");
      EXPECT_EQ(local(id).value()["text"], "three");
      EXPECT_EQ(local(id).value()["syncState"], "synced");
      // The local version follows the service's, so the next edit is based on the right version.
      EXPECT_EQ(local(id).value()["version"], service_->note(id).value()["version"]);
    }
  }
}

TEST_F(SyncPassTest, ASaveAndADeleteDuringAPassDoNotWaitForTheService) {
  save(Json{{"id", "inspiration:out"}, {"text", "sent"}});
  save(Json{{"id", "inspiration:old"}, {"text", "to delete"}});
  ASSERT_EQ(pass()["pendingOps"], 0);
  save(Json{{"id", "inspiration:out"}, {"text", "sent again"}});
  // The service takes the request and says nothing until released.
  service_->hold("PATCH", "^/v1/inspirations/inspiration:out$");
  std::thread running([&] { pass(); });
  service_->wait_held();
  // The saves and the delete run while the PATCH is held, and they lock only the local note
  // changes.
  auto changing = std::async(std::launch::async, [&] {
    save(Json{{"id", "inspiration:meanwhile"}, {"text", "saved during the pass"}});
    save(Json{{"id", "inspiration:out"}, {"text", "edited while it was out"}});
    remove("inspiration:old");
  });
  // A hang detector, not a timing: the changes wait on nothing but local
  // commits, so they end while the service is still silent.
  const bool ended = changing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  service_->release();
  running.join();
  // Rethrows anything a failed assertion or exception in the async work left behind.
  changing.get();
  EXPECT_TRUE(ended) << "a change waited for the service";
  // Nothing was lost; the next pass brings the service up to date.
  EXPECT_EQ(local("inspiration:meanwhile").value()["text"], "saved during the pass");
  EXPECT_EQ(local("inspiration:out").value()["text"], "edited while it was out");
  EXPECT_FALSE(local("inspiration:old"));
  // A single pass sends everything queued while the service was held.
  EXPECT_EQ(pass()["pendingOps"], 0);
  EXPECT_EQ(service_->note("inspiration:meanwhile").value_or(Json())["text"],
            "saved during the pass");
  EXPECT_EQ(service_->note("inspiration:out").value_or(Json())["text"], "edited while it was out");
  EXPECT_FALSE(service_->note("inspiration:old"));
  EXPECT_EQ(local("inspiration:out").value()["version"],
            service_->note("inspiration:out").value()["version"]);
}

TEST_F(SyncPassTest, TheStatusCountsAChangeACrashInterrupted) {
  interrupted_save();
  // Finishing the interrupted commit alone is enough for the view to count its queued create and
  // show the note as local.
  const Json view = status_with_changes_finished(app_, clock_).value();
  EXPECT_EQ(view["pendingOps"], 1);
  EXPECT_EQ(view["recordStates"], (Json{{"inspiration:j", "local"}}));
  EXPECT_FALSE(fs::exists(account_ / "commit.json"));
}

TEST_F(SyncPassTest, NoteAndQueueChangeTogether) {
  // Saved: the note, its queued create and its cached copy are all there;
  // deleted: all three are gone (the delete of a never-sent create is
  // dropped), and nothing is left of the journal.
  save(Json{{"id", "inspiration:t1"}, {"text", "kept"}});
  EXPECT_EQ(local("inspiration:t1").value()["text"], "kept");
  ASSERT_EQ(ops().size(), 1u);
  EXPECT_EQ(load_cache(account_).records.size(), 1u);
  // Deleting a note whose create was never sent removes the note, the queued create and the cached
  // copy together.
  remove("inspiration:t1");
  EXPECT_FALSE(local("inspiration:t1"));
  EXPECT_TRUE(ops().empty());
  EXPECT_TRUE(load_cache(account_).records.empty());
  EXPECT_FALSE(fs::exists(account_ / "commit.json"));
}

// Device B deletes a note while device A edits it. The service keeps A's
// edit (the update it no longer knows goes again as a create), and A keeps
// the note too: the feed's delete came before the note's new create.
TEST_F(SyncPassTest, AnEditOutlivesAnotherDevicesDeleteOnBothDevices) {
  const std::string x = "inspiration:x";
  const std::string image(kImage, sizeof kImage - 1);
  // A second installation in its own folder, bound to the same account of the same service.
  const AppPaths b = device("b", *service_);
  media("x", "img-1.png", image);
  save(Json{{"id", x}, {"text", "first"}, {"images", {{{"file", "img-1.png"}}}}});
  ASSERT_EQ(pass()["pendingOps"], 0);
  ASSERT_EQ(pass_on(b)["appliedChanges"], 1);
  ASSERT_EQ(local_on(b, x).value()["text"], "first");
  // b deletes the note and pushes the delete, so the service no longer holds it.
  remove_on(b, x);
  ASSERT_EQ(pass_on(b)["pendingOps"], 0);
  ASSERT_FALSE(service_->note(x));

  // A edits its stale copy, which still holds the version the service has now deleted.
  edit_on(app_, x, "A's edit");
  // Two rounds let each device push and then pull what the other sent.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const Json on_a = pass();
    EXPECT_EQ(on_a["pendingOps"], 0) << on_a.dump();
    EXPECT_EQ(on_a["error"], nullptr) << on_a.dump();
    const Json on_b = pass_on(b);
    EXPECT_EQ(on_b["error"], nullptr) << on_b.dump();
  }
  EXPECT_EQ(service_->note(x).value_or(Json())["text"], "A's edit");
  ASSERT_TRUE(local(x));
  EXPECT_EQ(local(x).value()["text"], "A's edit");
  EXPECT_EQ(local(x).value()["syncState"], "synced");
  EXPECT_EQ(local(x).value()["version"], service_->note(x).value()["version"]);
  ASSERT_TRUE(local_on(b, x));
  EXPECT_EQ(local_on(b, x).value()["text"], "A's edit");
  // A keeps the note's image, and the service has it again.
  EXPECT_EQ(local(x).value()["images"], (Json::array({{{"file", "img-1.png"}}})));
  EXPECT_TRUE(fs::exists(content_ / "x" / "img-1.png"));
  size_t sent = 0;
  for (const Json& m : service_->finalized_media()) sent += m["id"] == x;
  // The image was finalized twice for the note: once with the first create and again when A's edit
  // re-created it.
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(status_view(app_).value()["recordStates"][x], "synced");
}

}  // namespace
}  // namespace kavro::notes::cloud
