#pragma once
// The one task type for asynchronous results: `common::Task<T>`, a Boost.Asio
// C++20 coroutine (`co_await` it inside another task; start it with
// `Runtime::spawn` or wait for it with `Runtime::block_on`). A task reports a
// failure that is part of its domain in its value (tl::expected); an exception
// leaving a task is a fault, or one of the runtime's own refusals below.
//
// A task is a value that owns its coroutine frame; it runs only once awaited or
// started, on whichever executor starts it, and is not thread-safe itself.
//
// Compiler hazard: g++ 12.2 (Debian 12's) destroys twice an aggregate built
// inside a co_await expression: a lambda with by-value captures, `Record{...}`,
// or `{...}` initialising an aggregate parameter (a shared_ptr member then
// drops a reference it never took; a string is freed twice). A braced list
// for a std::vector there does not compile. Build such values in a statement
// of their own and pass them by name:
//
//   auto query = [conn, sql] { return conn->execute(sql); };   // not inside co_await
//   auto rows = co_await lane->run(std::move(query));
//
// Lambdas capturing only by reference, named values and temporaries made by a
// constructor (std::string(...), a class with constructors) are not affected.

#include <boost/asio/awaitable.hpp>

// g++ 12 at -O2 sometimes inlines a coroutine frame's sized operator delete
// into the coroutine and then reports it as mismatched with the frame's
// operator new (both are Boost.Asio's awaitable_frame_base pair, so the report
// is false). Which files it hits depends on what the compiler inlines, unity
// batches included. A file it hits brackets its coroutines with these two; the
// check stays on everywhere else, and for the files after it in a batch.
#if defined(__GNUC__) && !defined(__clang__)
#define VISTREL_FRAME_DELETE_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define VISTREL_FRAME_DELETE_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define VISTREL_FRAME_DELETE_WARNING_OFF
#define VISTREL_FRAME_DELETE_WARNING_ON
#endif

#include <stdexcept>
#include <string_view>

#include "common/export.hpp"

namespace common {

template <class T>
using Task = boost::asio::awaitable<T>;

// The runtime no longer takes or finishes this work: submitted after
// shutdown() began, or still queued or pending when it ended.
inline constexpr std::string_view kRuntimeShutDownText = "runtime shut down";

class RuntimeShutDown : public std::runtime_error {
 public:
  RuntimeShutDown() : std::runtime_error(std::string(kRuntimeShutDownText)) {}
};

}  // namespace common
