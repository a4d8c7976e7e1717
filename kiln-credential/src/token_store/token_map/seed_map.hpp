#pragma once
// tokens.toml as a seed holds it, from the key phase, which reads the
// stored tokens' sealed texts, until the seed files its token and writes
// the map back. token_map_load_store.cpp implements it.
//
// A seed changes one token table of a map that may hold thousands. When the
// file has a written layout (written_layout.hpp), as nearly every file has,
// its text is kept and only that table is changed in it: no map is built
// and the text is not written anew, yet the bytes written are the ones
// `store_token_map` writes for the changed map. Any other file is read into
// a TokenMap and written by `store_token_map`.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kiln_credential/store_error.hpp"
#include "kiln_credential/token_map.hpp"
#include "token_map/written_layout.hpp"

namespace kiln_credential {

class SeedMap {
 public:
  // The empty map.
  SeedMap() = default;
  explicit SeedMap(TokenMap map) : map_(std::move(map)) {}
  // `text`, kept as it is, with its layout.
  SeedMap(std::string text, WrittenLayout layout) : text_(std::move(text)), layout_(std::move(layout)) {}

  // The number of stored tokens, every remote's.
  [[nodiscard]] std::size_t token_count() const;

  // Calls `visit` with the sealed text of every stored token, in the file's
  // order.
  template <typename Visit>
  void for_each_sealed_text(Visit&& visit) const {
    if (layout_) {
      for (const WrittenLayout::Token& token : layout_->tokens) visit(token.sealed.in(text_));
      return;
    }
    for (const RemoteIdentity& remote : map_.remotes) {
      for (const IdentityToken& token : remote.token) visit(std::string_view(token.token));
    }
  }

  // Files `token` under `remote` as `file_identity_token` (seed.hpp) does,
  // then writes the map as `store_token_map` does, with its failures and
  // log records. The map is used up.
  [[nodiscard]] std::expected<void, TokenStoreError> file_and_store(std::string_view remote,
                                                                    IdentityToken token) &&;

 private:
  TokenMap map_;  // without a layout
  std::string text_;
  std::optional<WrittenLayout> layout_;
};

// `load_token_map` for a seed: the same file, read the same way, with the
// same failures and log records (a missing file included, see
// `is_missing_token_map`).
[[nodiscard]] std::expected<SeedMap, TokenStoreError> load_seed_map();

}  // namespace kiln_credential
