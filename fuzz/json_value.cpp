// The JSON value reader and writer. Properties checked on every input:
//  - parse() accepts exactly what an independent reader (nlohmann) accepts,
//    apart from what ours refuses on purpose (nesting 128 deep) or keeps on
//    purpose (numbers beyond double range, kept as text);
//  - what parse() reads, write() writes as text that parses to the same value
//    and is written the same again;
//  - the pull reader agrees with parse(): read_value() gives the same value
//    or the same error, capture_raw() a text of the same value, and
//    skip_value() accepts what parse() accepts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "support.hpp"

namespace {

using namespace common::json;

bool has_number_beyond_double(const Value& v) {
  switch (v.kind()) {
    case Kind::number: return !v.to_double().has_value();
    case Kind::array:
      for (const Value& e : v.as_array())
        if (has_number_beyond_double(e)) return true;
      return false;
    case Kind::object:
      for (const Member& m : v.as_object())
        if (has_number_beyond_double(m.value)) return true;
      return false;
    default: return false;
  }
}

void check_against_independent_reader(std::string_view text, const Result<Value>& ours) {
  // The other reader stops at a NUL byte, where ours sees trailing characters.
  if (text.find('\0') != std::string_view::npos) return;
  if (!ours && ours.error().message() == "recursion limit exceeded") return;
  const bool theirs = nlohmann::json::accept(text);
  if (ours && !theirs && has_number_beyond_double(*ours)) return;
  if (ours.has_value() != theirs)
    fuzz::fail(theirs ? "refuses JSON another reader accepts" : "accepts what another reader refuses",
               ours ? to_string(*ours) : ours.error().to_string());
}

void check_write_round_trip(const Value& value) {
  const std::string written = to_string(value);
  auto again = parse(written);
  if (!again) fuzz::fail("written value does not parse", written + "\n" + again.error().to_string());
  fuzz::require(*again == value, "written value parses to another value", written);
  fuzz::require(to_string(*again) == written, "value written twice gives two texts", written);
}

void check_pull_reader(std::string_view text, const Result<Value>& parsed) {
  {
    Reader r(text);
    auto v = r.read_value();
    Result<void> end = v ? r.finish() : Result<void>(tl::unexpect, v.error());
    if (parsed.has_value() != end.has_value())
      fuzz::fail("read_value and parse disagree on acceptance",
                 parsed ? to_string(*parsed) : parsed.error().to_string());
    if (parsed) {
      fuzz::require(*v == *parsed, "read_value and parse read different values", to_string(*parsed));
    } else {
      fuzz::require(end.error().to_string() == parsed.error().to_string(), "read_value and parse give different errors",
                    end.error().to_string() + "\n" + parsed.error().to_string());
    }
  }
  if (!parsed) return;
  {
    Reader r(text);
    auto raw = r.capture_raw();
    if (!raw || !r.finish()) fuzz::fail("capture_raw refuses what parse accepts", to_string(*parsed));
    auto reparsed = parse(*raw);
    fuzz::require(reparsed && *reparsed == *parsed, "captured text is another value", *raw);
  }
  {
    Reader r(text);
    fuzz::require(r.skip_value() && r.finish(), "skip_value refuses what parse accepts", to_string(*parsed));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const Result<Value> parsed = parse(text);
  check_against_independent_reader(text, parsed);
  if (parsed) check_write_round_trip(*parsed);
  check_pull_reader(text, parsed);
  return 0;
}
