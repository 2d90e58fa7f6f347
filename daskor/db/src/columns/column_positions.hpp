// Where a statement's columns are, learned from its first row, for the row
// readers of both dialects' Db.
//
// Mappers read every row's columns by name in one fixed order. Searching the
// statement's columns for each name on each row led the read profiles; here
// a name is resolved once per statement, and on later rows it is checked
// against the name expected next (one comparison). A mapper that reads out
// of that order still gets the right column, through a search of the names
// learned so far.
//
// Ownership: one per statement, owned by the Db's query for its duration.
// Thread-safety: none; used by one query on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace daskor::db {

class ColumnPositions {
 public:
  // Called before each row is read.
  void next_row() noexcept { next_ = 0; }

  // The position of `name`: learned, or found among the statement's columns.
  // names() lists those columns' names in order (views that stay valid for
  // the statement's query), same(a, b) is the dialect's equality of names
  // and resolve(name) its search (a result of int whose failure is returned
  // as it is).
  template <class Resolve, class Names, class Same>
  auto find(std::string_view name, Resolve&& resolve, Names&& names, Same&& same) -> decltype(resolve(name)) {
    // The column just read again (a NULL test, then the value).
    if (next_ > 0 && known_[next_ - 1].name == name) return known_[next_ - 1].index;
    if (next_ < known_.size() && known_[next_].name == name) return known_[next_++].index;
    // A point read has one row, on which every name is new: mappers read in
    // the statement's order, so the column after the last one learned is
    // tried first. It is taken only when no other column has its name, where
    // the search would have found it too (and where a name learned before
    // can only have been learned).
    if (!listed_) list(names(), same);
    const std::size_t guess = known_.empty() ? 0 : static_cast<std::size_t>(known_.back().index) + 1;
    if (guess < columns_.size() && columns_[guess].only &&
        (columns_[guess].name == name || same(columns_[guess].name, name))) {
      learn(name, static_cast<int>(guess));
      return static_cast<int>(guess);
    }
    for (std::size_t i = 0; i < known_.size(); ++i) {
      if (known_[i].name == name) {
        next_ = i + 1;
        return known_[i].index;
      }
    }
    auto index = resolve(name);
    if (index) learn(name, *index);
    return index;
  }

 private:
  struct Known {
    std::string name;
    int index;
  };
  struct Column {
    std::string_view name;
    std::uint32_t key;  // equal for names that may be one (length, first and last letter)
    bool only;          // no other column has this name
  };

  static std::uint32_t key_of(std::string_view name) noexcept {
    if (name.empty()) return 0;
    auto lower = [](char c) { return static_cast<std::uint32_t>(static_cast<unsigned char>(c) | 0x20); };
    return static_cast<std::uint32_t>(name.size()) << 16 | lower(name.front()) << 8 | lower(name.back());
  }

  template <class Same>
  void list(std::vector<std::string_view> names, const Same& same) {
    listed_ = true;
    columns_.reserve(names.size());
    for (const std::string_view n : names) columns_.push_back(Column{n, key_of(n), true});
    for (std::size_t i = 0; i < columns_.size(); ++i)
      for (std::size_t j = i + 1; j < columns_.size(); ++j)
        if (columns_[i].key == columns_[j].key && same(columns_[i].name, columns_[j].name))
          columns_[i].only = columns_[j].only = false;
    known_.reserve(columns_.size());
  }

  void learn(std::string_view name, int index) {
    known_.push_back(Known{std::string(name), index});
    next_ = known_.size();
  }

  std::vector<Known> known_;
  std::size_t next_ = 0;
  std::vector<Column> columns_;
  bool listed_ = false;
};

}  // namespace daskor::db
