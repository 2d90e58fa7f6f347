// The schema tests' way into the store's migration runner, as a program of
// its own: the tests need databases the engine's own runner left at a chosen
// version, and a copy of a store opened in memory, but the library exports
// nothing for them to reach the store with. Linked with the store's static
// library, it runs the very code an engine's open runs.
//
//   daskor_schema_tool migrate <dsn> [<last version>]   prints the versions applied ("1,3,...")
//   daskor_schema_tool memory-copy <path>               writes a store opened on "sqlite::memory:" to <path>
//
// Exit status 0 on success; 1 with the runner's or SQLite's text on stderr;
// 2 on unusable arguments.

#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "common/runtime.hpp"
#include "daskor/db/db.hpp"
#include "daskor/store/migrate_to_version.hpp"
#include "daskor/store/open_store.hpp"
#include "daskor/store/store.hpp"

namespace {

int usage() {
  std::cerr << "usage: daskor_schema_tool migrate <dsn> [<last version>] | memory-copy <path>\n";
  return 2;
}

int migrate(std::string_view dsn, std::optional<std::int32_t> last_version) {
  auto applied = daskor::store::migrate_to_version(dsn, last_version);
  if (!applied) {
    std::cerr << applied.error().message() << '\n';
    return 1;
  }
  std::cout << *applied << '\n';
  return 0;
}

// VACUUM INTO on the store's own connection: the in-memory database can be
// read like a file afterwards.
int memory_copy(const std::string& path) {
  auto runtime = common::Runtime::create();
  auto dsn = daskor::store::StoreDsn::parse("sqlite::memory:");
  if (!dsn) {
    std::cerr << dsn.error().message() << '\n';
    return 1;
  }
  auto store = runtime->block_on(daskor::store::open_store(runtime, *dsn));
  if (!store) {
    std::cerr << store.error().message() << '\n';
    return 1;
  }
  auto copy = [path](daskor::db::Db& db) -> std::string {
    daskor::db::SqlValues values;
    values.text(path);
    auto copied = db.execute("VACUUM INTO $1", values);
    return copied ? std::string() : copied.error().message();
  };
  auto ran = runtime->block_on(store->lane().run(std::move(copy)));
  // A stopped runtime runs no lane job any more, so the store may close.
  runtime->shutdown();
  store->close();
  const std::string failure = ran ? *ran : ran.error().message();
  if (!failure.empty()) {
    std::cerr << failure << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view command = argv[1];
  if (command == "memory-copy" && argc == 3) return memory_copy(argv[2]);
  if (command != "migrate" || argc > 4) return usage();
  std::optional<std::int32_t> last_version;
  if (argc == 4) {
    const std::string_view text = argv[3];
    std::int32_t version = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
    if (ec != std::errc() || end != text.data() + text.size()) return usage();
    last_version = version;
  }
  return migrate(argv[2], last_version);
}
