// The channel-token secrets, read from a file of their own: one secret per line, at most
// two (the backend signs with the first; the relay accepts either, for rotation). The file
// must be a regular file that others cannot read and neither group nor others can write:
// whoever reads it can be any user's page.
#pragma once

#include <string>
#include <vector>

#include "errors/expected.hpp"

namespace kartozweb::relay {

inline constexpr std::size_t kMinSecretLength = 32;
inline constexpr std::size_t kMaxSecrets = 2;

// The error text names the file and what is wrong with it, never a secret.
Expected<std::vector<std::string>, std::string> ReadSecretsFile(const std::string& path);

// The same rules on the file's text (blank lines and lines starting with '#' skipped).
Expected<std::vector<std::string>, std::string> ParseSecrets(std::string_view text);

}  // namespace kartozweb::relay
