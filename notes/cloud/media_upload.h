// notes/cloud/media_upload.h
// Uploads a note's audio and image files to the cloud note service: for
// each file not yet in the account's media manifest with the same SHA-256,
// prepare, PUT the bytes with the upload ticket, finalize, then the manifest
// is rewritten once at the end. The upload address the service names must
// stay on the service (same scheme, host and port), since it carries the
// token. Blocking; runs inside the sync pass, under its gate.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/app_paths.h"
#include "base/json.h"
#include "base/status.h"
#include "notes/cloud/memory_client.h"

namespace kavro::notes::cloud {

inline constexpr char kUploadLeavesServiceMessage[] = "server: media upload URL leaves the service";

// The number of files sent, or the error text of the first failure (the
// manifest is then not written).
Result<size_t> upload_record_media(const AppPaths& app, const MemoryClient& client,
                                   std::string_view token, const std::filesystem::path& account,
                                   const Json& note);

// Removes the note's files from the account's media manifest, so that the
// next upload sends them again (the service lost the note and its files).
Status forget_uploaded_media(const std::filesystem::path& account, std::string_view id);

// The full PUT address for the service's `upload_url`, or absent when it
// would leave the service.
std::optional<std::string> media_upload_address(std::string_view base, std::string_view upload_url);

}  // namespace kavro::notes::cloud
