// How much heap a piece of code takes at its peak, counted in-process: the
// global allocation functions are replaced, every block is counted by its
// usable size as it comes and goes, for the calling thread only and only
// while a watch is on.
//
//   const std::size_t peak = heap_watch::peak_of([&] { (void)read_envelope(text); });
//
// Replacing the allocation functions is program-wide: include this header in
// exactly one source file of a test executable of its own (TEST_ALONE).
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace heap_watch {

struct Watch {
  bool on = false;
  std::ptrdiff_t held = 0;
  std::ptrdiff_t peak = 0;
};
inline constinit thread_local Watch watch;

inline void count(void* block, bool taken) noexcept {
  if (!watch.on || block == nullptr) return;
  const auto size = static_cast<std::ptrdiff_t>(malloc_usable_size(block));
  watch.held += taken ? size : -size;
  watch.peak = std::max(watch.peak, watch.held);
}

inline void* take(std::size_t size) noexcept {
  void* block = std::malloc(size == 0 ? 1 : size);
  count(block, true);
  return block;
}
inline void* take_or_throw(std::size_t size) {
  void* block = take(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
inline void give_back(void* block) noexcept {
  count(block, false);
  std::free(block);
}

// The most the calling thread held at once while `f` ran, beyond what it
// held when `f` began (what `f` still holds when it returns included).
template <class F>
std::size_t peak_of(F&& f) {
  watch = Watch{true, 0, 0};
  f();
  watch.on = false;
  return static_cast<std::size_t>(watch.peak);
}

}  // namespace heap_watch

// Every form of the replaceable allocation functions (the nothrow and array
// ones too: a form left to the library would hand out blocks these delete
// forms free with free(), uncounted).
void* operator new(std::size_t size) { return heap_watch::take_or_throw(size); }
void* operator new[](std::size_t size) { return heap_watch::take_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return heap_watch::take(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return heap_watch::take(size); }
void operator delete(void* block) noexcept { heap_watch::give_back(block); }
void operator delete[](void* block) noexcept { heap_watch::give_back(block); }
void operator delete(void* block, std::size_t) noexcept { heap_watch::give_back(block); }
void operator delete[](void* block, std::size_t) noexcept { heap_watch::give_back(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { heap_watch::give_back(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { heap_watch::give_back(block); }
