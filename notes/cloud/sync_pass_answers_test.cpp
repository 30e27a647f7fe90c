// notes/cloud/sync_pass_answers_test.cpp
// What the sync pass makes of the service's answers: refusals, failures
// that repeat, answers that are not the service's reply, and the answer
// forms a service may use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

TEST_F(SyncPassTest, ANoteThatFailsOnFivePassesIsSetAside) {
  save(Json{{"id", "inspiration:sick"}, {"text", "breaks the service"}});
  service_->intercept("POST", "^/v1/inspirations$", "inspiration:sick",
                      {.status = 500, .body = R"({"error": {"code": "boom"}})"});
  save(Json{{"id", "inspiration:well"}, {"text", "fine"}});
  for (int n = 1; n < kMaxPushAttempts; ++n) {
    EXPECT_EQ(pass()["pendingOps"], 2) << n;
    EXPECT_FALSE(service_->note("inspiration:well"));
  }
  EXPECT_EQ(pass()["pendingOps"], 2);
  EXPECT_EQ(status_view(app_).value()["syncProblems"],
            (Json::array({{{"id", "inspiration:sick"}, {"error", "server: HTTP 500: boom"}}})));
  // The next pass goes on without it.
  EXPECT_EQ(pass()["pendingOps"], 1);
  EXPECT_EQ(service_->note("inspiration:well").value_or(Json())["text"], "fine");
}

TEST_F(SyncPassTest, AnAnswerThatIsNotTheServicesReplyKeepsTheOperations) {
  // A captive portal or filter answers every request itself.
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
      {"an empty body", {.status = 200}, kNotReplyMessage},
      {"another object", {.status = 200, .body = R"({"status":"ok"})"}, kNotReplyMessage},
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

}  // namespace
}  // namespace kavro::notes::cloud
