// Compiled as a store unit by the test store_seam_refuses_sqlite_header, which passes when it does not compile.
#include <sqlite3.h>
