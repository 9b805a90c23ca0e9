#pragma once

// Per-thread scratch: buffers that one piece of work leaves behind for the
// next on the same thread to refill, so that a loop over many items (tiles,
// phases, kernel calls) grows its buffers once instead of allocating them
// afresh for every item.
//
// A plain `thread_local` buffer is not safe under the workers: a thread
// that waits inside a nested parallel call runs other tasks meanwhile
// (oneTBB steals work into the wait), and a stolen task that uses the same
// buffer overwrites what the waiting one still holds. `Scratch<T>` is
// instead a lease, for its scope, on an instance of `T` that nothing else
// on the thread holds: the thread's first instance when it is free, the
// next one when the thread already holds the first (in an enclosing scope,
// or in a task that waits lower on its stack), and so on. Instances are
// made when first needed and kept until the thread ends, so leases one at
// a time on a thread (the common case) reuse one instance and allocate
// nothing after the first; a nested lease reuses the second instance the
// same way.
//
// An instance is handed over as the last lease of that thread left it, not
// cleared: the user refills it (`clear`, `assign`, a `reset` of its own).
// Every site that leases a `T` shares the thread's instances of `T`, which
// the leases keep apart. A lease is neither copied nor moved and ends in
// the scope, on the thread, that took it; it must not be held across a
// coroutine's suspension, which may resume on another thread.

#include <cassert>
#include <cstddef>
#include <memory>
#include <vector>

namespace vrk_parallel {

namespace detail {

// The instances of `T` of one thread, in lease depth order, and how many of
// them are leased: leases on one thread end in the reverse order they
// began, so the leased ones are always the first `leased`.
template <class T>
struct ScratchInstances {
  // Each instance on the heap of its own: making a deeper one must not move
  // those leased.
  std::vector<std::unique_ptr<T>> instances;
  std::size_t leased = 0;
};

template <class T>
ScratchInstances<T>& scratch_instances() {
  thread_local ScratchInstances<T> instances;
  return instances;
}

}  // namespace detail

// A lease on a scratch `T` of the calling thread for the lease's scope (see
// above). `args` construct the instance when the thread has none free, and
// are ignored otherwise.
//
//   vrk_parallel::Scratch<std::string> key;
//   key->assign(name);
//   symbols.find(*key);
template <class T>
class Scratch {
 public:
  template <class... Args>
  explicit Scratch(const Args&... args) : instances_(detail::scratch_instances<T>()) {
    if (instances_.leased == instances_.instances.size()) instances_.instances.push_back(std::make_unique<T>(args...));
    value_ = instances_.instances[instances_.leased].get();
    ++instances_.leased;
  }
  ~Scratch() {
    // The leased instances are the first `leased` only while leases end
    // last taken, first ended: one ended early would hand the instance of a
    // lease still held to the next one taken.
    assert(instances_.leased > 0 && instances_.instances[instances_.leased - 1].get() == value_ &&
           "a Scratch lease ended before one taken after it on its thread");
    --instances_.leased;
  }

  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  detail::ScratchInstances<T>& instances_;
  T* value_ = nullptr;
};

}  // namespace vrk_parallel
