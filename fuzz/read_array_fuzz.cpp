// fuzz/read_array_fuzz.cpp
// Arbitrary bytes as a store file: read_array must never crash, whatever the
// file holds. What it reads must survive the written form unchanged: the
// serialised records parse back to equal records and serialise to the same
// bytes. One process-private folder, emptied after every input and removed at exit.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/json_text.h"
#include "store/record_store.h"

namespace {
namespace fs = std::filesystem;

const fs::path& work_dir() {
  // Never destroyed, so that the exit handler can still name it.
  static const fs::path* dir = [] {
    std::string pattern = (fs::temp_directory_path() / "kavro-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work_dir(), ec);
    });
    return new fs::path(pattern);
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = work_dir() / "index.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  kavro::Result<std::vector<kavro::Json>> records = kavro::store::read_array(file);
  if (records.ok()) {
    const std::string text = kavro::store::pretty_json_array(*records);
    kavro::Result<kavro::Json> again = kavro::store::parse_json_text(text);
    if (!again.ok() || *again != kavro::Json(*records)) std::abort();
    std::vector<kavro::Json> reread(again->begin(), again->end());
    if (kavro::store::pretty_json_array(reread) != text) std::abort();
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(work_dir(), ec)) fs::remove(entry.path(), ec);
  return 0;
}
