// notes/cloud/sync_pass_answers_test.cpp
// What the sync pass makes of the service's answers: refusals, failures
// that repeat, answers that are not the service's reply, and the answer
// forms a service may use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "notes/cloud/sync_pass.h"
#include "notes/cloud/sync_pass_test_support.h"
#include "testing/nested_json.h"

namespace kavro::notes::cloud {
namespace {

namespace fs = std::filesystem;
using test::SyncPassTest;
using testing::CannedResponse;

TEST_F(SyncPassTest, ANoteTheServiceRefusesForGoodDoesNotHoldBackTheOthers) {
  // A peer in front of the service refuses every request for one note.
  const struct {
    const char* name;
    int status;
    const char* code;
    bool lost_update;  // the note was synced, then the service lost it
  } rows[] = {{"create, too large", 413, "too_large", false},
              {"create, bad request", 400, "bad_request", false},
              {"create, unprocessable", 422, "invalid_note", false},
              {"update of a note the service lost", 404, "not_found", true}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++n;
    const std::string x = "inspiration:x" + std::to_string(n);
    const std::string y = "inspiration:y" + std::to_string(n);
    save(Json{{"id", x}, {"text", "refused"}});
    if (row.lost_update) {
      pass();
      service_->forget_note(x);
      save(Json{{"id", x}, {"text", "edited after the loss"}});
    } else {
      service_->intercept(
          "POST", "^/v1/inspirations$", x,
          {.status = row.status, .body = Json{{"error", {{"code", row.code}}}}.dump()});
    }
    save(Json{{"id", y}, {"text", "behind it"}});
    const Json s = pass();
    EXPECT_EQ(service_->note(y).value_or(Json())["text"], "behind it") << s.dump();
    if (row.lost_update) {
      // Sent again whole, as its create.
      EXPECT_EQ(s["error"], nullptr);
      EXPECT_EQ(s["pendingOps"], 0);
      EXPECT_EQ(service_->note(x).value_or(Json())["text"], "edited after the loss");
      EXPECT_EQ(local(x).value()["syncState"], "synced");
      continue;
    }
    const std::string reason =
        "server: HTTP " + std::to_string(row.status) + ": " + std::string(row.code);
    EXPECT_EQ(s["error"], "the note service refused note " + x + ": " + reason);
    EXPECT_EQ(s["pendingOps"], 1);
    // Set aside: not sent again, shown with the service's reason, kept here.
    const size_t before = service_->requests().size();
    EXPECT_EQ(pass()["pendingOps"], 1);
    EXPECT_EQ(pass()["error"], nullptr);
    for (size_t i = before; i < service_->requests().size(); ++i) {
      EXPECT_EQ(service_->requests()[i].body.find(x), std::string::npos);
    }
    const Json view = status_view(app_).value();
    EXPECT_EQ(view["syncProblems"], (Json::array({{{"id", x}, {"error", reason}}})));
    EXPECT_EQ(local(x).value()["text"], "refused");
    // Saved again once the cause is gone: it is tried again and arrives.
    service_->clear_intercepts();
    save(Json{{"id", x}, {"text", "smaller"}});
    EXPECT_EQ(pass()["pendingOps"], 0);
    EXPECT_EQ(service_->note(x).value_or(Json())["text"], "smaller");
    EXPECT_FALSE(status_view(app_).value().contains("syncProblems"));
  }
}

// Whatever form the feed's empty page takes: a page without a list of
// changes is the service answering, with none.
TEST_F(SyncPassTest, ANoteThatFailsOnFivePassesIsSetAside) {
  const struct {
    const char* name;
    const char* feed;  // the feed's answer instead of the service's, or none
  } rows[] = {{"the service's feed", nullptr},
              {"a feed page whose changes are null", R"({"changes": null})"},
              {"a feed page without changes", "{}"}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tag = std::to_string(++n);
    const std::string sick = "inspiration:sick" + tag;
    const std::string well = "inspiration:well" + tag;
    save(Json{{"id", sick}, {"text", "breaks the service"}});
    service_->intercept("POST", "^/v1/inspirations$", sick,
                        {.status = 500, .body = R"({"error": {"code": "boom"}})"});
    if (row.feed) service_->intercept("GET", "^/v1/sync", "", {.status = 200, .body = row.feed});
    save(Json{{"id", well}, {"text", "fine"}});
    for (int k = 1; k < kMaxPushAttempts; ++k) {
      const Json s = pass();
      EXPECT_EQ(s["pendingOps"], 2) << k;
      EXPECT_EQ(s["error"], "server: HTTP 500: boom") << k;
      EXPECT_FALSE(service_->note(well));
    }
    EXPECT_EQ(pass()["pendingOps"], 2);
    EXPECT_EQ(status_view(app_).value()["syncProblems"],
              (Json::array({{{"id", sick}, {"error", "server: HTTP 500: boom"}}})));
    // The next pass goes on without it.
    EXPECT_EQ(pass()["pendingOps"], 1);
    EXPECT_EQ(service_->note(well).value_or(Json())["text"], "fine");
    // Cleared for the next row: saved again, it arrives.
    service_->clear_intercepts();
    edit_on(app_, sick, "mended");
    EXPECT_EQ(pass()["pendingOps"], 0);
  }
}

TEST_F(SyncPassTest, AnAnswerThatIsNotTheServicesReplyKeepsTheOperations) {
  // A captive portal or filter answers every request itself: with a web
  // page, or with an object that is no answer about the note sent.
  const struct {
    const char* name;
    CannedResponse answer;
    const char* error;
  } rows[] = {
      {"an HTML page",
       {.status = 200,
        .headers = {{"Content-Type", "text/html"}},
        .body = "<html><body>Sign in to the network</body></html>"},
       kNotReplyMessage},
      {"another note's record",
       {.status = 201, .body = R"({"id": "inspiration:other", "version": 1})"},
       kNotReplyMessage},
      {"an id that is not a string", {.status = 201, .body = R"({"id": 7})"}, kNotReplyMessage},
      {"a deeply nested answer",
       {.status = 200, .body = testing::nested_json(100000, true)},
       "server: answer JSON nested deeper than 512 levels"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tag = std::to_string(++n);
    const std::string edited = "inspiration:e" + tag;
    const std::string gone = "inspiration:d" + tag;
    const std::string fresh = "inspiration:n" + tag;
    save(Json{{"id", edited}, {"text", "before"}});
    save(Json{{"id", gone}, {"text", "to delete"}});
    ASSERT_EQ(pass()["pendingOps"], 0);
    save(Json{{"id", fresh}, {"text", "new"}});
    save(Json{{"id", edited}, {"text", "after"}});
    remove(gone);
    service_->intercept("*", ".", "", row.answer);
    const Json s = pass();
    EXPECT_EQ(s["submitted"], 0) << s.dump();
    EXPECT_EQ(s["deletedChanges"], 0);
    EXPECT_EQ(s["pendingOps"], 3);
    EXPECT_EQ(s["error"], row.error);
    const Json states = status_view(app_).value()["recordStates"];
    EXPECT_EQ(states[fresh], "local");
    EXPECT_EQ(states[edited], "local");
    // The service never saw them; through the real service they all arrive.
    service_->clear_intercepts();
    EXPECT_FALSE(service_->note(fresh));
    EXPECT_EQ(service_->note(edited).value()["text"], "before");
    EXPECT_TRUE(service_->note(gone));
    const Json after = pass();
    EXPECT_EQ(after["pendingOps"], 0) << after.dump();
    EXPECT_EQ(service_->note(fresh).value_or(Json())["text"], "new");
    EXPECT_EQ(service_->note(edited).value_or(Json())["text"], "after");
    EXPECT_FALSE(service_->note(gone));
  }
}

// Answers a service (or something in front of it) may give. The forms the
// request needs no field of, or only `version` of, are its success; a
// portal's page and a failure status are failures that keep the changes.
// After two passes the service holds the latest text of every note, and
// each file went up once.
TEST_F(SyncPassTest, AnswerFormsOfTheService) {
  using Proxy = std::function<void(testing::FakeNoteService&, const std::string& tag)>;
  const auto empty_200 = [](const CannedResponse&) { return CannedResponse{.status = 200}; };
  // A success of the service's status with this body instead of its own.
  const auto success_with = [](std::string body) {
    return [body](const CannedResponse& answer) {
      if (answer.status < 200 || answer.status > 299) return answer;
      return CannedResponse{.status = answer.status, .body = body};
    };
  };
  const auto writes_answered_with = [&](std::string body) {
    return [=](testing::FakeNoteService& s, const std::string&) {
      s.rewrite("POST", "^/v1/inspirations$", success_with(body));
      s.rewrite("PATCH", "^/v1/inspirations/", success_with(body));
    };
  };
  const auto version_only = [](const CannedResponse& answer) {
    if (answer.status < 200 || answer.status > 299) return answer;
    const Json record = Json::parse(answer.body);
    return CannedResponse{.status = answer.status,
                          .body = Json{{"version", record["version"]}}.dump()};
  };
  const struct {
    const char* name;
    Proxy proxy;
    bool cleared_after_first;
    Json first_error;
  } rows[] = {
      {"finalize answered with an empty 200",
       [&](testing::FakeNoteService& s, const std::string&) {
         s.rewrite("POST", "/finalize$", empty_200);
       },
       false, nullptr},
      {"the file's PUT answered with an empty 200",
       [&](testing::FakeNoteService& s, const std::string&) {
         s.rewrite("PUT", "^/v1/uploads/", empty_200);
       },
       false, nullptr},
      {"a delete answered with an empty 200",
       [&](testing::FakeNoteService& s, const std::string&) {
         s.rewrite("DELETE", "^/v1/inspirations/", empty_200);
       },
       false, nullptr},
      {"a delete answered with a JSON object of its own",
       [&](testing::FakeNoteService& s, const std::string&) {
         s.rewrite("DELETE", "^/v1/inspirations/", [](const CannedResponse&) {
           return CannedResponse{.status = 200, .body = R"({"deleted": true})"};
         });
       },
       false, nullptr},
      {"a create and an update answered with only the version",
       [&](testing::FakeNoteService& s, const std::string&) {
         s.rewrite("POST", "^/v1/inspirations$", version_only);
         s.rewrite("PATCH", "^/v1/inspirations/", version_only);
       },
       false, nullptr},
      {"a create and an update answered with an empty 200",
       [&](testing::FakeNoteService& s, const std::string&) {
         s.rewrite("POST", "^/v1/inspirations$", empty_200);
         s.rewrite("PATCH", "^/v1/inspirations/", empty_200);
       },
       false, nullptr},
      // JSON that is no object, and text that is not JSON and no web
      // page: success, the note's version counted up here.
      {"a create and an update answered with true", writes_answered_with("true"), false,
       nullptr},
      {"a create and an update answered with an array", writes_answered_with("[]"), false,
       nullptr},
      {"a create and an update answered with a number", writes_answered_with("1"), false,
       nullptr},
      {"a create and an update answered with the text OK", writes_answered_with("OK"), false,
       nullptr},
      {"every request that needs no field answered with the text OK",
       [&](testing::FakeNoteService& s, const std::string&) {
         s.rewrite("POST", "^/v1/inspirations$|/finalize$", success_with("OK"));
         s.rewrite("PATCH", ".", success_with("OK"));
         s.rewrite("DELETE", ".", success_with("OK"));
         s.rewrite("PUT", ".", success_with("OK"));
       },
       false, nullptr},
      // A feed page without a list of changes has none.
      {"feed pages whose changes are null",
       [&](testing::FakeNoteService& s, const std::string&) {
         s.rewrite("GET", "^/v1/sync", success_with(R"({"changes": null})"));
       },
       false, nullptr},
      {"feed pages without changes",
       [&](testing::FakeNoteService& s, const std::string&) {
         s.rewrite("GET", "^/v1/sync", success_with(R"({"hasMore": false})"));
       },
       false, nullptr},
      {"feed pages that are the text OK",
       [&](testing::FakeNoteService& s, const std::string&) {
         s.rewrite("GET", "^/v1/sync", success_with("OK"));
       },
       false, nullptr},
      {"a 500 for the new note's first text",
       [](testing::FakeNoteService& s, const std::string& tag) {
         s.intercept("POST", "^/v1/inspirations$", "first text of n" + tag + "\"",
                     {.status = 500, .body = R"({"error": {"code": "boom"}})"});
       },
       false, "server: HTTP 500: boom"},
      {"a portal's page",
       [](testing::FakeNoteService& s, const std::string&) {
         s.intercept("*", ".", "",
                     {.status = 200,
                      .headers = {{"Content-Type", "text/html"}},
                      .body = "<html><body>Sign in to the network</body></html>"});
       },
       true, std::string("media upload failed: ") + kNotReplyMessage},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tag = std::to_string(++n);
    const std::string fresh = "inspiration:n" + tag;
    const std::string edited = "inspiration:e" + tag;
    const std::string gone = "inspiration:d" + tag;
    const std::string audio = "audio of n" + tag;
    save(Json{{"id", edited}, {"text", "first text of e" + tag}});
    save(Json{{"id", gone}, {"text", "to delete"}});
    ASSERT_EQ(pass()["pendingOps"], 0);
    media("n" + tag, "audio.wav", audio);
    save(Json{{"id", fresh},
              {"text", "first text of n" + tag},
              {"audio", {{"file", "audio.wav"}, {"durationMs", 10}}}});
    edit_on(app_, edited, "second text of e" + tag);
    remove(gone);
    row.proxy(*service_, tag);

    const Json first = pass();
    EXPECT_EQ(first["error"], row.first_error) << first.dump();
    edit_on(app_, fresh, "latest text of n" + tag);
    edit_on(app_, edited, "latest text of e" + tag);
    if (row.cleared_after_first) service_->clear_intercepts();
    const Json second = pass();
    service_->clear_intercepts();
    EXPECT_EQ(second["error"], nullptr) << second.dump();
    EXPECT_EQ(second["pendingOps"], 0) << second.dump();

    EXPECT_EQ(service_->note(fresh).value_or(Json())["text"], "latest text of n" + tag);
    EXPECT_EQ(service_->note(edited).value_or(Json())["text"], "latest text of e" + tag);
    EXPECT_FALSE(service_->note(gone));
    EXPECT_EQ(local(fresh).value()["syncState"], "synced");
    EXPECT_EQ(local(edited).value()["version"], service_->note(edited).value()["version"]);
    size_t puts = 0;
    for (const auto& r : service_->requests()) puts += r.method == "PUT" && r.body == audio;
    EXPECT_EQ(puts, 1u);
    size_t finalized = 0;
    for (const Json& m : service_->finalized_media()) finalized += m["id"] == fresh;
    EXPECT_EQ(finalized, 1u);
  }
}

// A note whose media keep failing is set aside like one whose request keeps
// failing, and the notes behind it go on.
TEST_F(SyncPassTest, AMediaStepThatKeepsFailingCountsTowardTheFivePasses) {
  media("sick", "audio.wav", "bytes the service chokes on");
  save(Json{{"id", "inspiration:sick"},
            {"text", "with audio"},
            {"audio", {{"file", "audio.wav"}, {"durationMs", 10}}}});
  save(Json{{"id", "inspiration:well"}, {"text", "fine"}});
  service_->intercept("POST", "^/v1/inspirations/inspiration:sick/media/[^/]+/finalize$", "",
                      {.status = 500, .body = R"({"error": {"code": "boom"}})"});
  const std::string reason = "media upload failed: server: HTTP 500: boom";
  for (int n = 1; n <= kMaxPushAttempts; ++n) {
    const Json s = pass();
    EXPECT_EQ(s["pendingOps"], 2) << n;
    EXPECT_EQ(s["error"], reason) << n;
    EXPECT_FALSE(service_->note("inspiration:well")) << n;
  }
  EXPECT_EQ(status_view(app_).value()["syncProblems"],
            (Json::array({{{"id", "inspiration:sick"}, {"error", reason}}})));
  EXPECT_EQ(pass()["pendingOps"], 1);
  EXPECT_EQ(service_->note("inspiration:well").value_or(Json())["text"], "fine");
  // Saved again once the cause is gone, it arrives with its audio.
  service_->clear_intercepts();
  edit_on(app_, "inspiration:sick", "with audio, again");
  EXPECT_EQ(pass()["pendingOps"], 0);
  EXPECT_EQ(service_->note("inspiration:sick").value_or(Json())["text"], "with audio, again");
  EXPECT_EQ(service_->finalized_media().size(), 1u);
}

}  // namespace
}  // namespace kavro::notes::cloud
