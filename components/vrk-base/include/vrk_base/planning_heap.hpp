#pragma once

// The heap settings of the programs that plan a whole model. Planning writes
// gigabytes of fresh heap memory in objects of every size, and where a page
// fault is dear (on the machine this was measured on, first writes to fresh
// small pages ran at 0.17 GB/s and to pages written before at 20 GB/s and
// more) most of a run went into faults: a 4-layer full-size build took half
// as long with memory kept for reuse. The heap is not advised to use
// transparent huge pages: once the system's memory is fragmented, each fresh
// huge page waits for compaction and is cleared whole, and a full-size build
// spent two to four times the system time with them for no gain in user time
// (the large buffers that profit from huge pages ask for them themselves).
// The choice is written out so that the second run sees it made.
// glibc reads its heap settings only while a program starts, from
// GLIBC_TUNABLES, so a program that wants them runs itself again with them.

#include <string_view>

namespace vrk_base {

// No huge-page advice for the heap; buffers below 32 MiB taken from the heap
// rather than mapped and unmapped one by one; freed memory kept for reuse
// rather than handed back; growth in 64 MiB steps.
inline constexpr std::string_view kPlanningHeapTunables =
    "glibc.malloc.hugetlb=0:glibc.malloc.mmap_threshold=33554432:"
    "glibc.malloc.trim_threshold=17179869184:glibc.malloc.top_pad=67108864";

// Runs the calling program again (same executable, `argv`, environment) with
// kPlanningHeapTunables appended to GLIBC_TUNABLES, unless that variable
// already sets the huge-page choice: this run is the second one, or whoever
// started the program chose for it. Call it first thing in `main`, before
// any thread starts or any output is written. When the program cannot be run
// again, the variable is restored and the run goes on with the default heap.
void run_with_planning_heap(char** argv);

}  // namespace vrk_base
