// card/card_store.h
// Reads the card's own records ("settings", "device") from the store
// `recording-card` by the card records' reading rule: a record that names a
// key twice, in any object of it, is an error and not a record. Reads the
// store file on the calling thread; no shared state.
#pragma once

#include <optional>
#include <string_view>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::card {

// The record `id` as the store's get_store_value finds it (the first in
// listing order); absent when there is none. Fails with the store's error
// (a file that does not read is set aside by the store), or with
// "duplicate field `<key>`" when that record names a key twice.
Result<std::optional<Json>> read_card_record(const AppPaths& app, std::string_view id);

}  // namespace kavro::card
