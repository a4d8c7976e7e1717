// The pieces of one seed, each on its own: sealing a token, reading and
// writing the token map file at several sizes, a seed's change of a written
// map in its own text, making and rendering a traced error, and a log record
// on either side of the threshold. Run it from an
// optimised build (cmake --preset release); run.sh times whole seeds.
//
// The token map benchmarks work in a temporary base directory of their own,
// named by KILN_AUTH_PATH for the run, and remove it at the end.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kiln_base/environment.hpp"
#include "kiln_base/logging.hpp"
#include "kiln_credential/sealing.hpp"
#include "kiln_credential/store_error.hpp"
#include "kiln_credential/token_map.hpp"
#include "kiln_error_set/io_error.hpp"
#include "token_map/written_layout.hpp"

namespace {

using kiln_credential::IdentityToken;
using kiln_credential::RemoteIdentity;
using kiln_credential::TokenMap;

constexpr std::string_view kTarget = "kiln_credential::token_store";

// A 40-byte token, the size the whole-process comparison uses too.
constexpr std::string_view kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
static_assert(kToken.size() == 40);

void BM_SealUserToken(benchmark::State& state) {
  const std::vector<std::uint8_t> key(kiln_credential::kSealingKeyLength, 0x42);
  std::uint32_t counter = 1;
  for (auto _ : state) {
    auto sealed = kiln_credential::seal_user_token(key, counter++, kToken);
    if (!sealed) {
      state.SkipWithError("sealing failed");
      break;
    }
    benchmark::DoNotOptimize(sealed->data());
  }
}
BENCHMARK(BM_SealUserToken);

// A map of `count` remotes shaped like the ones seeds make: one token each,
// sealed text of a 40-byte token, the remote's root domain plus one more.
TokenMap make_map(std::size_t count) {
  const std::vector<std::uint8_t> key(kiln_credential::kSealingKeyLength, 0x42);
  TokenMap map;
  map.remotes.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    auto sealed = kiln_credential::seal_user_token(key, static_cast<std::uint32_t>(index + 1), kToken);
    IdentityToken token;
    token.user_id = fmt::format("user{}@example.com", index);
    token.token = sealed ? std::move(*sealed) : std::string();
    token.acceptable_root_domains = {fmt::format("host{}.example.com", index), "example.org"};
    RemoteIdentity remote;
    remote.remote = fmt::format("https://host{}.example.com/auth/repo{}", index, index);
    remote.token.push_back(std::move(token));
    map.remotes.push_back(std::move(remote));
  }
  return map;
}

