// base/json.h
// JSON conventions. `Json` keeps object members sorted by key (byte order):
// records and maps use it. `OrderedJson` keeps insertion order: typed payloads
// and results whose member order is part of the contract use it.
// Strict decoding lives in base/json_decode.h.
#pragma once

#include <nlohmann/json.hpp>

namespace kavro {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace kavro
