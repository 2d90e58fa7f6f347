// The bounds on text that enters the engine, known in this one place and
// applied to every text argument of an Engine method before any work, and to
// every text inside a directory record before it is stored
// (record_texts.hpp), so a record one backend takes the other takes too:
// SQLite would store a NUL or a 10 MB identifier that PostgreSQL refuses only
// at the database (its text cannot hold a NUL, its indexes a row of more than
// a third of a page), and a text that is not UTF-8 would break every later
// listing of its table.
//
//   if (auto refusal = rules::text_refusal("stream_id", value)) ... // *refusal is the text
//
// An argument is judged by its name: identifiers (names, ids, hashes, the
// words of a closed set) up to kIdentifierMaxBytes; paths up to
// kPathMaxBytes; documents (JSON, base64, DSNs), whose own readers bound
// them, and the words that their own check refuses with a cut echo (a status,
// a metric, a policy), unbounded here; everything else as free text up to
// kFreeTextMaxBytes. No text holds a NUL, and every text is UTF-8.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/export.hpp"

namespace daskor::rules {

inline constexpr std::size_t kIdentifierMaxBytes = 1024;
inline constexpr std::size_t kFreeTextMaxBytes = 65536;
inline constexpr std::size_t kPathMaxBytes = 4096;  // PATH_MAX

enum class TextKind { identifier, free_text, path, document };

TextKind text_kind_of(std::string_view parameter);

// The kind of a record's member by its name. As text_kind_of, with what a
// stored member means: names ending "_ids", "_type", a "dimension", a
// "witness_set" (key ids) and a peer's "alias" (an indexed column) are
// identifiers; an organization's "name" and every other member free text. A
// member is never a path or an unbounded document: a signed envelope is
// judged as a whole (record_texts.hpp).
TextKind member_text_kind(std::string_view member);

// Why `value` may not be held as a text of `kind`, none when it may: a NUL,
// text that is not UTF-8, or more bytes than the kind's bound.
struct TextFault {
  enum class Reason { nul, not_utf8, too_long } reason;
  std::size_t bound = 0;       // for too_long
  std::string_view holder;     // "an identifier", "free text", "a path"
};
std::optional<TextFault> text_fault(std::string_view value, TextKind kind);

// The fault's text for the text `shown` of `size` bytes: "<shown> holds a NUL
// byte", "<shown> is not valid UTF-8", "<shown> is <n> bytes, above the
// <bound> bytes an identifier may hold" ("... free text may hold", "... a
// path may hold").
std::string describe_text_fault(std::string_view shown, std::size_t size, const TextFault& fault);

// The refusal of `value` as the argument `parameter`, none when it is
// acceptable (text_fault of its kind, described).
VISTREL_EXPORT std::optional<std::string> text_refusal(std::string_view parameter, std::string_view value);

}  // namespace daskor::rules