// A base directory for one benchmark, named by KILN_AUTH_PATH while it lives.
class BenchStore {
 public:
  BenchStore() {
    char pattern[] = "/tmp/kiln-bench.XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
    previous_ = kiln_base::read_env("KILN_AUTH_PATH");
    (void)kiln_base::set_env("KILN_AUTH_PATH", path_.string());
  }
  ~BenchStore() {
    if (previous_) {
      (void)kiln_base::set_env("KILN_AUTH_PATH", *previous_);
    } else {
      (void)kiln_base::unset_env("KILN_AUTH_PATH");
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;

  [[nodiscard]] bool usable() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

void BM_LoadTokenMap(benchmark::State& state) {
  BenchStore store;
  const TokenMap map = make_map(static_cast<std::size_t>(state.range(0)));
  if (!store.usable() || !kiln_credential::store_token_map(map)) {
    state.SkipWithError("cannot write the token map");
    return;
  }
  for (auto _ : state) {
    auto loaded = kiln_credential::load_token_map();
    if (!loaded || loaded->remotes.size() != map.remotes.size()) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(loaded->remotes.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadTokenMap)->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// Includes the two flushes to disk of a durable replacement, which on most
// machines cost more than the text; BM_SerializeTokenMap shows the text alone.
void BM_StoreTokenMap(benchmark::State& state) {
  BenchStore store;
  const TokenMap map = make_map(static_cast<std::size_t>(state.range(0)));
  if (!store.usable()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  for (auto _ : state) {
    if (!kiln_credential::store_token_map(map)) {
      state.SkipWithError("store failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StoreTokenMap)->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// A written text is read by the scan of its layout. The same text with a
// comment at its end, as a hand-edited file might have, goes to toml++,
// which reads a large text in pieces on several threads. Either way the map
// read back must be the one written, in the same order.
void parse_token_map_text(benchmark::State& state, std::string_view appended) {
  const TokenMap map = make_map(static_cast<std::size_t>(state.range(0)));
  auto text = kiln_credential::serialize_token_map(map);
  if (!text) {
    state.SkipWithError("cannot write the text");
    return;
  }
  text->append(appended);
  if (auto read = kiln_credential::parse_token_map(*text); !read || *read != map) {
    state.SkipWithError("the map read back differs from the one written");
    return;
  }
  for (auto _ : state) {
    auto parsed = kiln_credential::parse_token_map(*text);
    benchmark::DoNotOptimize(parsed.has_value());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text->size()));
}

void BM_ParseTokenMap(benchmark::State& state) { parse_token_map_text(state, ""); }
BENCHMARK(BM_ParseTokenMap)->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_ParseTokenMapEditedByHand(benchmark::State& state) {
  parse_token_map_text(state, "# edited by hand\n");
}
BENCHMARK(BM_ParseTokenMapEditedByHand)->Arg(10)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_SerializeTokenMap(benchmark::State& state) {
  const TokenMap map = make_map(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto text = kiln_credential::serialize_token_map(map);
    benchmark::DoNotOptimize(text.has_value());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SerializeTokenMap)->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// What a seed does with the text of a map in the written layout instead of
// reading and writing the whole map: it finds where the remotes and token
// tables lie, then writes one token table in place of the first remote's.
// The table filed is the one already there, so the text keeps its size and
// its content from round to round.
void BM_FileTokenInWrittenText(benchmark::State& state) {
  const TokenMap map = make_map(static_cast<std::size_t>(state.range(0)));
  auto text = kiln_credential::serialize_token_map(map);
  if (!text || !kiln_credential::find_written_layout(*text)) {
    state.SkipWithError("the written text has no layout");
    return;
  }
  const std::string written = *text;
  const RemoteIdentity& first = map.remotes.front();
  for (auto _ : state) {
    auto layout = kiln_credential::find_written_layout(*text);
    if (!layout ||
        !kiln_credential::file_in_written_text(*text, *layout, first.remote, first.token.front())) {
      state.SkipWithError("filing failed");
      break;
    }
    benchmark::DoNotOptimize(text->data());
  }
  if (*text != written) state.SkipWithError("filing the same token changed the text");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text->size()));
}
BENCHMARK(BM_FileTokenInWrittenText)->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// A store failure as the store makes one: an I/O error wrapped with a
// context sentence, then its display and its structured rendering.
void BM_TracedErrorCreate(benchmark::State& state) {
  for (auto _ : state) {
    kiln_credential::TokenStoreError error = kiln_credential::TokenStoreError::wrap(
        kiln_error_set::IoError::other("Failed to acquire lock file"), "Failed to lock store file");
    benchmark::DoNotOptimize(&error);
  }
}
BENCHMARK(BM_TracedErrorCreate);

void BM_TracedErrorRender(benchmark::State& state) {
  const kiln_credential::TokenStoreError error = kiln_credential::TokenStoreError::wrap(
      kiln_error_set::IoError::other("Failed to acquire lock file"), "Failed to lock store file");
  for (auto _ : state) {
    std::string display = error.display();
    std::string debug = error.debug();
    benchmark::DoNotOptimize(display.data());
    benchmark::DoNotOptimize(debug.data());
  }
}
BENCHMARK(BM_TracedErrorRender);

// A record below the threshold is neither formatted nor emitted; one at or
// above it is formatted and handed to the callback.
void BM_LogRecord(benchmark::State& state) {
  const bool emitted = state.range(0) != 0;
  std::size_t received = 0;
  const kiln_base::LogHook previous = kiln_base::set_hook(kiln_base::LogHook{
      [&received](std::uint32_t, std::string_view, std::string_view message) { received += message.size(); },
      /*threshold=*/3});
  const std::uint32_t level = emitted ? 4 : 2;
  for (auto _ : state) {
    kiln_base::log(level, kTarget, "{}: {}", "Failed to lock store file", "the lock file is busy");
  }
  kiln_base::set_hook(previous);
  state.SetLabel(emitted ? "above the threshold" : "below the threshold");
  if (emitted && received == 0) state.SkipWithError("no record reached the callback");
  if (!emitted && received != 0) state.SkipWithError("a record below the threshold was emitted");
}
BENCHMARK(BM_LogRecord)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
