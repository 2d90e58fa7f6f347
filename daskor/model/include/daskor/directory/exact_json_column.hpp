// The column form of a signed document (a key's registration envelope, an
// attestation's, a revocation's, an organization's, a membership's, a partner
// record's): its JSON text stored as plain text, so that it reads back as the
// very value that was signed.
//
// A signature and a row hash cover the envelope's number texts as written
// ("1.5e-7", "-0.0", "1E+2"). A document column would not keep them:
// PostgreSQL's jsonb stores numbers as decimals and writes them back in its
// own form ("0.00000015", "0.0", "100"), so a row signed elsewhere would stop
// verifying once stored. Plain text keeps every byte; SQLite stores JSON as
// text anyway, so its rows are the same either way.
//
//   field("registration_envelope", &K::registration_envelope).column_codec<ExactJsonColumn>()
//
// Stateless; usable from any thread.
#pragma once

#include <string_view>

#include "common/json.hpp"
#include "common/record_sql.hpp"

namespace daskor::directory {

struct ExactJsonColumn {
  static common::sql::RowResult<void> bind(common::sql::RowBinder& b, std::string_view column,
                                           const common::json::Value& v) {
    return b.bind_text(column, common::json::to_text(v));
  }
  // A text that is no JSON fails with the JSON reader's message alone
  // (RowReader::mapped_conversion_error), at the column's place.
  static common::sql::RowResult<void> read(common::sql::RowReader& r, std::string_view column,
                                           common::json::Value& out) {
    auto text = r.read_json(column);
    if (!text) return tl::unexpected(std::move(text.error()));
    auto value = common::json::from_text<common::json::Value>(*text);
    if (!value) return tl::unexpected(r.mapped_conversion_error(column, value.error().to_string()));
    out = std::move(*value);
    return {};
  }
};

}  // namespace daskor::directory
