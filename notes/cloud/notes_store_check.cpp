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
  return look;
}

std::vector<std::string> restore_after_set_aside(AccountCache& cache,
                                                 const std::set<std::string>& copies) {
  cache.notes_set_aside = copies;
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
