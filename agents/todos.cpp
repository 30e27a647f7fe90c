// agents/todos.cpp
#include "agents/todos.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/uuid.h"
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
  // The to-do is stored: its task note, a copy, never fails the save (the
  // page keeps its input after an error, so a retry would store the to-do a
  // second time). A note that could not be written is logged and answered
  // beside the record as "mirrorWarning", so the page can say so rather than
  // report a copy that is not there.
  std::optional<vault::MirrorFailure> unwritten = vault::sync_task(paths, saved, clock);
  return vault::saved_answer(std::move(saved), unwritten);
}

Status todo_delete(const AppPaths& paths, std::string_view id) {
  KAVRO_RETURN_IF_ERROR(store::remove_store_value(paths, kTodoStore, id));
  vault::remove_entry(paths, id, "Tasks", std::nullopt);
  return Status::Ok();
}

}  // namespace kavro::agents
