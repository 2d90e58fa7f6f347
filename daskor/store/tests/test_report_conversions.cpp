// The per-entry conversions of reports, and the chunk entries of a chunk-DAG
// blob body's JSON form.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "daskor/content/blob_body.hpp"
#include "daskor/store/analytics/report_conversions.hpp"

namespace report_conversions_test {

using daskor::store::group_summary;
using daskor::store::GroupSummary;
using daskor::store::index_records_by_key;
using daskor::store::ScoredItem;
using daskor::store::share_of_total;

// A zero total gives 0.0 for each key and not NaN (0/0) or infinity (5/0), and the keys stay in
// the result. The shares 1/4 and 3/4 are exact in binary, so they can be compared for equality.
TEST(ShareOfTotal, CountsOverTheTotalAndZeroForAnEmptyTotal) {
  EXPECT_EQ(share_of_total({{"b", 3}, {"a", 1}}, 4), (std::map<std::string, double>{{"a", 0.25}, {"b", 0.75}}));
  const auto none = share_of_total({{"a", 0}, {"b", 5}}, 0);
  ASSERT_EQ(none.size(), 2u);
  for (const auto& [key, share] : none) {
    EXPECT_FALSE(std::isnan(share)) << key;
    EXPECT_EQ(share, 0.0) << key;
  }
  EXPECT_TRUE(share_of_total({}, 7).empty());
}

TEST(GroupSummary, MeansCountOnlyTheScoresPresent) {
  const std::map<std::string, std::vector<ScoredItem>> groups{
      {"scored", {{1.0, std::nullopt}, {3.0, std::nullopt}, {std::nullopt, 5.0}}},
      {"both", {{2.0, 4.0}}},
      {"unscored", {{}, {}}},
      {"empty", {}},
  };
  // Rows come in key order. For "scored" the first mean is (1 + 3) / 2 = 2 and the second 5 / 1 =
  // 5; the last number counts items with at least one score, so "both" gives 1 though its item has
  // two.
  EXPECT_EQ(group_summary(groups), (std::vector<GroupSummary>{
                                       {"both", 1, 2.0, 4.0, 1},
                                       {"empty", 0, 0.0, 0.0, 0},
                                       {"scored", 3, 2.0, 5.0, 3},
                                       {"unscored", 2, 0.0, 0.0, 0},
                                   }));
}

TEST(IndexRecordsByKey, TheLaterRecordUnderAKeyStays) {
  struct Report {
    std::string key;
    int value = 0;
  };
  // The second "a" replaces the first, so three records leave two entries.
  const auto by_key =
      index_records_by_key(std::vector<Report>{{"a", 1}, {"b", 2}, {"a", 3}}, [](const Report& r) { return r.key; });
  ASSERT_EQ(by_key.size(), 2u);
  EXPECT_EQ(by_key.at("a").value, 3);
  EXPECT_EQ(by_key.at("b").value, 2);
}

TEST(ChunkManifestEntries, ShaIsLowerCaseHexInByteOrderAndSizeTheFullRange) {
  daskor::content::ManifestEntry first;
  // Two bytes are changed below, which leaves 30 bytes or 60 hex digits of f after 00ab.
  first.sha.fill(0xff);
  first.sha[0] = 0x00;
  first.sha[1] = 0xab;
  first.size = 0;
  daskor::content::ManifestEntry largest;
  // The highest 32-bit unsigned value, which a signed 32-bit conversion would print as -1.
  largest.size = 4294967295u;
  const daskor::content::ChunkManifest manifest{1, 4294967295u, {first, largest}};
  EXPECT_EQ(daskor::content::blob_body_json(manifest),
            "{\"chunk_dag\":{\"chunks\":[{\"sha\":\"00ab" + std::string(60, 'f') + "\",\"size\":0},{\"sha\":\"" +
                std::string(64, '0') + "\",\"size\":4294967295}],\"total_size\":4294967295,\"v\":1}}");
}

}  // namespace report_conversions_test
