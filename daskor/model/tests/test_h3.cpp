/*
 * Checks the validity, resolution and parent functions of the h3 code, mostly against a JSON file
 * of vectors that each vector test reads afresh. Cells stand in that file as hex text, are turned
 * into 64-bit indexes, and are printed as text when a check fails.
 */
#include "daskor/geo/h3.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace h3 = daskor::geo::h3;

namespace h3_test {

nlohmann::json load_vectors() {
  std::ifstream in(std::string(VISTREL_VECTORS_DIR) + "/h3/h3_cells.json");
  return nlohmann::json::parse(in);
}

// Base 16 is given outright, so the text needs no 0x prefix; stoull throws on text that does not
// start with a number or does not fit 64 bits.
std::uint64_t from_hex(const std::string& text) { return std::stoull(text, nullptr, 16); }

TEST(H3Vectors, ValidCellsPassWithTheirResolution) {
  const auto vectors = load_vectors();
  // An empty list would let the loop pass without checking a single cell.
  ASSERT_FALSE(vectors["valid_cells"].empty());
  for (const auto& c : vectors["valid_cells"]) {
    const auto text = c["cell"].get<std::string>();
    const auto index = from_hex(text);
    EXPECT_TRUE(h3::is_valid_cell(index)) << text;
    EXPECT_EQ(h3::resolution(index), c["resolution"].get<int>()) << text;
  }
}

TEST(H3Vectors, InvalidCellsFail) {
  const auto vectors = load_vectors();
  ASSERT_FALSE(vectors["invalid_cells"].empty());
  for (const auto& c : vectors["invalid_cells"]) {
    const auto text = c["cell"].get<std::string>();
    EXPECT_FALSE(h3::is_valid_cell(from_hex(text))) << text;
  }
}

TEST(H3Vectors, ParentsMatch) {
  const auto vectors = load_vectors();
  ASSERT_FALSE(vectors["parents"].empty());
  for (const auto& c : vectors["parents"]) {
    const auto text = c["cell"].get<std::string>();
    const auto got = h3::parent(from_hex(text), c["parent_resolution"].get<int>());
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, from_hex(c["parent"].get<std::string>())) << text;
  }
}

TEST(H3, ParentRefusesFinerResolutionAndInvalidCells) {
  const auto cell = from_hex("8a2a1072b59ffff");
  ASSERT_TRUE(h3::is_valid_cell(cell));
  EXPECT_EQ(h3::resolution(cell), 10);
  EXPECT_FALSE(h3::parent(cell, 11).has_value());
  EXPECT_FALSE(h3::parent(cell, -1).has_value());
  EXPECT_FALSE(h3::parent(0xffffffffffffffffULL, 0).has_value());
  // Resolution 10 is the cell's own, so the parent is the cell itself and not a refusal.
  EXPECT_EQ(h3::parent(cell, 10), cell);
}

}  // namespace h3_test
