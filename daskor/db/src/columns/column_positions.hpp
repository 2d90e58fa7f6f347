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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace daskor::db {

class ColumnPositions {
 public:
  // Called before each row is read.
  void next_row() noexcept { next_ = 0; }

  // The position of `name`: learned, or resolve(name) (a result of int whose
  // failure is returned as it is).
  template <class Resolve>
  auto find(std::string_view name, Resolve&& resolve) -> decltype(resolve(name)) {
    // The column just read again (a NULL test, then the value).
    if (next_ > 0 && known_[next_ - 1].name == name) return known_[next_ - 1].index;
    if (next_ < known_.size() && known_[next_].name == name) return known_[next_++].index;
    for (std::size_t i = 0; i < known_.size(); ++i) {
      if (known_[i].name == name) {
        next_ = i + 1;
        return known_[i].index;
      }
    }
    auto index = resolve(name);
    if (index) {
      known_.push_back(Known{std::string(name), *index});
      next_ = known_.size();
    }
    return index;
  }

 private:
  struct Known {
    std::string name;
    int index;
  };
  std::vector<Known> known_;
  std::size_t next_ = 0;
};

}  // namespace daskor::db
