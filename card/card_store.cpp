// card/card_store.cpp
#include "card/card_store.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "card/recording_card_manager.h"
#include "store/json_text.h"
#include "store/record_store.h"

namespace kavro::card {
namespace {

// Walks a store file's text and notes, for each element of its top-level
// array, the first key that one of the element's objects names twice (the
// parsed records keep only the last value of such a key, so it cannot be
// seen there).
class RepeatedKeyScan final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    open_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!open_.back().insert(k).second && open_.size() >= 2) repeated_.emplace(element_, k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    open_.emplace_back();
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

  // Element index -> the first key it names twice.
  const std::map<size_t, std::string>& repeated() const { return repeated_; }

 private:
  bool value() {
    if (open_.size() == 1) ++element_;
    return true;
  }
  bool close() {
    open_.pop_back();
    return value();
  }

  std::vector<std::set<std::string>> open_;  // keys of each open object (empty for arrays)
  size_t element_ = 0;                       // the top-level element being read
  std::map<size_t, std::string> repeated_;
};

}  // namespace

Result<std::optional<Json>> read_card_record(const AppPaths& app, std::string_view id) {
  // The store reads the file first: one that does not read fails here, and
  // is set aside by the store's own rule.
  KAVRO_RETURN_IF_ERROR(store::read_store(app, kCardStore).status());
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path path, store::local_store_path(app, kCardStore));
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> text, read_whole_file(path));
  if (!text) return std::optional<Json>();
  KAVRO_ASSIGN_OR_RETURN(Json parsed, store::parse_json_text(*text));
  if (!parsed.is_array()) return Error("Local store " + path.string() + " is not a JSON array");
  RepeatedKeyScan scan;
  (void)Json::sax_parse(text->begin(), text->end(), &scan);
  std::vector<Json> records = parsed.get<std::vector<Json>>();
  for (const Json* record : store::listing_order(records)) {
    auto it = record->is_object() ? record->find("id") : record->end();
    if (it == record->end() || !it->is_string() || *it != id) continue;
    const size_t index = static_cast<size_t>(record - records.data());
    if (auto repeated = scan.repeated().find(index); repeated != scan.repeated().end()) {
      return InvalidArgument("duplicate field `" + repeated->second + "`");
    }
    return std::optional<Json>(*record);
  }
  return std::optional<Json>();
}

}  // namespace kavro::card
