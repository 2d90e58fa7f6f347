// A module that breaks both rules cmake/check_module_surface.cmake enforces,
// so that its test shows the check fails where it should: it exports more than
// its init function, and it defines an inline variable (a unique symbol the
// dynamic linker would merge with another binary's copy).
#include <atomic>

inline std::atomic<int> surface_fixture_calls{0};

__attribute__((visibility("default"))) int surface_fixture_extra() { return surface_fixture_calls.load(); }

extern "C" __attribute__((visibility("default"))) int PyInit_surface_fixture() { return ++surface_fixture_calls; }
