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

#include <stdexcept>
#include <string_view>

#include "common/export.hpp"

namespace common {

template <class T>
using Task = boost::asio::awaitable<T>;

// The runtime no longer takes or finishes this work: submitted after
// shutdown() began, or still queued or pending when it ended.
inline constexpr std::string_view kRuntimeShutDownText = "runtime shut down";

class VISTREL_EXPORT RuntimeShutDown : public std::runtime_error {
 public:
  RuntimeShutDown() : std::runtime_error(std::string(kRuntimeShutDownText)) {}
};

}  // namespace common
