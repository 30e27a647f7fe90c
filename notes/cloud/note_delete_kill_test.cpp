// notes/cloud/note_delete_kill_test.cpp
// A note delete killed at each of its steps, whatever their order: the
// files are kept as they were just before each file the delete puts in
// place (every crash-safe write ends in a rename), and once it answered.
// The note store is then lost while the program is down (damaged, or
// removed), and the account that had synced the notes syncs before anything
// lists them. No note the user still saw after the kill is dropped, the
// note whose delete was answered never comes back, and a later loss of the
// store changes nothing of that. And a delete an account not bound could
// not record is not answered as done.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

#include "notes/cloud/sync_pass_test_support.h"

namespace kavro::notes::cloud {
namespace {

// What runs before each rename(2) of the process while a test watches:
// answers 0 to let it go on, or the errno it fails with.
std::atomic<const std::function<int(const char* target)>*> before_rename{nullptr};

}  // namespace
}  // namespace kavro::notes::cloud

// The process's rename(2) (the crash-safe write's last step), seen first by
// the watch above.
extern "C" int rename(const char* from, const char* to) noexcept {
  if (const auto* before = kavro::notes::cloud::before_rename.load()) {
    if (const int refused = (*before)(to); refused != 0) {
      errno = refused;
      return -1;
    }
  }
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace kavro::notes::cloud {
namespace {

namespace fs = std::filesystem;
using test::SyncPassTest;
using Ids = std::set<std::string>;

Ids ids_of(const std::vector<Json>& notes) {
  Ids out;
  for (const Json& note : notes) out.insert(note.value("id", ""));
  return out;
}

Ids service_ids(const testing::FakeNoteService& service) {
  Ids out;
  for (const auto& [id, note] : service.notes()) out.insert(id);
  return out;
}

// Runs `act`, which writes below `root`, and answers how many files it put
// in place there. With `kill_at` k, the files below `root` as they were
// just before its k-th such rename are copied to `kept`, or once it ended
// when it made fewer than k.
size_t run_killed_at(const fs::path& root, size_t kill_at, const fs::path& kept,
                     const std::function<void()>& act) {
  size_t renames = 0;
  const auto keep = [&] {
    fs::remove_all(kept);
    fs::copy(root, kept, fs::copy_options::recursive);
  };
  const std::function<int(const char*)> watch = [&](const char* target) {
    if (std::string_view(target).starts_with(root.native() + "/") && ++renames == kill_at) {
      keep();
    }
    return 0;
  };
  before_rename.store(&watch);
  act();
  before_rename.store(nullptr);
  if (kill_at > renames) keep();
  return renames;
}

void put_back(const fs::path& kept, const fs::path& root) {
  fs::remove_all(root);
  fs::copy(kept, root, fs::copy_options::recursive);
}

// Who is bound while the notes are deleted: the notes were synced with
// account "u".
enum class Bound { kNone, kOther, kItself };

const char* name_of(Bound bound) {
  switch (bound) {
    case Bound::kNone:
      return "NoAccountBound";
    case Bound::kOther:
      return "AnotherAccountBound";
    case Bound::kItself:
      return "TheAccountItselfBound";
  }
  return "";
}
void PrintTo(Bound bound, std::ostream* out) { *out << name_of(bound); }

class NoteDeleteKill : public SyncPassTest, public ::testing::WithParamInterface<Bound> {};

TEST_P(NoteDeleteKill, NoNoteTheUserSawIsDroppedWhenTheStoreIsLostBeforeAList) {
  const struct {
    const char* name;
    std::function<void(const fs::path& store)> lose;
  } losses[] = {
      {"store damaged",
       [](const fs::path& store) { ASSERT_TRUE(atomic_write(store, "not JSON \x01").ok()); }},
      {"store removed", [](const fs::path& store) { fs::remove(store); }},
  };
  const Ids all = {"inspiration:a", "inspiration:b", "inspiration:c", "inspiration:gone"};
  const Ids kept_by_nobody = {"inspiration:a", "inspiration:c"};
  int n = 0;
  for (const auto& loss : losses) {
    // Kill points: before each of the delete's renames, then once it answered.
    size_t points = 1;
    for (size_t kill_at = 1; kill_at <= points; ++kill_at) {
      SCOPED_TRACE(std::string(loss.name) + ", killed at step " + std::to_string(kill_at));
      const std::string name = "installation" + std::to_string(++n);
      const fs::path root = dir_.path() / name;
      const fs::path kept = dir_.path() / (name + "-kept");
      auto service = testing::FakeNoteService::start("tok").value();
      auto other = testing::FakeNoteService::start("tok").value();
      const AppPaths app = device(name, *service);
      const fs::path store = store::local_store_path(app, "local-inspirations").value();
      for (const std::string& id : all) save_on(app, Json{{"id", id}, {"text", id}});
      ASSERT_EQ(pass_on(app)["pendingOps"], 0);
      ASSERT_EQ(service_ids(*service), all);
      if (GetParam() == Bound::kNone) {
        ASSERT_TRUE(inspiration_cloud_unbind(app).ok());
      } else if (GetParam() == Bound::kOther) {
        ASSERT_TRUE(inspiration_cloud_bind(app, clock_, "v", other->base_url()).ok());
      }
      // A delete the user was answered, then the one killed.
      remove_on(app, "inspiration:gone");
      const size_t renames =
          run_killed_at(root, kill_at, kept, [&] { remove_on(app, "inspiration:b"); });
      points = renames + 1;
      const bool answered = kill_at > renames;

      // What the user sees after the kill.
      put_back(kept, root);
      const Ids seen = ids_of(list_notes(app).value());
      ASSERT_FALSE(seen.contains("inspiration:gone"));
      ASSERT_TRUE(
          std::includes(seen.begin(), seen.end(), kept_by_nobody.begin(), kept_by_nobody.end()));
      if (answered) {
        ASSERT_FALSE(seen.contains("inspiration:b"));
      }

      // The kill's files again, the store lost while the program is down,
      // and the account's sync before any list. A damaged store met first
      // by the finish of the change the kill interrupted fails that sync,
      // which says so; the next one goes on.
      put_back(kept, root);
      loss.lose(store);
      if (GetParam() != Bound::kItself) {
        ASSERT_TRUE(inspiration_cloud_bind(app, clock_, "u", service->base_url()).ok());
      }
      if (Result<Json> first = sync_once(app, clock_, "tok", loopback_options()); !first.ok()) {
        EXPECT_THAT(first.status().message(), ::testing::HasSubstr(" is unreadable "));
      }
      const Json restored = pass_on(app);
      EXPECT_EQ(restored["pendingOps"], 0) << restored.dump();
      const Ids here = ids_of(store::list_store(app, "local-inspirations").value());
      for (const std::string& id : seen) EXPECT_TRUE(here.contains(id)) << id << " dropped";
      EXPECT_FALSE(here.contains("inspiration:gone"));
      if (answered) {
        EXPECT_FALSE(here.contains("inspiration:b"));
      }
      // The service lost nothing the user still saw.
      const Ids held = service_ids(*service);
      for (const std::string& id : seen) EXPECT_TRUE(held.contains(id)) << id;

      // A later loss brings back what the sync brought back, and no more.
      ASSERT_TRUE(atomic_write(store, "[]").ok());
      const Json again = pass_on(app);
      EXPECT_EQ(again["error"], nullptr) << again.dump();
      EXPECT_EQ(ids_of(store::list_store(app, "local-inspirations").value()), here);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bound, NoteDeleteKill,
                         ::testing::Values(Bound::kNone, Bound::kOther, Bound::kItself),
                         [](const ::testing::TestParamInfo<Bound>& info) -> std::string {
                           return name_of(info.param);
                         });

// A delete while another account is bound, whose record in account "u"'s
// cache cannot be written: the note is gone here, but the delete is not
// answered as done, since "u" still holds the note and its sync would bring
// it back. Tried again, the delete is answered, and "u"'s sync, with the
// store lost first, does not bring the note back.
TEST_F(SyncPassTest, ADeleteAnAccountNotBoundCouldNotRecordIsNotAnsweredAsDone) {
  const fs::path u_cache = account_ / "cache.json";
  for (const char* id : {"inspiration:a", "inspiration:b"}) save(Json{{"id", id}, {"text", id}});
  ASSERT_EQ(pass()["pendingOps"], 0);
  auto other = testing::FakeNoteService::start("tok").value();
  ASSERT_TRUE(inspiration_cloud_bind(app_, clock_, "v", other->base_url()).ok());

  const std::function<int(const char*)> refuse = [&](const char* target) {
    return u_cache == target ? EIO : 0;
  };
  Status refused;
  {
    auto gate = lock_note_changes(app_);
    ASSERT_TRUE(gate.ok());
    before_rename.store(&refuse);
    refused = store_note_delete(app_, clock_, "inspiration:b");
    before_rename.store(nullptr);
  }
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.message(),
              ::testing::StartsWith("The note was deleted here, but the sync of another account "
                                    "could not record it and may bring it back: "));
  EXPECT_FALSE(local("inspiration:b"));
  EXPECT_TRUE(load_cache(account_).unsent_deletes.empty());

  remove("inspiration:b");
  EXPECT_TRUE(load_cache(account_).unsent_deletes.contains("inspiration:b"));
  fs::remove(store::local_store_path(app_, "local-inspirations").value());
  ASSERT_TRUE(inspiration_cloud_bind(app_, clock_, "u", service_->base_url()).ok());
  EXPECT_EQ(pass()["pendingOps"], 0);
  EXPECT_EQ(ids_of(store::list_store(app_, "local-inspirations").value()), (Ids{"inspiration:a"}));
}

}  // namespace
}  // namespace kavro::notes::cloud
