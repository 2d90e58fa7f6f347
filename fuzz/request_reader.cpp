// The HTTP server's request reader (wendril/http/src/request_reader.hpp)
// over what a client sends, split into reads: the input is the bytes in
// order, each "|~|" marking where one read ends and the next begins (a seed
// reads as the requests themselves). Up to four requests are read from one
// connection, as the server reads kept-alive requests.
//
// Properties: no input makes the reader crash or Beast's parser assert (the
// fuzz build keeps assertions on, so a Debug build's server is what runs),
// and no byte is handed to the parser twice (the checking parser); a head
// taken is at most the 16 KiB bound, however its bytes arrive; and the
// requests read are the same when every byte comes in one read, and so is
// whether reading then stops on a fault: how the bytes arrive changes
// nothing of what is read. (Which fault may differ: fed a head in parts,
// Beast waits for its blank line before it judges its fields, so a head
// with a bad field that the stream ends before its blank line is partial in
// parts and bad in one read.)

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "request_feed_harness.hpp"
#include "support.hpp"

namespace {

constexpr std::string_view kBetweenReads = "|~|";
constexpr std::size_t kRequests = 4;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += item + "\n";
  return out;
}

// The bodies read, and "(fault)" in place of why reading stopped, if it did.
std::vector<std::string> bodies_of(std::vector<std::string> read) {
  if (!read.empty() && (read.back().starts_with("head: ") || read.back().starts_with("body ended ")))
    read.back() = "(fault)";
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  std::vector<std::string> parts;
  std::string whole;
  for (std::size_t from = 0;;) {
    const std::size_t at = input.find(kBetweenReads, from);
    const std::string_view part = input.substr(from, at == std::string_view::npos ? at : at - from);
    if (!part.empty()) parts.emplace_back(part);
    whole += part;
    if (at == std::string_view::npos) break;
    from = at + kBetweenReads.size();
  }
  const auto split = http_test::read_from(parts, kRequests);
  for (const auto& request : split.requests)
    fuzz::require(!request.starts_with("threw: "), "the reader handed the parser bytes twice", request);
  if (split.most_head > http_test::kHeadLimit)
    fuzz::fail("a head over the bound was taken", std::to_string(split.most_head));
  const auto at_once = http_test::read_from({whole}, kRequests);
  if (bodies_of(split.requests) != bodies_of(at_once.requests))
    fuzz::fail("what is read depends on how the bytes arrive",
               joined(split.requests) + "-- in one read:\n" + joined(at_once.requests));
  return 0;
}
