// The mesh runtime's error texts: a fixed prefix per case, then the cause
// unchanged.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "telvane_std/error.hpp"

namespace telvane_std {
namespace {

// Both ways of rendering an Error, message() and fmt's formatter, are held to the same text, so
// neither can change alone. A case without a cause, such as NotRunning, is the bare sentence with
// no prefix and colon.
TEST(RuntimeError, EachCaseShowsItsPrefixAndCause) {
  const struct {
    Error error;
    // An owned string, since the I/O row is computed: the wording of connection_refused belongs to
    // the standard library, so the row asks an equal error_code for it.
    std::string text;
  } cases[] = {
      {error::NotRunning{}, "node event loop is not running"},
      {error::Storage{"failed to load identity: bad file"}, "storage error: failed to load identity: bad file"},
      {error::Config{"TCPServerInterface requires listen_port"},
       "configuration error: TCPServerInterface requires listen_port"},
      {error::Serialization{"packet_hashlist: expected array"}, "serialization error: packet_hashlist: expected array"},
      {error::Io{std::make_error_code(std::errc::connection_refused)},
       "I/O error: " + std::make_error_code(std::errc::connection_refused).message()},
      {error::Resource{telvane_core::resource::resource_error::InvalidRequest{}},
       "resource error: invalid resource request"},
      {error::Send{telvane_core::link::send_error::NoLink{}}, "send error: no link available"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
  EXPECT_EQ(Error(error::NotRunning{}).kind(), ErrorKind::NotRunning);
}

}  // namespace
}  // namespace telvane_std
