// Counts the heap allocations made on the calling thread.
//
// counting_allocator.cpp defines malloc and its relatives in the test
// program itself. By symbol interposition every allocation of the process
// then passes through them: the library's, libmodbus's, the C and C++
// runtimes' (operator new ends in malloc), and the simulator's on its own
// thread. Only calls made on a thread between start() and stop() are
// counted, so the simulator serving on its thread does not count.
#pragma once

namespace qalloc {

struct Counts {
    long allocations = 0;  // malloc, calloc, realloc, the aligned forms
    long frees = 0;        // free of a non-null pointer
};

void start();   // reset this thread's counts and start counting
Counts stop();  // stop counting on this thread; what was counted

}  // namespace qalloc
