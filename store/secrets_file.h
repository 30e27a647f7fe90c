// store/secrets_file.h
// The secret store used when no Secret Service can be reached: one JSON object
// (account name -> secret text) in <folder>/secrets.json. The folder is made
// 0700 and the file is created 0600 whatever the umask, and is replaced
// crash-safely; a folder or file that others may read or that belongs to
// another user is refused, never repaired or used.
// Thread- and process-safe: every operation holds an flock on the folder
// (shared to read, exclusive to change) for its whole read-modify-write.
#pragma once

#include <filesystem>

#include "store/secrets_backend.h"

namespace kavro::secrets {

class SecretFileBackend final : public SecretBackend {
 public:
  // Nothing is touched until the first operation.
  explicit SecretFileBackend(std::filesystem::path folder);

  // <folder>/secrets.json.
  const std::filesystem::path& file_path() const { return file_; }

  Result<std::optional<std::string>> read(std::string_view account) override;
  Status write(std::string_view account, std::string_view secret) override;
  Status erase(std::string_view account) override;
  std::optional<std::filesystem::path> file() const override { return file_; }

 private:
  const std::filesystem::path folder_;
  const std::filesystem::path file_;
};

// Where the file store lives: <app data>/secrets.
inline constexpr char kSecretFileFolder[] = "secrets";
inline constexpr char kSecretFileName[] = "secrets.json";

}  // namespace kavro::secrets
