// The mesh node's configuration file, in its two syntaxes. The first byte
// picks the reader ('a' TOML, 'b' INI); the rest is the file's text.
//
// Properties: no text makes a reader crash, assert or reach undefined
// behaviour (the TOML reader's guard keeps from toml++ the texts it cannot
// read safely); the guard is idempotent (what it passes, it passes again
// unchanged), and toml++ reads whatever it passes without an assertion (the
// fuzz build keeps toml++'s assertions on); an accepted text is accepted
// again, with the same configuration, when a comment line is added at its
// end; an accepted configuration has distinct interface names, each of a
// type the node can start.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <toml++/toml.h>

#include "config/toml_guard.hpp"
#include "support.hpp"
#include "telvane_std/config/config.hpp"

namespace {

using telvane_std::config::Config;
using telvane_std::config::ConfigError;

void check_reader(std::string_view text, tl::expected<Config, ConfigError> (*read)(std::string_view)) {
  const auto first = read(text);
  if (!first) return;
  // A comment on a line of its own at the end changes nothing.
  const auto second = read(std::string(text) + "\n# a closing remark\n");
  if (!second) fuzz::fail("a comment line at the end turns an accepted text into a refusal", second.error().message());
  fuzz::require(first->telvane == second->telvane && first->interfaces == second->interfaces,
                "a comment line at the end changes the configuration", std::string(text));
  std::set<std::string> names;
  for (const auto& entry : first->interfaces) {
    fuzz::require(names.insert(entry.name).second, "two interfaces share a name", entry.name);
    fuzz::require(telvane_std::config::is_supported_type(entry.config.type), "an interface of an unknown type",
                  entry.config.type);
  }
}

// The guard's output is its own fixed point, and toml++ parses it (or
// refuses it with a parse error) without asserting.
void check_toml_guard(std::string_view text) {
  const auto guarded = telvane_std::config::detail::guard_toml(text);
  if (!guarded) return;
  const auto again = telvane_std::config::detail::guard_toml(*guarded);
  if (!again) fuzz::fail("the guard refuses its own output", again.error().message() + "\n" + *guarded);
  fuzz::require(*again == *guarded, "the guard changes its own output", *guarded);
  try {
    (void)toml::parse(*guarded);
  } catch (const toml::parse_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto selected = fuzz::select(data, size, 2);
  if (!selected) return 0;
  if (selected->reader == 0) {
    check_toml_guard(selected->text);
    check_reader(selected->text, telvane_std::config::parse_toml);
  }
  else
    check_reader(selected->text, telvane_std::ini_config::parse);
  return 0;
}
