// models/hotwords.cpp
#include "models/hotwords.h"

#include "base/json.h"
#include "store/record_store.h"

namespace kavro::models {
namespace {

// Every occurrence of `from` replaced by `to`, scanning once from the start.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
  // Builds the result in a fresh string instead of editing `text` in place, so text produced by a
  // replacement is never searched again. For example, "AI" → "AI assistant" on "AI and AI" gives
  // "AI assistant and AI assistant". apply_hotwords only calls this with a non-empty `from`.
  std::string out;
  size_t pos = 0;
  while (true) {
    // The search resumes after the end of the last match, so matches never overlap: "aa" in "aaaa"
    // is found at 0 and 2, which gives "bb".
    size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  // Copies the tail after the last match, or the whole text when nothing matched.
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

Result<std::vector<Json>> list_hotword_packages(const AppPaths& app) {
  // All three calls forward to the record store under kHotwordStore, so ordering, replacing by id
  // and errors are decided there.
  return store::list_store(app, kHotwordStore);
}

Result<Json> save_hotword_package(const AppPaths& app, const Json& pkg) {
  return store::save_store_value(app, kHotwordStore, pkg);
}

Status delete_hotword_package(const AppPaths& app, std::string_view id) {
  return store::remove_store_value(app, kHotwordStore, id);
}

Result<std::vector<Json>> active_hotword_terms(const AppPaths& app,
                                               const std::optional<std::string>& package_id) {
  // When no package is chosen, the answer is an empty list and not an error.
  if (!package_id) return std::vector<Json>{};
  // Only a failed store read ends up as an error. A package id with no record gives an empty list.
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> record,
                         store::get_store_value(app, kHotwordStore, *package_id));
  if (!record) return std::vector<Json>{};
  const Json* enabled = json_member(*record, "enabled");
  // `enabled` must be the JSON boolean true. A string such as "true" counts as switched off.
  if (enabled == nullptr || !enabled->is_boolean() || !enabled->get<bool>()) {
    return std::vector<Json>{};
  }
  const Json* terms = json_member(*record, "terms");
  if (terms == nullptr || !terms->is_array()) return std::vector<Json>{};
  // Copies every element unfiltered; apply_hotwords decides per element whether it applies.
  return std::vector<Json>(terms->begin(), terms->end());
}

std::string apply_hotwords(std::string text, const std::vector<Json>& terms) {
  for (const Json& element : terms) {
    const Json* enabled = json_member(element, "enabled");
    // Only a boolean false switches a term off. A missing, null, true or non-boolean `enabled`
    // (for example "no") leaves it on.
    if (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) continue;
    std::string term = store::value_text(json_member(element, "term"));
    std::string replacement = store::value_text(json_member(element, "replacement"));
    // An entry with no replacement, or an empty one, leaves the text alone, so a plain hotword
    // changes nothing here.
    if (term.empty() || replacement.empty()) continue;
    // Each term works on the output of the terms before it: "x" → "y z" and then "z" → "w" turns
    // "x" into "y w".
    text = replace_all(text, term, replacement);
  }
  return text;
}

}  // namespace kavro::models
