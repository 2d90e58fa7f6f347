// Compiled as a store unit by the test store_seam_refuses_connection_header, which passes when it does not compile.
#include "sqlite/sqlite_connection.hpp"
