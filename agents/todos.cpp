// agents/todos.cpp
#include "agents/todos.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "store/deletion_acts.h"
#include "store/record_store.h"
#include "store/unicode_space.h"
#include "store/vault_mirror.h"

namespace kavro::agents {

Result<Json> todo_list(const AppPaths& paths) {
  KAVRO_ASSIGN_OR_RETURN(std::vector<Json> todos, store::list_store(paths, kTodoStore));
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
  const std::vector<std::string> ids = {std::string(id)};
  if (Status recorded = store::record_deletion_acts(store_file, ids, store::now(clock), clock);
      !recorded.ok()) {
    return Status(recorded.code(),
                  "Could not record the deletion for WebDAV sync: " + recorded.message());
  }
  if (Status removed = store::remove_store_value(paths, kTodoStore, id); !removed.ok()) {
    (void)store::withdraw_deletion_acts(store_file, ids, clock);  // the deletion did not happen
    return removed;
  }
  vault::remove_entry(paths, id, "Tasks", std::nullopt);
  return Status::Ok();
}

}  // namespace kavro::agents
