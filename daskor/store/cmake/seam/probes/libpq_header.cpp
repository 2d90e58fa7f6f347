// Compiled as a store unit by the test store_seam_refuses_libpq_header, which passes when it does not compile.
#include <libpq-fe.h>
