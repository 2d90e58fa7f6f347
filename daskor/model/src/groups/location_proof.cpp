/*
 * Checks the H3 cell a location proof claims, tests whether one cell lies inside another, and
 * pulls the cell out of a geographic policy. Cell text is parsed to a 64-bit number here and then
 * judged by geo::h3. Proof validation is strict about letter case and reports which check failed,
 * while the containment test takes either case and answers only true or false.
 */
#include "daskor/groups/location_proof.hpp"

#include <fmt/format.h>

#include "daskor/directory/row_hash.hpp"
#include "daskor/geo/h3.hpp"

namespace daskor::groups {

common::json::Value LocationProof::to_row_value() const { return common::json::to_value(*this); }

std::string row_hash_location_proof(const LocationProof& proof) {
  return directory::row_hash_of_value(proof.to_row_value());
}

namespace location {
namespace {

enum class Digits { lower_only, either_case };

int hex_digit(char c, Digits digits) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (digits == Digits::either_case && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One optional "+", then one or more digits; the value must fit 64 bits
// (leading zeros are free).
std::optional<std::uint64_t> parse_hex_u64(std::string_view text, Digits digits) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int d = hex_digit(c, digits);
    if (d < 0) return std::nullopt;
    // Another digit needs four free bits at the top. Sixteen significant digits fit; a seventeenth
    // finds the top bits in use and is refused, while leading zeros keep the value at 0 and never
    // trip this.
    if (value >> 60 != 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(d);
  }
  return value;
}

// Text that is not hex and numbers that are not cells both come back as nullopt, so callers cannot
// tell them apart.
std::optional<std::uint64_t> read_cell(std::string_view text) {
  auto index = parse_hex_u64(text, Digits::either_case);
  if (!index || !geo::h3::is_valid_cell(*index)) return std::nullopt;
  return index;
}

}  // namespace

std::string ProofCellErrorCases::NotLowercase::message() const {
  return fmt::format("location_proof cell_id must be lowercase hex (got {})", cell_id);
}
std::string ProofCellErrorCases::NotHex::message() const {
  return fmt::format("location_proof cell_id is not hex: {}", cell_id);
}
std::string ProofCellErrorCases::NotACell::message() const {
  return fmt::format("location_proof cell_id is not a valid H3 cell: {}", cell_id);
}
std::string ProofCellErrorCases::ResolutionMismatch::message() const {
  return fmt::format("location_proof cell_resolution {} disagrees with cell_id's encoded resolution {}", claimed,
                     encoded);
}
std::string ProofCellError::message() const { return common::case_message(*this); }

tl::expected<std::uint64_t, ProofCellError> validate_location_proof_cell(std::string_view cell_id,
                                                                         std::uint8_t cell_resolution) {
  using Refused = tl::unexpected<ProofCellError>;
  // Upper case is looked for before parsing, so "8A" is reported as NotLowercase; the lower-only
  // parser would otherwise report it as NotHex.
  const bool has_upper = cell_id.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos;
  // Empty text is also reported as NotLowercase, so it never reaches the parser.
  if (cell_id.empty() || has_upper) return Refused(ProofCellError::NotLowercase{std::string(cell_id)});
  const auto index = parse_hex_u64(cell_id, Digits::lower_only);
  if (!index) return Refused(ProofCellError::NotHex{std::string(cell_id)});
  if (!geo::h3::is_valid_cell(*index)) return Refused(ProofCellError::NotACell{std::string(cell_id)});
  // The resolution is read only after the cell check, since resolution() would return four bits of
  // any number.
  const int encoded = geo::h3::resolution(*index);
  if (encoded != cell_resolution) return Refused(ProofCellError::ResolutionMismatch{cell_resolution, encoded});
  return *index;
}

bool h3_cell_within(std::string_view cell, std::string_view container) {
  const auto inner = read_cell(cell);
  const auto outer = read_cell(container);
  if (!inner || !outer) return false;
  const int outer_resolution = geo::h3::resolution(*outer);
  // A coarser cell cannot lie within a finer one, and parent() has no answer for a finer target.
  if (geo::h3::resolution(*inner) < outer_resolution) return false;
  // The inner cell is lifted to the container's resolution and compared: a resolution 9 cell is
  // within a resolution 7 one if its resolution 7 ancestor is that cell. A cell is within itself.
  return geo::h3::parent(*inner, outer_resolution) == outer;
}

// Yields the cell only for a policy whose cohort_subkind is "geographic"; an absent policy, a
// missing member or a non-string value gives nullopt. The text is returned as found, without
// checking that it names an H3 cell.
std::optional<std::string> policy_geographic_cell_id(const common::json::Value* policy) {
  if (!policy) return std::nullopt;
  const common::json::Value* subkind = policy->find("cohort_subkind");
  if (!subkind || !subkind->is_string() || subkind->as_string() != "geographic") return std::nullopt;
  const common::json::Value* constraint = policy->find("geographic_constraint");
  const common::json::Value* cell = constraint ? constraint->find("cell_id") : nullptr;
  if (!cell || !cell->is_string()) return std::nullopt;
  return cell->as_string();
}

}  // namespace location
}  // namespace daskor::groups
