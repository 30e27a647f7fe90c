// base/stale_temporaries.h
// Clearing away the temporaries of atomic_write ("{name}.{pid}-{seq}.tmp")
// that a killed writer left behind: such a file may hold a whole copy of a
// store or of the secret map. A temporary is kept only while a writer may
// still own it: its pid is this process, or a running process of this user
// that started before the temporary was last written (so a reused pid does not
// keep it). Free functions, safe from any thread; no state.
//
//   size_t removed = remove_stale_temporaries(app_data / "secrets");
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kavro {

// The pid in an atomic_write temporary's name "{name}.{pid}-{seq}.tmp"
// ({name} not empty, pid and seq decimal digits); absent for any other name.
std::optional<pid_t> temporary_writer_pid(std::string_view file_name);

// Removes the stale temporaries directly in `folder` (not in its subfolders):
// regular files and links of that naming pattern (a link is removed, never
// followed; folders are left alone). Answers how many were removed; a folder
// that cannot be read removes none.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);

}  // namespace kavro
