// store/launch_repair.h
// The start-up clean-up of the folders the program writes: temporaries that
// killed writers left (base/stale_temporaries.h: a copy of a store or of the
// secret map may sit in one), and the vault notes' index settled after a
// write cut short (vault::repair_vault_notes). Best effort: it never fails the
// start, it reports what it could not do.
// Call once on the start-up thread, before the stores are used; no state.
//
//   LaunchRepair report = store::repair_on_launch(app, clock);
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/app_paths.h"
#include "base/clock.h"

namespace kavro::store {

// The folders swept: application data and each folder directly in it (the
// stores, "secrets", "local-vault", ...), the entries root there ("vault",
// "vault/Journal", "vault/Tasks"), the vault folder with "Journal" and
// "Tasks", and the capture folders of both layouts (vault on and off) with
// each folder directly in them (one per session). Existing folders only; links
// to folders are not followed.
std::vector<std::filesystem::path> folders_to_sweep(const AppPaths& app);

struct LaunchRepair {
  std::size_t temporaries_removed = 0;
  std::vector<std::string> problems;  // "<what>: <reason>", for the log
};

LaunchRepair repair_on_launch(const AppPaths& app, const Clock& clock);

}  // namespace kavro::store
