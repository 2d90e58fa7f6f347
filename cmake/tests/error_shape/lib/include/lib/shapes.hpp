// What scripts/check_error_shape.py must find: each declaration of a
// Flagged type is a string error, each of a NotFlagged type is none.
#pragma once

namespace fixture {

common::Result<Flagged, std::string> on_one_line();
common::Task<common::Result<FlaggedAcrossLines,
                            std::string>> across_lines();
template <class T>
using FlaggedAlias = tl::expected<T, ::std::string>;
std::function<common::Result<void, std::string>(FlaggedCallback)> callback;
inline auto refusal() { return tl::unexpected<std::string>("Flagged"); }

common::Result<std::string, NotFlaggedError> text_on_success();
common::Task<common::Result<std::vector<std::string>, NotFlaggedError>> texts();
// common::Result<NotFlaggedInAComment, std::string>
/* common::Result<NotFlaggedInABlock,
   std::string> */
inline const char* text = "Result<NotFlaggedInALiteral, std::string>";
inline const char* raw = R"(Result<NotFlaggedInARawLiteral, std::string>)";
inline constexpr long limit = 1'000;
common::Result<NotFlaggedAfterASeparator, NotFlaggedError> after_separator();
inline bool ordered(int a, int b) { return a < b && b > NotFlaggedComparison(std::string()); }

}  // namespace fixture
