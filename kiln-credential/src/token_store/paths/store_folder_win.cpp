// Windows half of store_folder.hpp: a store lives in the user's profile,
// whose access list is the system's; nothing is checked here.

#include "paths/store_folder.hpp"

namespace kiln_credential {

std::expected<void, TokenStoreError> check_store_folder(const std::filesystem::path&) { return {}; }

std::optional<std::string> store_file_problem(const std::filesystem::path&) { return std::nullopt; }

}  // namespace kiln_credential
