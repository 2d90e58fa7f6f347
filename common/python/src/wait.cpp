#include "pyffi/wait.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace pyffi::detail {

namespace {

// How many ended waits wait for the interpreter lock at once: one, beside
// whichever thread holds it and the threads that want it for other reasons.
constexpr std::size_t kReturningAtOnce = 1;

// A thread in line, on its own stack until its turn comes.
struct InLine {
  std::condition_variable go;
  bool turn = false;  // under ReturnLine::mutex
};

struct ReturnLine {
  std::mutex mutex;
  std::size_t returning = 0;  // threads that have their turn
  std::deque<InLine*> waiting;
};

ReturnLine* the_line = new ReturnLine;  // never freed: threads may use it to the process's end

// A forked child has none of the parent's other threads, and its line may
// have been locked by one of them at the fork: it starts an empty one.
void start_afresh_in_child() { the_line = new ReturnLine; }
[[maybe_unused]] const int fork_handler_installed = pthread_atfork(nullptr, nullptr, &start_afresh_in_child);

}  // namespace

ReturnTurn::ReturnTurn() {
  ReturnLine& line = *the_line;
  std::unique_lock lock(line.mutex);
  if (line.returning < kReturningAtOnce && line.waiting.empty()) {
    ++line.returning;
    return;
  }
  InLine self;
  line.waiting.push_back(&self);
  self.go.wait(lock, [&] { return self.turn; });
}

ReturnTurn::~ReturnTurn() {
  ReturnLine& line = *the_line;
  std::lock_guard lock(line.mutex);
  if (line.waiting.empty()) {
    --line.returning;
    return;
  }
  // The turn passes on. Told under the lock: the next one's entry lives on
  // its stack, gone as soon as it sees its turn.
  InLine* next = line.waiting.front();
  line.waiting.pop_front();
  next->turn = true;
  next->go.notify_one();
}

}  // namespace pyffi::detail
