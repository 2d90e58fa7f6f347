// Compiled as a unit of a library above the engine by the test engine_keeps_the_store_private, which passes when it
// does not compile: the engine's users do not see the store's headers.
#include "daskor/engine/engine_cell.hpp"
#include "daskor/store/store.hpp"
