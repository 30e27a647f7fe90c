// store/launch_repair.cpp
#include "store/launch_repair.h"

#include <set>

#include "base/stale_temporaries.h"
#include "store/vault_config.h"
#include "store/vault_mirror_markdown.h"
#include "store/vault_notes.h"

namespace kavro::store {
namespace fs = std::filesystem;
namespace {

bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is not a folder here. Any error,
  // such as a missing path, yields a type other than directory, and so false.
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// Adds `folder` and, with `children`, each folder directly in it.
void add(std::vector<fs::path>& out, std::set<fs::path>& seen, const fs::path& folder,
         bool children) {
  // A missing folder or a link is skipped together with its children.
  if (!is_real_folder(folder)) return;
  // The set holds the normal form of each path, so a folder reached from two lists, such as a
  // child of the data folder that is also named below, is listed once.
  if (seen.insert(folder.lexically_normal()).second) out.push_back(folder);
  if (!children) return;
  std::error_code ec;
  // The first listing error quietly ends the walk, and folders already added stay in the list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_real_folder(it->path()) && seen.insert(it->path().lexically_normal()).second) {
      out.push_back(it->path());
    }
  }
}

}  // namespace

// When app_data_dir fails, the data-side folders are skipped without any report. The vault side is
// added only when vault_user_dir succeeds and holds a path.
std::vector<fs::path> folders_to_sweep(const AppPaths& app) {
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  if (Result<fs::path> data = app.app_data_dir(); data.ok()) {
    add(out, seen, *data, /*children=*/true);
    for (const char* sub : {vault::kJournalFolder, vault::kTasksFolder}) {
      add(out, seen, *data / "vault" / sub, false);
    }
    for (const char* capture :
         {"inspirations", "live-translations/recovery", "audio-edits", "recordings/card"}) {
      add(out, seen, *data / capture, true);
    }
  }
  if (Result<std::optional<fs::path>> vault = vault::vault_user_dir(app); vault.ok() && *vault) {
    const fs::path& root = **vault;
    add(out, seen, root, false);
    for (const char* sub : {vault::kJournalFolder, vault::kTasksFolder}) {
      add(out, seen, root / sub, false);
    }
    for (const char* capture :
         {"Inspirations", "Recordings", "Transcriptions", "Recordings/Card"}) {
      add(out, seen, root / capture, true);
    }
  }
  return out;
}

LaunchRepair repair_on_launch(const AppPaths& app, const Clock& clock) {
  LaunchRepair report;
  for (const fs::path& folder : folders_to_sweep(app)) {
    // The temporaries are swept before the notes index is repaired.
    report.temporaries_removed += remove_stale_temporaries(folder);
  }
  // A notes failure does not fail the call; it becomes a "vault notes index: <reason>" line in
  // problems.
  if (Status notes = vault::repair_vault_notes(app, clock); !notes.ok()) {
    report.problems.push_back("vault notes index: " + notes.message());
  }
  return report;
}

}  // namespace kavro::store
