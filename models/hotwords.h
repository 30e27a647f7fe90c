// models/hotwords.h
// Hotword packages: records of the store "local-hotwords" that the page keeps
// (`id`, `name`, `enabled`, `createdAt`, `updatedAt`, `terms`), the terms of
// a package in force for a job, and the corrections they apply to a
// transcript. No state or lock of its own: every call reads or rewrites the
// store file whole through the record store (store/record_store.h).
//
//   KAVRO_ASSIGN_OR_RETURN(std::vector<Json> terms, active_hotword_terms(app,
//   config.hotword_package_id())); std::string text = apply_hotwords(raw_text, terms);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::models {

inline constexpr char kHotwordStore[] = "local-hotwords";

// `local_transcription_list_hotword_packages`: every record, newest first.
Result<std::vector<Json>> list_hotword_packages(const AppPaths& app);
// `local_transcription_save_hotword_package`: saves `pkg` whole (replacing the
// record with its `id`); "Record id is required" without a string `id`.
Result<Json> save_hotword_package(const AppPaths& app, const Json& pkg);
// `local_transcription_delete_hotword_package`: removes every record with `id`.
Status delete_hotword_package(const AppPaths& app, std::string_view id);

// The terms of the package `package_id` when it exists and its `enabled` is
// JSON true: a copy of its `terms` array (every element, switched off or
// malformed ones too); otherwise none. A store failure is its message.
Result<std::vector<Json>> active_hotword_terms(const AppPaths& app,
                                               const std::optional<std::string>& package_id);

// Applies the corrections of `terms` in order: a term whose `enabled` is not
// JSON false, with a non-empty normalised `term` and `replacement`
// (store::value_text), replaces every occurrence of the term in the text as
// the earlier terms left it, in one left-to-right scan without overlaps.
std::string apply_hotwords(std::string text, const std::vector<Json>& terms);

}  // namespace kavro::models
