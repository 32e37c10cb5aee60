// Descriptors whose close is left to the threads that have time for it.
//
// Once a rename has replaced a file, closing the last descriptor of the old
// one frees its blocks, and on some file systems that costs several times
// the rename itself. The thread that commits in order keeps an input open
// through its rename and hands the descriptor here; the workers close a few
// between two files, where the cost is spread over them.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

struct DeferredCloses {
    std::mutex lock;
    std::vector<int> descriptors; // under lock
    std::atomic<std::size_t> pending{0};
};

void defer_close(DeferredCloses& closes, int descriptor);

// Closes at most most of the descriptors handed over; returns at once when
// there are none.
void close_some(DeferredCloses& closes, std::size_t most);

// Closes every descriptor handed over.
void close_all(DeferredCloses& closes);
