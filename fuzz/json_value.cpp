// The JSON value reader and writer. Properties checked on every input:
//  - parse() accepts exactly what an independent reader (nlohmann) accepts,
//    apart from what ours refuses on purpose (nesting 128 deep) or keeps on
//    purpose (numbers beyond double range, kept as text);
//  - what parse() reads, write() writes as text that parses to the same value
//    and is written the same again;
//  - the pull reader agrees with parse(): read_value() gives the same value
//    or the same error, capture_raw() a text of the same value, and
//    skip_value() accepts what parse() accepts;
//  - capture_raw_any_depth() accepts what parse() accepts and captures the
//    same text as capture_raw(), refuses what parse() refuses for any cause
//    but nesting, and, on a reader that refuses repeated names, agrees with
//    parse() under the signed-document options the same way;
//  - every refusal's text is short and printable whatever the input
//    (support.hpp), a repeated name's too.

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

// The other reader's verdict, with the id of its error when it refuses (406:
// a number beyond double range, which ours keeps as text on purpose).
class OtherReaderVerdict final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit OtherReaderVerdict(std::string_view text) { accepted_ = nlohmann::json::sax_parse(text, this); }
  bool accepted() const { return accepted_; }
  bool refused_only_for_number_range() const { return !accepted_ && error_id_ == 406; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    error_id_ = error.id;
    return false;
  }

 private:
  bool accepted_ = false;
  int error_id_ = 0;
};

void check_against_independent_reader(std::string_view text, const Result<Value>& ours) {
  // The other reader stops at a NUL byte, where ours sees trailing characters.
  if (text.find('\0') != std::string_view::npos) return;
  if (!ours && ours.error().message() == "recursion limit exceeded") return;
  // Asked of the other reader, not of our value: a later duplicate key can
  // replace the out-of-range number, so the value need not show it.
  const OtherReaderVerdict theirs(text);
  if (ours && theirs.refused_only_for_number_range()) return;
  if (ours.has_value() != theirs.accepted())
    fuzz::fail(theirs.accepted() ? "refuses JSON another reader accepts" : "accepts what another reader refuses",
               ours ? to_string(*ours) : ours.error().to_string());
}

void check_write_round_trip(const Value& value) {
  const std::string written = to_string(value);
  auto again = parse(written);
  if (!again) fuzz::fail("written value does not parse", written + "\n" + again.error().to_string());
  fuzz::require(*again == value, "written value parses to another value", written);
  fuzz::require(to_string(*again) == written, "value written twice gives two texts", written);
}

// What capture_raw_any_depth() of a reader made with `options` must do,
// against parse() with the same options.
void check_capture_any_depth(std::string_view text, const ParseOptions& options) {
  const Result<Value> parsed = parse(text, options);
  Reader r(text, Reader::Mode::text, options.max_depth, options.refuse_duplicate_names);
  auto raw = r.capture_raw_any_depth();
  const bool accepted = raw && r.finish();
  if (parsed) {
    if (!accepted) fuzz::fail("capture_raw_any_depth refuses what parse accepts", to_string(*parsed));
    Reader bounded(text, Reader::Mode::text, options.max_depth, options.refuse_duplicate_names);
    auto same = bounded.capture_raw();
    fuzz::require(same && *same == *raw, "capture_raw_any_depth and capture_raw capture different texts", *raw);
  } else if (accepted && parsed.error().message() != "recursion limit exceeded") {
    fuzz::fail("capture_raw_any_depth accepts what parse refuses", parsed.error().to_string());
  }
}

void check_pull_reader(std::string_view text, const Result<Value>& parsed) {
  check_capture_any_depth(text, ParseOptions{});
  check_capture_any_depth(text, kSignedDocument);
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
  if (!parsed) fuzz::refusal_is_bounded(parsed.error());
  if (auto signed_form = parse(text, kSignedDocument); !signed_form) fuzz::refusal_is_bounded(signed_form.error());
  check_against_independent_reader(text, parsed);
  if (parsed) check_write_round_trip(*parsed);
  check_pull_reader(text, parsed);
  return 0;
}
