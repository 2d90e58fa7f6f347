/*
 * Builds the text of a failed libpq call from whichever source has one: the server's report, the
 * result's message, then the connection's.
 */
#include "postgres/pg_error.hpp"

#include <utility>

#include <fmt/format.h>

namespace daskor::db {

namespace {

// libpq ends its messages with a line feed.
std::string trimmed_pg_text(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// Copies every text, so the error outlives the result, which the caller still has to clear.
PgClientError PgClientError::from_libpq(const PGconn* connection, const PGresult* result) {
  PgClientError error;
  if (result) {
    // Only a report from the server carries an SQLSTATE.
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (state && primary) error.server_message = primary;
    error.display = trimmed_pg_text(PQresultErrorMessage(result));
  }
  // Reached with a null result, or with one whose message is empty after trimming.
  if (error.display.empty() && connection) error.display = trimmed_pg_text(PQerrorMessage(connection));
  if (error.display.empty()) error.display = "connection closed";
  return error;
}

std::string describe_pg_error(PgClientError error, std::string_view context) {
  // The server's primary message wins; display is used only without one.
  return fmt::format("{}: {}", context,
                     error.server_message ? std::move(*error.server_message) : std::move(error.display));
}

}  // namespace daskor::db
