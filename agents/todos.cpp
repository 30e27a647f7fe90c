// agents/todos.cpp
#include "agents/todos.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/uuid.h"
#include "store/deletion_acts.h"
#include "store/record_store.h"
#include "store/unicode_space.h"
#include "store/vault_mirror.h"

namespace kavro::agents {

Result<Json> todo_list(const AppPaths& paths, const Clock& clock) {
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path store_file,
                         store::local_store_path(paths, kTodoStore));
  std::vector<Json> todos;
  auto read_store = [&]() -> Result<std::set<std::string>> {
    KAVRO_ASSIGN_OR_RETURN(todos, store::list_store(paths, kTodoStore));
    std::set<std::string> ids;
    for (const Json& todo : todos) {
      if (auto id = todo.find("id"); id != todo.end() && id->is_string()) ids.insert(*id);
    }
    return ids;
  };
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(
          store::deletion_acts_path(store_file), ec))) {
    KAVRO_RETURN_IF_ERROR(read_store().status());
    return Json(std::move(todos));
  }
  // The page lists the to-dos as it opens: a deletion of a to-do still
  // listed (the program stopped between its record and the removal) is
  // withdrawn here, before a later loss of the store could make it delete
  // the to-do everywhere.
  KAVRO_RETURN_IF_ERROR(store::read_deletion_acts_with_store(store_file, clock, read_store).status());
  return Json(std::move(todos));
}

Result<Json> todo_save(const AppPaths& paths, const Clock& clock, Json todo) {
  if (!todo.is_object()) return InvalidArgument("Todo must be an object");
  const auto title = todo.find("title");
  if (title == todo.end() || !title->is_string() ||
      store::is_blank(title->get_ref<const std::string&>())) {
    return InvalidArgument("Todo title is required");
  }
  const auto id = todo.find("id");
  if (id == todo.end() || !id->is_string() || store::is_blank(id->get_ref<const std::string&>())) {
    todo["id"] = "todo:" + new_uuid_v4();
  }
  const std::string now = store::now(clock);
  if (!todo.contains("createdAt")) todo["createdAt"] = now;
  todo["updatedAt"] = now;
  if (!todo.contains("completed")) todo["completed"] = false;

  KAVRO_ASSIGN_OR_RETURN(Json saved, store::save_store_value(paths, kTodoStore, todo));
  // A to-do saved again under the id of one deleted (the page's undo) is no
  // longer deleted: its deletion, still waiting for a sync, goes. Best
  // effort: while the to-do is in the store its deletion counts for nothing.
  if (Result<std::filesystem::path> store_file = store::local_store_path(paths, kTodoStore);
      store_file.ok() && std::filesystem::exists(store::deletion_acts_path(*store_file))) {
    (void)store::withdraw_deletion_acts(*store_file, {saved["id"].get<std::string>()}, clock);
  }
  // The to-do is stored: its task note, a copy, never fails the save (the
  // page keeps its input after an error, so a retry would store the to-do a
  // second time). A note that could not be written is logged and answered
  // beside the record as "mirrorWarning", so the page can say so rather than
  // report a copy that is not there.
  std::optional<vault::MirrorFailure> unwritten = vault::sync_task(paths, saved, clock);
  return vault::saved_answer(std::move(saved), unwritten);
}

Status todo_delete(const AppPaths& paths, const Clock& clock, std::string_view id) {
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path store_file, store::local_store_path(paths, kTodoStore));
  // The deletion is recorded before the to-do leaves the store: the WebDAV
  // sync deletes on the server only what the user deleted here. Taken from
  // the store's absences, a store set aside as damaged, removed or replaced
  // by an older copy deleted on the server every to-do it lacked.
  // Both steps under the record's lock: a sync reading the store and the
  // record meanwhile sees both steps or neither, so the act it finds for a
  // to-do still stored (the program stopped between them) is one that did
  // not happen, and it withdraws that.
  const std::vector<std::string> ids = {std::string(id)};
  bool recorded = false;
  Status removed = store::record_deletion_acts_then(store_file, ids, store::now(clock), clock, [&] {
    recorded = true;
    return store::remove_store_value(paths, kTodoStore, id);
  });
  if (!recorded) {
    return Status(removed.code(),
                  "Could not record the deletion for WebDAV sync: " + removed.message());
  }
  KAVRO_RETURN_IF_ERROR(removed);
  vault::remove_entry(paths, id, "Tasks", std::nullopt);
  return Status::Ok();
}

}  // namespace kavro::agents
