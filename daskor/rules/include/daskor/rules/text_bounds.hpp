// The bounds on text that enters the engine, known in this one place and
// applied to every text argument of an Engine method before any work, and to
// every text member of a directory record before it is stored, so a record
// one backend takes the other takes too: SQLite would store a NUL or a 10 MB
// identifier that PostgreSQL refuses only at the database (its text cannot
// hold a NUL, its indexes a row of more than a third of a page), and a text
// that is not UTF-8 would break every later listing of its table.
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

// The refusal of `value` as the argument `parameter`, none when it is
// acceptable: "<parameter> holds a NUL byte", "<parameter> is not valid
// UTF-8", "<parameter> is <n> bytes, above the <bound> bytes an identifier
// may hold" ("... free text may hold", "... a path may hold").
VISTREL_EXPORT std::optional<std::string> text_refusal(std::string_view parameter, std::string_view value);

}  // namespace daskor::rules
