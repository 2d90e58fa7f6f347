#pragma once

// What the fuzz targets share. A broken property prints what broke and
// aborts, so libFuzzer keeps the input as a crash artifact.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/record.hpp"

namespace fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "\nproperty broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Targets with several readers take the reader from the first byte: 'a'
// picks the first of `count`, 'b' the second, and so on (other bytes wrap
// around), so seed files read as a letter followed by the reader's text.
struct Selected {
  std::size_t reader = 0;
  std::string_view text;
};
inline std::optional<Selected> select(const std::uint8_t* data, std::size_t size, std::size_t count) {
  if (size == 0) return std::nullopt;
  return Selected{static_cast<std::uint8_t>(data[0] - 'a') % count, as_text(data + 1, size - 1)};
}

// A refusal names what it refuses by a bounded prefix of it, its control
// characters escaped: however long the input, its text stays short and
// printable (the expected forms it lists included).
inline void refusal_is_bounded(const common::json::Error& error) {
  const std::string text = error.to_string();
  require(text.size() <= 4096, "a refusal's text grows with the input", text.substr(0, 600));
  for (const char c : text)
    require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a refusal's text holds a control character", text);
}

// Records without == compare by their written text.
template <class T>
bool same_record(const T& a, const T& b) {
  if constexpr (std::equality_comparable<T>)
    return a == b;
  else
    return common::json::to_text(a) == common::json::to_text(b);
}

// Reads a record of type T from outside text and, when it reads, checks what
// every record promises: what is written reads back as the same record and
// is written the same way again; the in-memory path (the parsed tree of the
// same text, and the record's own tree) gives the same record as the text
// path. The parsed tree is compared only when the text parses: the record
// reader skips unknown members without decoding their strings, so it takes
// a document whose skipped parts parse() refuses (bad UTF-8, a lone
// surrogate escape).
template <class T>
std::optional<T> read_record(std::string_view text) {
  using namespace common::json;
  auto first = from_text<T>(text);
  if (!first) {
    refusal_is_bounded(first.error());
    return std::nullopt;
  }
  const std::string written = to_text(*first);
  auto again = from_text<T>(written);
  if (!again) fail("written record does not read back", written + "\n" + again.error().to_string());
  require(same_record(*again, *first), "written record reads back different", written);
  require(to_text(*again) == written, "record written twice gives two texts", written);

  if (auto tree = parse(text)) {
    auto from_tree = from_value<T>(*tree);
    if (!from_tree) fail("record reads from text but not from its parsed tree", from_tree.error().to_string());
    require(same_record(*from_tree, *first), "record read from its parsed tree differs", written);
  }
  auto from_own_tree = from_value<T>(to_value(*first));
  if (!from_own_tree) fail("record's own tree does not read back", from_own_tree.error().to_string());
  require(same_record(*from_own_tree, *first), "record's own tree reads back different", written);
  return std::optional<T>(std::move(*first));
}

// For records that are only ever read (filters): the text and tree paths agree.
template <class T>
std::optional<T> read_only_record(std::string_view text) {
  using namespace common::json;
  auto first = from_text<T>(text);
  if (!first) {
    refusal_is_bounded(first.error());
    return std::nullopt;
  }
  if (auto tree = parse(text)) {
    auto from_tree = from_value<T>(*tree);
    if (!from_tree) fail("record reads from text but not from its parsed tree", from_tree.error().to_string());
    require(*from_tree == *first, "record read from its parsed tree differs");
  }
  return std::optional<T>(std::move(*first));
}

}  // namespace fuzz
