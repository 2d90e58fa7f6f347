// What every cursor-paged listing shares: the page limit, the cursor version
// check, reading an optional cursor argument, and the page itself.
//
// Plain values and pure functions: a page owns its items (keyset_page takes
// them by value), a cursor its keys; check functions borrow their texts for the
// call. Safe from any thread like any value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "common/error_cases.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/time.hpp"

namespace daskor::read {

// The only cursor format the listings hand out and accept.
inline constexpr std::string_view kCursorVersion = "v1";
inline constexpr std::int64_t kMaxPageLimit = 10000;

enum class Backend : std::uint8_t { sqlite, postgres };

// PagingError's kinds: each case's position in its list.
enum class PagingErrorKind : std::uint8_t { invalid_argument, invalid_cursor };

// A refused page request. The two cases are the listings' "invalid argument"
// (limit) and "invalid cursor" (version, keyset value) read errors; the
// listing wraps the text in its own error type.
struct PagingErrorCases {
  // "limit must be in [1, 10000], got 0" and the like.
  struct InvalidArgument {
    static constexpr PagingErrorKind kind = PagingErrorKind::invalid_argument;
    std::string text;
    std::string message() const { return text; }
  };
  // "TaskCursor version v2 unsupported; v1 only" and the like.
  struct InvalidCursor {
    static constexpr PagingErrorKind kind = PagingErrorKind::invalid_cursor;
    std::string text;
    std::string message() const { return text; }
  };
};

class PagingError : public PagingErrorCases,
                    public common::ErrorCases<PagingErrorCases::InvalidArgument, PagingErrorCases::InvalidCursor> {
 public:
  using ErrorCases::ErrorCases;
  std::string message() const;
};

template <class T>
using PagingResult = tl::expected<T, PagingError>;

// How the refusal of a limit is worded: the trace-summary listing says
// "1..=10000", every other listing "[1, 10000]".
enum class LimitWording : std::uint8_t { bracketed, inclusive_range };

// The limit as a count when 1 <= limit <= 10000, else an invalid argument
// naming the limit as passed.
PagingResult<std::size_t> check_page_limit(std::int64_t limit, LimitWording wording = LimitWording::bracketed);

// "<cursor_name> version <v> unsupported; v1 only" (SQLite) or
// "...; v0.5.5 ships v1" (PostgreSQL) unless `version` is exactly "v1".
PagingResult<void> check_named_cursor_version(std::string_view cursor_name, std::string_view version, Backend backend);

// The keyset cursor of a newest-first listing: the format version, then the
// time and the id of the last item of the page just returned. The next page
// holds the items whose (time, id) pair is strictly below the cursor's. The
// reader accepts any version text; check_version() is the listing's gate.
//
// `Keys` names the record and its members:
//   struct Keys {
//     static constexpr std::string_view name = "TaskCursor";
//     static constexpr std::string_view time_key = "last_earliest_at";
//     static constexpr std::string_view id_key = "last_task_id";
//     // optional, for a refusal text other than check_named_cursor_version's:
//     // static PagingResult<void> refuse_version(std::string_view version, Backend);
//     // optional, for ids that are UUIDs (the listing refuses any other text):
//     // static constexpr bool uuid_id = true;
//   };
template <class Keys>
struct KeysetCursor {
  static constexpr std::string_view kName = Keys::name;
  static constexpr bool kUuidId = [] {
    if constexpr (requires { Keys::uuid_id; })
      return Keys::uuid_id;
    else
      return false;
  }();

  std::string version;
  common::UtcTime last_at;
  std::string last_id;

  // The cursor handed out after a full page whose last item is (at, id).
  static KeysetCursor after(common::UtcTime at, std::string id) {
    return KeysetCursor{std::string(kCursorVersion), at, std::move(id)};
  }

  PagingResult<void> check_version(Backend backend) const {
    if constexpr (requires { Keys::refuse_version(version, backend); }) {
      if (version == kCursorVersion) return {};
      return Keys::refuse_version(version, backend);
    } else {
      return check_named_cursor_version(kName, version, backend);
    }
  }

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<KeysetCursor>(Keys::name, field("version", &KeysetCursor::version),
                                               field(Keys::time_key, &KeysetCursor::last_at),
                                               field(Keys::id_key, &KeysetCursor::last_id));
    return r;
  }
  friend bool operator==(const KeysetCursor&, const KeysetCursor&) = default;
};

// A cursor argument: none starts at the first page; any given text must read
// as a cursor. JSON null or any other value is the reader's error, never a
// silent first page.
template <class Cursor>
common::json::Result<std::optional<Cursor>> read_cursor_argument(std::optional<std::string_view> cursor_json) {
  if (!cursor_json) return std::optional<Cursor>();
  auto cursor = common::json::from_text<Cursor>(*cursor_json);
  if (!cursor) return tl::unexpected(std::move(cursor.error()));
  return std::optional<Cursor>(std::move(*cursor));
}

// One page of a listing: the items in keyset order, and the cursor of the
// next page, written as null when there is none.
template <class Item, class Cursor>
struct ListPage {
  std::vector<Item> items;
  std::optional<Cursor> next_cursor;

  // The page for `items` fetched with `limit`: a next cursor (from the last
  // item) only when the page is full. A full last page therefore hands out a
  // cursor whose page is empty.
  template <class CursorOf>
  static ListPage of(std::vector<Item> items, std::size_t limit, CursorOf&& cursor_of) {
    ListPage page{std::move(items), std::nullopt};
    if (!page.items.empty() && page.items.size() == limit) page.next_cursor = cursor_of(page.items.back());
    return page;
  }

  static const auto& json_record() {
    using namespace common::json;
    static const auto r = record<ListPage>("ListPage", field("items", &ListPage::items),
                                           field("next_cursor", &ListPage::next_cursor).write_null());
    return r;
  }
  friend bool operator==(const ListPage&, const ListPage&) = default;
};

// The page of a keyset listing whose cursor takes the last item's time and id
// members.
template <class Cursor, class Item>
ListPage<Item, Cursor> keyset_page(std::vector<Item> items, std::size_t limit, common::UtcTime Item::*at,
                                   std::string Item::*id) {
  return ListPage<Item, Cursor>::of(std::move(items), limit,
                                    [&](const Item& last) { return Cursor::after(last.*at, last.*id); });
}

}  // namespace daskor::read
