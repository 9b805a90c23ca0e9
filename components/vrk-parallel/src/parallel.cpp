#include "vrk_parallel/parallel.hpp"

namespace vrk_parallel {

namespace {
// Per thread: a stage timer on one thread must not count the regions that
// another packaging, or a worker's nested loop, starts meanwhile.
thread_local std::size_t regions = 0;
}  // namespace

std::size_t regions_started() { return regions; }

void detail::count_region() { ++regions; }

}  // namespace vrk_parallel
