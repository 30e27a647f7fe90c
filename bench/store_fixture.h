// bench/store_fixture.h
// A fresh temporary folder standing for the program's data (under $TMPDIR,
// else /tmp), with one record store written from the given records through
// the real store; the folder goes with the fixture. Shared by the benches of
// the stores, the notes and the Recordings list. Single-threaded.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/json.h"
#include "store/record_store.h"

namespace kavro::bench {

// Writes `records` as the store `store` of `app`; the store file's path.
inline std::filesystem::path write_bench_store(const AppPaths& app, std::string_view store,
                                               const std::vector<Json>& records) {
  Result<std::filesystem::path> file = store::local_store_path(app, store);
  if (!file.ok() || !store::write_array(*file, records).ok()) std::abort();
  return *file;
}

struct StoreFixture {
  StoreFixture(std::string_view store, const std::vector<Json>& records) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavro-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    app = AppPaths::under(root);
    file = write_bench_store(app, store, records);
  }
  ~StoreFixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  StoreFixture(const StoreFixture&) = delete;
  StoreFixture& operator=(const StoreFixture&) = delete;

  std::filesystem::path root;
  AppPaths app = AppPaths(std::nullopt, std::nullopt, std::nullopt);
  std::filesystem::path file;  // the store file
};

}  // namespace kavro::bench
