// shell/note_sync_kill_desk_test.cpp
// Acknowledged note changes survive SIGKILL: the real kavro-desk, bound to
// the fake cloud note service, is driven with random new, edit, delete and
// sync commands and killed at a random moment of each cycle (a share of the
// kills land 0-8 ms after a new note's save answered). After every restart
// each acknowledged save reads back with its text and each acknowledged
// delete stays gone; after a final sync the service, the local notes and
// the expectation agree, with nothing left queued or in conflict.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "shell/desktop_app_test_fixture.h"
#include "testing/fake_note_service.h"

namespace kavro::shell::test {
namespace {

using namespace std::chrono_literals;

constexpr int kKills = 100;
constexpr char kToken[] = "kill-test-token";

// A control-socket client that survives its peer being killed: writes never
// raise SIGPIPE, and a read on a closed socket answers nothing.
class KillableClient {
 public:
  bool connect(const fs::path& path) { return socket_.connect(path); }
  // The answer object ({"ok": ...} or {"err": ...}), or absent when the
  // program went away first.
  std::optional<Json> call(const std::string& cmd, Json args) {
    const int id = next_id_++;
    if (!socket_.write_line(
            Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}, {"window", "main"}}.dump())) {
      return std::nullopt;
    }
    while (std::optional<std::string> text = socket_.read_line()) {
      Json line = Json::parse(*text, nullptr, false);
      if (line.is_object() && line.value("id", -1) == id) return line;
    }
    return std::nullopt;
  }

 private:
  ControlSocket socket_;
  int next_id_ = 1;
};

// What the user was told: the text of every note whose save was answered,
// and the ids whose delete was answered.
struct Expectation {
  std::map<std::string, std::string> notes;
  std::set<std::string> deleted;
};

// The command that was out when the program was killed.
struct InFlight {
  std::string kind;  // "new", "edit", "delete", "sync" or "" when none
  std::string id;
  std::string text;
};

class NoteSyncKill : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = testing::FakeNoteService::start(kToken);
    ASSERT_TRUE(service.ok()) << service.error();
    service_ = std::move(service).value();
    env_ = private_env(dir_);
    socket_ = dir_.path() / "ctl.sock";
  }

  std::unique_ptr<Child> start_desk(int run) {
    std::error_code ec;
    fs::remove(socket_, ec);
    return std::make_unique<Child>(
        desk_binary(), std::vector<std::string>{"--headless", "--control-socket", socket_.string()},
        env_, dir_.path() / ("desk-" + std::to_string(run)));
  }

  // The local notes by id, or absent when the list failed.
  static std::optional<std::map<std::string, std::string>> list(KillableClient& client) {
    std::optional<Json> answer = client.call("inspiration_list", Json::object());
    if (!answer || !answer->contains("ok") || !(*answer)["ok"].is_array()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const Json& note : (*answer)["ok"]) out[note.value("id", "")] = note.value("text", "");
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::FakeNoteService> service_;
  Env env_;
  fs::path socket_;
};

