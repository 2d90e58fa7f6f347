// The durable texts a peer proved and has not acknowledged: when one whose
// link closed is given up on (its row goes again), on a clock of the test's
// own, and the table's cap.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "unanswered.hpp"

namespace {

using namespace std::chrono_literals;
using wendril::telvane::Hash16;
using wendril::telvane::LinkId;
using wendril::telvane::TextOfPeer;
using wendril::telvane::UnansweredTexts;
using Time = UnansweredTexts::Time;

constexpr auto kGreetingDelay = 1100ms;
const Time kStart{};

TextOfPeer unanswered_text(unsigned n) {
  TextOfPeer text{"peer-b", {}};
  text.second[0] = static_cast<std::uint8_t>(n >> 8);
  text.second[1] = static_cast<std::uint8_t>(n);
  return text;
}

LinkId link_numbered(std::uint8_t n) {
  LinkId link{};
  link.bytes[0] = n;
  return link;
}

Hash16 destination_numbered(std::uint8_t n) {
  Hash16 destination{};
  destination[0] = n;
  return destination;
}

// One text proved at 0 s on link 1 to destination 1, then what happens to
// it, then whether (and when) it is given up on: never before that time,
// always at it.
TEST(UnansweredTexts, ATextWhoseLinkClosedGoesAgainOnlyOnceItsPeerHeardAgainSentNoAnswer) {
  struct Announce {
    std::uint8_t destination;
    std::chrono::milliseconds at;
  };
  const struct {
    const char* name;
    std::optional<std::chrono::milliseconds> link_closed_at;
    std::vector<Announce> announces;
    std::optional<std::chrono::milliseconds> answered_at;
    std::optional<std::chrono::milliseconds> given_up_at;  // none: left to its acknowledgement's time-out
  } cases[] = {
      {"heard again after the close: the greeting and 14 s after the announce", 10s, {{1, 12s}}, {}, 27'100ms},
      {"heard again at the very close", 10s, {{1, 10s}}, {}, 25'100ms},
      {"a later announce within the wait leaves its end", 10s, {{1, 12s}, {1, 20s}}, {}, 27'100ms},
      {"a later announce after the wait leaves its end", 10s, {{1, 12s}, {1, 40s}}, {}, 27'100ms},
      {"the link closed, the peer not heard again", 10s, {}, {}, {}},
      {"heard only before the close", 10s, {{1, 9s}}, {}, {}},
      {"another peer heard after the close", 10s, {{2, 12s}}, {}, {}},
      {"the link stays up, the peer heard", {}, {{1, 12s}}, {}, {}},
      {"answered within the wait", 10s, {{1, 12s}}, 20s, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    UnansweredTexts table;
    const auto text = unanswered_text(1);
    table.keep(text, link_numbered(1), destination_numbered(1), kStart);
    if (k.link_closed_at) {
      table.closed({link_numbered(2)}, kStart + *k.link_closed_at - 1s);  // another link's close
      table.closed({link_numbered(1)}, kStart + *k.link_closed_at);
    }
    for (const auto& announce : k.announces) {
      auto wait = table.heard(destination_numbered(announce.destination), kStart + announce.at, kGreetingDelay);
      // Greeted at the greeting delay after an announce that makes it wait.
      if (wait) {
        EXPECT_EQ(wait->wait.greeting, kStart + announce.at + kGreetingDelay);
        // Only the first hearing after the close begins the text's wait.
        EXPECT_EQ(wait->begun, &announce == &k.announces.front()) << announce.at.count();
      }
    }
    if (k.answered_at) {
      EXPECT_TRUE(table.take_due(kStart + *k.answered_at).empty());
      table.forget(text);
    }
    if (k.given_up_at) {
      EXPECT_TRUE(table.take_due(kStart + *k.given_up_at - 1ms).empty());
      EXPECT_EQ(table.take_due(kStart + *k.given_up_at), std::vector<TextOfPeer>{text});
      EXPECT_FALSE(table.contains(text)) << "told once";
      EXPECT_TRUE(table.take_due(kStart + *k.given_up_at + 1h).empty());
    } else {
      EXPECT_TRUE(table.take_due(kStart + 24h).empty());
      EXPECT_EQ(table.contains(text), !k.answered_at);
    }
  }
}

// Its next attempt replaces what the first one's closed link said: the new
// attempt's link is up, and the text is not given up on at the end of the
// first one's wait.
TEST(UnansweredTexts, ANextAttemptProvedOnANewLinkIsNotGivenUpOnForTheOldLinksClose) {
  UnansweredTexts table;
  const auto text = unanswered_text(1);
  table.keep(text, link_numbered(1), destination_numbered(1), kStart);
  table.closed({link_numbered(1)}, kStart + 10s);
  ASSERT_TRUE(table.heard(destination_numbered(1), kStart + 12s, kGreetingDelay));
  table.keep(text, link_numbered(3), destination_numbered(1), kStart + 20s);
  EXPECT_TRUE(table.take_due(kStart + 24h).empty());
  EXPECT_TRUE(table.contains(text));
}

// Past 4,096 texts the longest proved is forgotten, whatever its key: the
// first proved here has the greatest key.
TEST(UnansweredTexts, PastItsCapTheLongestProvedTextIsForgotten) {
  ASSERT_EQ(UnansweredTexts::kMax, 4096u);
  UnansweredTexts table;
  const unsigned count = UnansweredTexts::kMax + 1;
  for (unsigned i = 0; i < count; ++i)
    table.keep(unanswered_text(count - i), link_numbered(1), destination_numbered(1),
               kStart + std::chrono::milliseconds(i));
  EXPECT_EQ(table.size(), UnansweredTexts::kMax);
  EXPECT_FALSE(table.contains(unanswered_text(count)));
  EXPECT_TRUE(table.contains(unanswered_text(count - 1)));
  EXPECT_TRUE(table.contains(unanswered_text(1)));
  // The texts kept still go again as before once their link closed.
  table.closed({link_numbered(1)}, kStart + 10s);
  ASSERT_TRUE(table.heard(destination_numbered(1), kStart + 10s, kGreetingDelay));
  EXPECT_EQ(table.take_due(kStart + 25'100ms).size(), UnansweredTexts::kMax);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
