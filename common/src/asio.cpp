// Boost.Asio's compiled part (BOOST_ASIO_SEPARATE_COMPILATION, set for the
// whole tree in cmake/vistrel.cmake), once, in libvistrel.
//
// Header-only, every unit that includes an Asio header defines the library's
// per-process state itself: the thread call stacks that answer "running in
// this thread" and hold the coroutine frame caches, the service ids, the error
// categories. Those definitions are unique symbols that the dynamic linker
// merges across binaries only while each binary exports them; a Python
// module exports nothing but its init function, so it would keep copies of
// its own that libvistrel's threads never set. Compiled here instead, the
// state lives in libvistrel alone, and a module's coroutine code reaches it
// through these functions.
//
// The rest of the tree compiles Asio with hidden visibility like its own code
// (BOOST_ASIO_DISABLE_VISIBILITY); this unit keeps Asio's default visibility,
// because the modules call into it.
#undef BOOST_ASIO_DISABLE_VISIBILITY
#include <boost/asio/impl/src.hpp>
