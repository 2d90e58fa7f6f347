// The shared error shape: built from a case (or from an error one case wraps),
// tested by case, and kind, display and equality derived from the cases.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "common/error_cases.hpp"
#include "common/json_error.hpp"
#include "common/operation_error.hpp"

namespace error_cases_test {

// A case with a fixed kind: being a static constant, it can be listed from the type alone, without
// an error object at hand.
struct Full {
  static constexpr std::string_view kind = "queue_full";
  int capacity = 0;
  std::string message() const { return fmt::format("queue full (capacity {})", capacity); }
};
struct Closed {
  static constexpr std::string_view kind = "queue_closed";
  std::string why;
  std::string message() const { return "queue closed: " + why; }
};

// The order of the template arguments is part of the contract: it sets each case's index and the
// order of all_kinds(). Swapping Full and Closed would change both.
struct Refused : common::ErrorCases<Full, Closed> {
  using ErrorCases::ErrorCases;
  std::string message() const { return common::case_message(*this); }
};

// A wrapper whose kind is the wrapped error's.
struct Queue {
  Refused error;
  // A function and not a constant, because the answer depends on which case the wrapped error
  // holds at run time.
  std::string_view kind() const noexcept { return error.kind(); }
  std::string message() const { return "queue: " + error.message(); }
};
struct Timeout {
  static constexpr std::string_view kind = "timeout";
  std::string message() const { return "timed out"; }
};
// Holds a whole Refused inside its Queue case, so kind and message of that case pass through two
// levels of holders.
struct TaskError : common::ErrorCases<Queue, Timeout> {
  using ErrorCases::ErrorCases;
  std::string message() const { return common::case_message(*this); }
};

// Kinds that are pinned codes: an enum whose values are the positions.
enum class Code : std::uint8_t { Busy = 0, Gone = 1 };
// Busy stands first in Coded because its enum value is 0: code and position have to agree.
struct Busy {
  static constexpr Code kind = Code::Busy;
  std::string message() const { return "busy"; }
};
struct Gone {
  static constexpr Code kind = Code::Gone;
  std::string message() const { return "gone"; }
};
struct Coded : common::ErrorCases<Busy, Gone> {
  using ErrorCases::ErrorCases;
  std::string message() const { return common::case_message(*this); }
};

// A holder with a field common to its cases, shown by its own to_string().
struct Located : common::ErrorCases<Full, Closed> {
  using ErrorCases::ErrorCases;
  std::string message() const { return common::case_message(*this); }
  // When a holder has a to_string() of its own, formatting uses that one, while message() stays
  // the text of the case alone.
  std::string to_string() const { return message() + " at " + std::to_string(offset); }
  // Belongs to the holder and not to a case, so it is set after construction and counts in
  // equality through the displayed text.
  int offset = 0;
};

TEST(ErrorCases, HoldsTheCaseItWasBuiltFrom) {
  // The holder is built by implicit conversion, which lets a function that returns the holder
  // simply return a case.
  const Refused full = Full{3};
  EXPECT_TRUE(full.is<Full>());
  EXPECT_FALSE(full.is<Closed>());
  EXPECT_EQ(full.index(), 0u);
  EXPECT_EQ(full.as<Full>().capacity, 3);
  // Asking for a case that is not held gives a null pointer and no failure, so get_if can serve as
  // test and access in one.
  EXPECT_EQ(full.get_if<Closed>(), nullptr);

  const Refused closed = Closed{"maintenance"};
  ASSERT_NE(closed.get_if<Closed>(), nullptr);
  EXPECT_EQ(closed.get_if<Closed>()->why, "maintenance");
  EXPECT_EQ(closed.index(), 1u);
  // Checked while compiling: positions and count are properties of the type and need no object.
  static_assert(Refused::position_of<Closed> == 1);
  static_assert(Refused::case_count == 2);
}

TEST(ErrorCases, KindDisplayAndFormattingComeFromTheCase) {
  const Refused closed = Closed{"maintenance"};
  EXPECT_EQ(closed.kind(), "queue_closed");
  EXPECT_EQ(Refused(Full{2}).kind(), "queue_full");
  EXPECT_EQ(closed.message(), "queue closed: maintenance");
  EXPECT_EQ(to_string(closed), "queue closed: maintenance");
  // Member function, free function, fmt and stream output must agree, since all four are ways to
  // show the same error.
  EXPECT_EQ(fmt::format("[{}]", closed), "[queue closed: maintenance]");
  std::ostringstream out;
  out << closed;
  EXPECT_EQ(out.str(), "queue closed: maintenance");
}

TEST(ErrorCases, EqualOnlyWithTheSameCaseAndText) {
  EXPECT_EQ(Refused(Full{3}), Refused(Full{3}));
  // Same case, different text: the capacity appears in the message, so 3 and 4 make unequal
  // errors.
  EXPECT_NE(Refused(Full{3}), Refused(Full{4}));
  EXPECT_NE(Refused(Closed{""}), Refused(Full{0}));
}

TEST(ErrorCases, AWrappedErrorConvertsToItsCaseAndLendsItsKind) {
  // No Queue is named here: the Refused finds the one case that wraps it. The kind then runs from
  // TaskError through Queue to Refused and ends at Full's "queue_full", while the message gains
  // the "queue: " prefix on the way.
  const TaskError wrapped = Refused(Full{1});
  ASSERT_TRUE(wrapped.is<Queue>());
  EXPECT_EQ(wrapped.kind(), "queue_full");
  EXPECT_EQ(wrapped.message(), "queue: queue full (capacity 1)");
  EXPECT_EQ(TaskError(Timeout{}).kind(), "timeout");
}

// Turns a missing all_kinds() into false rather than a compile error, so that the absence of the
// list can be asserted as well.
template <class E>
concept ListsKinds = requires {
  E::all_kinds();
};

// A binding layer lists a domain's codes from the type; a wrapper lends its
// kind only at run time, so its holder offers no list (TaskError).
TEST(ErrorCases, EveryFixedKindIsListedInOrder) {
  static_assert(Refused::all_kinds() == std::array<std::string_view, 2>{"queue_full", "queue_closed"});
  static_assert(Coded::all_kinds() == std::array<Code, 2>{Code::Busy, Code::Gone});
  static_assert(ListsKinds<Refused> && !ListsKinds<TaskError>);
  // Reads the list at the index of a held case, which ties the compile-time order to the positions
  // used at run time.
  for (const Refused& e : {Refused(Full{}), Refused(Closed{})}) EXPECT_EQ(Refused::all_kinds()[e.index()], e.kind());
}

TEST(ErrorCases, EnumKindsArePositions) {
  EXPECT_EQ(Coded(Busy{}).kind(), Code::Busy);
  EXPECT_EQ(Coded(Gone{}).kind(), Code::Gone);
  static_assert(std::is_same_v<Coded::Kind, Code>);
}

TEST(ErrorCases, AHolderShowsItsCommonFieldsThroughItsOwnToString) {
  Located e = Full{5};
  e.offset = 7;
  EXPECT_EQ(e.message(), "queue full (capacity 5)");
  EXPECT_EQ(fmt::format("{}", e), "queue full (capacity 5) at 7");
  Located other = Full{5};
  // Both hold Full{5}, but one displays "at 7" and the other "at 0", so they differ until the
  // offsets match.
  EXPECT_NE(e, other);
  other.offset = 7;
  EXPECT_EQ(e, other);
}

// The JSON reading error: every factory gives its case, kind and text; the
// position belongs to the holder and shows only in the display.
TEST(JsonErrorCases, EveryFactoryGivesItsKindAndText) {
  namespace json = common::json;
  // Each row owns its error together with the kind and text expected of it. The last row builds an
  // Error straight from a string, which must land in the "custom" case.
  const struct {
    json::Error error;
    std::string_view kind;
    const char* text;
  } rows[] = {
      {json::syntax_error(json::Syntax::trailing_comma), "syntax", "trailing comma"},
      {json::invalid_type(json::Unexpected::null(), "a string"), "invalid_type",
       "invalid type: null, expected a string"},
      {json::invalid_value(json::Unexpected::signed_integer(-1), "u64"), "invalid_value",
       "invalid value: integer `-1`, expected u64"},
      {json::invalid_length(4, "struct P with 5 elements"), "invalid_length",
       "invalid length 4, expected struct P with 5 elements"},
      {json::missing_field("a"), "missing_field", "missing field `a`"},
      {json::duplicate_field("a"), "duplicate_field", "duplicate field `a`"},
      {json::unknown_variant("X", {"a", "b"}), "unknown_variant", "unknown variant `X`, expected `a` or `b`"},
      {json::unknown_variant("X", {}), "unknown_variant", "unknown variant `X`, there are no variants"},
      {json::unknown_field("x", std::span<const std::string_view>{}), "unknown_field",
       "unknown field `x`, there are no fields"},
      {json::custom("bad"), "custom", "bad"},
      {json::Error("not parsed"), "custom", "not parsed"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.kind(), row.kind) << row.text;
    EXPECT_EQ(row.error.message(), row.text);
    // As long as no position is set, the display and the message are the same text.
    EXPECT_EQ(fmt::format("{}", row.error), row.text);
    EXPECT_FALSE(row.error.has_position());
  }

  json::Error placed = json::missing_field("a");
  placed.set_position(1, 7);
  // Setting a position leaves the message alone; only the formatted text gains the line and
  // column.
  EXPECT_EQ(placed.message(), "missing field `a`");
  EXPECT_EQ(fmt::format("{}", placed), "missing field `a` at line 1 column 7");
  EXPECT_NE(placed, json::missing_field("a"));
  json::Error same = json::missing_field("a");
  same.set_position(1, 7);
  EXPECT_EQ(placed, same);
  EXPECT_NE(placed, json::Error("missing field `a`", 1, 7));  // same display, another case
}

// The two cases may carry identical text, so the kind is what tells bad input from a failed
// operation.
TEST(OperationErrorCases, KindsNameTheInputOrTheOperation) {
  const common::OperationError input = common::OperationError::InvalidInput{"x: base64 decode failed"};
  const common::OperationError failed = common::OperationError::Failed{"x: base64 decode failed"};
  EXPECT_EQ(input.kind(), "invalid_input");
  EXPECT_EQ(failed.kind(), "operation_failed");
  EXPECT_EQ(input.message(), "x: base64 decode failed");
  EXPECT_NE(input, failed);  // same text, another case
}

}  // namespace error_cases_test
