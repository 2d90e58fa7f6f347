// The PostgreSQL benchmarks' DSN helper: each benchmark makes a database of
// its own on the server VISTREL_TEST_PG_DSN names and connects to it with the
// server's DSN pointed at that database.
#pragma once

#include <cstddef>
#include <string>

namespace bench_support {

// `dsn` (a postgresql:// URI) with its database replaced by `database`; its
// query parameters are kept.
inline std::string with_database(const std::string& dsn, const std::string& database) {
  const std::size_t authority = dsn.find("://") + 3;
  const std::size_t path = dsn.find_first_of("/?", authority);
  if (path == std::string::npos) return dsn + "/" + database;
  const std::size_t query = dsn.find('?', path);
  return dsn.substr(0, path) + "/" + database + (query == std::string::npos ? "" : dsn.substr(query));
}

}  // namespace bench_support
