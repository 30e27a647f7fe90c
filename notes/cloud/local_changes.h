// notes/cloud/local_changes.h
// The local change queue's entry points: a note save and a note delete hand
// their note (or id) on here, for the cloud note service's next pass. Until
// an account can be bound nothing is queued: both answer Ok and touch no
// file, as they do when no account is bound. Free functions; any thread.
#pragma once

#include <string_view>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::notes::cloud {

// After a note was saved (or its transcript written): `note` as stored.
Status record_local_change(const AppPaths& app, const Json& note);
// After a note was removed from its store.
Status record_local_delete(const AppPaths& app, std::string_view id);

}  // namespace kavro::notes::cloud
