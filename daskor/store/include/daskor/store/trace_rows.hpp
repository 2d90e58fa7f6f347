// The trace rows under their former name, for the event writers that take
// the insert columns and audit columns from here.
#pragma once

#include "daskor/store/reads/trace_rows.hpp"