TEST_F(NoteSyncKill, AcknowledgedChangesSurviveRandomKillsAndConverge) {
  std::mt19937 rng(std::random_device{}());
  const unsigned seed = rng();
  rng.seed(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Expectation expected;
  int text_serial = 0;
  int faults = 0;
  int restarts_with_fault = 0;
  int kills_after_new_note = 0;
  std::ostringstream report;
  InFlight cut_off;

  for (int run = 0; run <= kKills; ++run) {
    std::unique_ptr<Child> desk = start_desk(run);
    ASSERT_TRUE(desk->started());
    KillableClient client;
    ASSERT_TRUE(client.connect(socket_)) << desk->err_text();
    if (run == 0) {
      std::optional<Json> bound =
          client.call("inspiration_cloud_bind",
                      Json{{"userId", "kill-user"}, {"apiBase", service_->base_url()}});
      ASSERT_TRUE(bound && bound->contains("ok")) << (bound ? bound->dump() : "no answer");
    }

    // After a restart: every acknowledged change reads back exactly.
    std::optional<std::map<std::string, std::string>> local = list(client);
    ASSERT_TRUE(local) << desk->err_text();
    // A command the kill cut off may or may not have happened: what the
    // restarted program shows of it becomes the expectation.
    if (cut_off.kind == "new") {
      for (const auto& [id, text] : *local) {
        if (text == cut_off.text && expected.notes.count(id) == 0) expected.notes[id] = text;
      }
    } else if (cut_off.kind == "edit") {
      auto it = local->find(cut_off.id);
      if (it != local->end() && it->second == cut_off.text) expected.notes[cut_off.id] = it->second;
    } else if (cut_off.kind == "delete" && local->count(cut_off.id) == 0) {
      expected.notes.erase(cut_off.id);
      expected.deleted.insert(cut_off.id);
    }
    cut_off = {};
    int run_faults = 0;
    for (const auto& [id, text] : expected.notes) {
      auto it = local->find(id);
      if (it == local->end()) {
        report << "run " << run << ": acknowledged note " << id << " is missing\n";
        ++run_faults;
      } else if (it->second != text) {
        report << "run " << run << ": " << id << " reads \"" << it->second << "\", not \"" << text
               << "\"\n";
        ++run_faults;
      }
    }
    for (const auto& [id, text] : *local) {
      if (expected.notes.count(id) == 0) {
        report << "run " << run << ": " << id << " (\"" << text << "\") should not be there"
               << (expected.deleted.count(id) ? " (deleted)" : "") << "\n";
        ++run_faults;
      }
    }
    faults += run_faults;
    restarts_with_fault += run_faults > 0;
    if (run == kKills) break;

    // A cycle of random commands, killed at a random moment.
    std::mutex mu;
    std::condition_variable new_note_answered;
    bool answered_new = false;
    InFlight in_flight;
    std::atomic<bool> stop{false};
    const bool kill_after_new = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
    std::mt19937 user_rng(rng());
    std::thread user([&] {
      while (!stop) {
        const int roll = std::uniform_int_distribution<int>(0, 99)(user_rng);
        std::vector<std::string> ids;
        {
          std::lock_guard lock(mu);
          for (const auto& [id, text] : expected.notes) ids.push_back(id);
        }
        const std::string pick =
            ids.empty() ? ""
                        : ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(user_rng)];
        const std::string text = "text " + std::to_string(++text_serial);
        InFlight op;
        Json args;
        std::string cmd;
        if (roll < 30 || pick.empty() || kill_after_new) {
          op = {"new", "", text};
          cmd = "inspiration_save";
          args = Json{{"inspiration", {{"text", text}}}};
        } else if (roll < 65) {
          op = {"edit", pick, text};
          cmd = "inspiration_save";
          args = Json{{"inspiration", {{"id", pick}, {"text", text}}}};
        } else if (roll < 80) {
          op = {"delete", pick, ""};
          cmd = "inspiration_delete";
          args = Json{{"id", pick}};
        } else {
          op = {"sync", "", ""};
          cmd = "inspiration_cloud_sync";
          args = Json{{"token", kToken}};
        }
        {
          std::lock_guard lock(mu);
          in_flight = op;
        }
        std::optional<Json> answer = client.call(cmd, args);
        if (!answer) return;  // killed: the command stays in flight
        std::lock_guard lock(mu);
        in_flight = {};
        if (!answer->contains("ok")) {
          report << "run " << run << ": " << cmd << " failed: " << answer->dump() << "\n";
          ++faults;
          continue;
        }
        const Json& ok = (*answer)["ok"];
        if (op.kind == "new") {
          expected.notes[ok.value("id", "")] = text;
          answered_new = true;
          new_note_answered.notify_all();
        } else if (op.kind == "edit") {
          expected.notes[op.id] = text;
        } else if (op.kind == "delete") {
          expected.notes.erase(op.id);
          expected.deleted.insert(op.id);
        }
      }
    });
    {
      std::unique_lock lock(mu);
      if (kill_after_new) {
        // The reduced case: killed 0-8 ms after a new note's save answered.
        new_note_answered.wait_for(lock, 20s, [&] { return answered_new; });
        lock.unlock();
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 8000)(rng)));
        ++kills_after_new_note;
      } else {
        lock.unlock();
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(rng)));
      }
    }
    stop = true;
    desk->signal(SIGKILL);
    ASSERT_TRUE(desk->wait_exit(20s));
    user.join();
    cut_off = in_flight;
  }

  // A final sync: the service, the local notes and the expectation agree.
  std::unique_ptr<Child> desk = start_desk(10000);
  KillableClient client;
  ASSERT_TRUE(client.connect(socket_)) << desk->err_text();
  std::optional<Json> summary = client.call("inspiration_cloud_sync", Json{{"token", kToken}});
  ASSERT_TRUE(summary && summary->contains("ok")) << (summary ? summary->dump() : "no answer");
  EXPECT_EQ((*summary)["ok"]["pendingOps"], 0) << summary->dump();
  EXPECT_TRUE((*summary)["ok"]["error"].is_null()) << summary->dump();
  std::optional<Json> status = client.call("inspiration_cloud_status", Json::object());
  ASSERT_TRUE(status && status->contains("ok"));
  for (const auto& [id, state] : (*status)["ok"]["recordStates"].items()) {
    EXPECT_EQ(state, "synced") << id;
  }
  std::optional<std::map<std::string, std::string>> local = list(client);
  ASSERT_TRUE(local);
  std::map<std::string, std::string> remote;
  for (const auto& [id, note] : service_->notes()) remote[id] = note.value("text", "");
  EXPECT_EQ(*local, expected.notes);
  EXPECT_EQ(remote, expected.notes);

  EXPECT_EQ(faults, 0) << restarts_with_fault << " of " << kKills << " restarts with a fault, "
                       << kills_after_new_note << " kills right after a new note:\n"
                       << report.str();
  std::cout << kKills << " kills (" << kills_after_new_note << " 0-8 ms after a new note), "
            << expected.notes.size() << " notes, " << expected.deleted.size() << " deleted, faults "
            << faults << "\n";
}

}  // namespace
}  // namespace kavro::shell::test
