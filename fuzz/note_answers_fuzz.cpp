// fuzz/note_answers_fuzz.cpp
// Arbitrary bytes as the cloud note service's answers (fuzz/loopback_answer.h
// cuts them into up to eight, served in turn): one whole sync pass of a bound
// account with one queued new note that has an image, so that the media
// prepare, upload and finalize answers, the create answer, the sync pages and
// the note records all come from the input. No crash, and the pass ends with
// a summary or an error text. One process-private folder, removed at exit.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "fuzz/loopback_answer.h"
#include "notes/cloud/cloud_state.h"
#include "notes/cloud/memory_client.h"
#include "notes/cloud/sync_pass.h"
#include "store/vault_config.h"

namespace cloud = kavro::notes::cloud;
namespace fs = std::filesystem;
using kavro::Json;

namespace {

struct Account {
  kavro::AppPaths app;
  fs::path folder;
};

// The app data, its binding to the loopback service and the note's image.
const Account& account() {
  static const Account* made = [] {
    // A pass writes its files crash-safely (fsync): in memory they cost far less.
    std::error_code ec;
    const fs::path parent =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (parent / "kavro-fuzz-notes-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    static const fs::path root = pattern;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
    kavro::AppPaths app = kavro::AppPaths::under(root);
    const cloud::AccountBinding binding{"user-1", kavro::fuzzing::LoopbackAnswer::instance().base(),
                                        "2026-01-01T00:00:00Z"};
    kavro::Result<fs::path> content = kavro::vault::content_dir(app, 0);
    kavro::Result<fs::path> folder = cloud::account_dir(app, binding.user_id);
    if (!cloud::write_binding(app, binding).ok() || !content.ok() || !folder.ok()) std::abort();
    fs::create_directories(*content / "note-1");
    if (!kavro::atomic_write(*content / "note-1" / "a.png", "png bytes").ok()) std::abort();
    return new Account{app, *folder};
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kavro::SystemClock clock;
  const Account& a = account();
  const Json note = Json::parse(R"({"id":"note-1","content":"text","version":1,
      "images":[{"file":"a.png"}],"createdAt":"2026-01-01T00:00:00Z"})");
  cloud::AccountCache cache;
  cache.records.push_back(note);
  const Json op = {
      {"entityId", "note-1"}, {"kind", "create"}, {"operationId", "op-1"}, {"payload", note}};
  if (!cloud::save_cache(a.folder, cache).ok() || !cloud::save_ops(a.folder, {op}).ok() ||
      !cloud::save_media_manifest(a.folder, {}).ok()) {
    std::abort();
  }
  kavro::fuzzing::LoopbackAnswer::instance().set_answers(kavro::fuzzing::LoopbackAnswer::answers_of(
      std::string_view(reinterpret_cast<const char*>(data), size), 8));
  kavro::Result<Json> summary =
      cloud::sync_once(a.app, clock, "token", cloud::note_service_http_options(std::nullopt));
  if (summary.ok() && !summary->is_object()) std::abort();
  return 0;
}
