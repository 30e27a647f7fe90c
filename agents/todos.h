// agents/todos.h
// The user's to-dos: JSON records in the store "local-todos", each mirrored as
// a task note in the vault. The core sets or checks only `id`, `title`,
// `createdAt`, `updatedAt` and `completed`; every other member is kept exactly
// as the page sent it. Free functions, callable from any thread; the store
// serialises its own writes, and nothing else here is shared.
//
//   KAVRO_ASSIGN_OR_RETURN(Json saved, agents::todo_save(paths, clock, Json{{"title", "Call"}}));
#pragma once

#include <string_view>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::agents {

inline constexpr char kTodoStore[] = "local-todos";

// Every to-do, newest `createdAt` first, as a JSON array; the store's error
// text when it cannot be read. Withdraws the recorded deletions of to-dos
// still listed (store/deletion_acts.h); `clock` stamps a record set aside.
Result<Json> todo_list(const AppPaths& paths, const Clock& clock);

// Checks and completes `todo` (an object with a non-blank string `title`),
// then stores it and refreshes its task note:
//  - a missing, non-string or blank `id` becomes "todo:" and a fresh UUID;
//  - `createdAt` is set to now when absent, `updatedAt` always;
//  - `completed` becomes false when absent.
// Answers the stored record; when the task note could not be written, with
// "mirrorWarning": {"path", "reason"} beside it (store/vault_mirror.h).
// Errors: "Todo must be an object", "Todo title is required" (nothing
// written), or the store's error text (vault untouched).
Result<Json> todo_save(const AppPaths& paths, const Clock& clock, Json todo);

// Removes every to-do with `id` (none is not an error) and its task note,
// having first recorded the deletion beside the store for the WebDAV sync
// (store/deletion_acts.h). "Could not record the deletion for WebDAV sync:
// <reason>" when it cannot be recorded (nothing removed); when the removal
// fails, its error, and the deletion is withdrawn.
Status todo_delete(const AppPaths& paths, const Clock& clock, std::string_view id);

}  // namespace kavro::agents
