// notes/cloud/local_changes.cpp
#include "notes/cloud/local_changes.h"

namespace kavro::notes::cloud {

Status record_local_change(const AppPaths&, const Json&) { return Status::Ok(); }

Status record_local_delete(const AppPaths&, std::string_view) { return Status::Ok(); }

}  // namespace kavro::notes::cloud
