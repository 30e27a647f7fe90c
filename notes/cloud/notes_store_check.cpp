// notes/cloud/notes_store_check.cpp
#include "notes/cloud/notes_store_check.h"

#include <mutex>

#include "base/log.h"
#include "notes/cloud/service_form.h"
#include "notes/cloud/state_commit.h"
#include "store/record_store.h"
#include "store/set_aside.h"

namespace kavro::notes::cloud {

Result<NotesStoreLook> look_at_notes_store(const AppPaths& app, const Clock& clock,
                                           const AccountCache& cache) {
  KAVRO_ASSIGN_OR_RETURN(const std::filesystem::path path,
                         store::local_store_path(app, kNotesStore));
  NotesStoreLook look;
  {
    // The first reader of a damaged store sets it aside; when that is this
    // pass, the pass must say so, or nothing would.
    std::unique_lock<std::mutex> lock = store::lock_store(path);
    Result<std::vector<Json>> notes = store::read_array(path, clock);
    if (!notes.ok()) look.damage = notes.status().message();
  }
  look.copies = store::set_aside_copies(path);
  for (const std::string& name : look.copies) {
    if (!cache.notes_set_aside.contains(name)) look.set_aside_since = true;
  }
  Result<std::uint64_t> count = store::set_aside_count(path);
  if (count.ok()) {
    look.count = *count;
    const std::uint64_t seen = cache.notes_set_aside_count.value_or(0);
    if (*count != seen) look.set_aside_since = true;
  } else {
    logging::log_warn(kLogTarget, "The note store's count of set-asides does not read (" +
                                      count.status().message() +
                                      "); the sync takes the note store for set aside");
    look.set_aside_since = true;
  }
  return look;
}

std::vector<std::string> restore_after_set_aside(AccountCache& cache, const NotesStoreLook& look) {
  cache.notes_set_aside = look.copies;
  if (look.count) cache.notes_set_aside_count = look.count;
  cache.cursor.clear();
  std::vector<std::string> ids;
  for (const Json& record : cache.records) {
    const Json* id = member_of(record, "id");
    if (id != nullptr && id->is_string() && checked_note_folder(id->get<std::string>())) {
      ids.push_back(id->get<std::string>());
    }
  }
  return ids;
}

}  // namespace kavro::notes::cloud
