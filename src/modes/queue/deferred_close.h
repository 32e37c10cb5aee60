// Descriptors whose close is left to the threads that have time for it.
//
// Once a rename has replaced a file, closing the last descriptor of the old
// one frees its blocks, and on some file systems that costs several times
// the rename itself, much of it waiting for the disk (a discard of the freed
// blocks). The thread that commits in order keeps an input open through its
// rename and hands the descriptor here. A closing thread of its own closes
// them while the next files are being prepared, and workers close a few
// between two files as well.
//
// Until they are closed, the old files hold descriptors and disk space that
// a run closing each file at once would have free: a file that meets either
// limit while closes are outstanding is prepared once more after close_all,
// and a file whose copy must not add to the space they hold first closes
// the ones of the files before it (close_before).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

struct DeferredClose {
    std::size_t file = 0; // the index of the file whose old input it is
    int descriptor = -1;
};

struct DeferredCloses {
    std::mutex lock;
    std::condition_variable changed;       // a descriptor handed over, a batch closed, the end
    std::deque<DeferredClose> descriptors; // under lock, in the order handed over
    // Under lock: for each batch taken and not closed yet, its lowest file.
    std::vector<std::size_t> closing;
    // Descriptors handed over and closed so far, each count only growing:
    // closes are outstanding while they differ (a worker with nothing to
    // close looks at them and not at the lock).
    std::atomic<std::size_t> handed{0};
    std::atomic<std::size_t> closed{0};
    std::thread closer;  // the closing thread, when it runs
    bool ending = false; // under lock: the closing thread is to end
};

// Hands over the old input of file, whose index is above those handed over
// before.
void defer_close(DeferredCloses& closes, std::size_t file, int descriptor);

// Starts the closing thread; false when the system refuses it (the caller
// then closes its descriptors itself).
bool start_closer(DeferredCloses& closes);

// Whether a closing thread runs.
bool closer_running(const DeferredCloses& closes);

// Whether a descriptor handed over has not been closed yet.
bool closes_outstanding(const DeferredCloses& closes);

// Closes at most most of the descriptors handed over; returns at once when
// there are none.
void close_some(DeferredCloses& closes, std::size_t most);

// Closes every descriptor handed over for a file below file and returns
// once none of them is open any more (the closing thread may be closing
// some of them: it is waited for).
void close_before(DeferredCloses& closes, std::size_t file);

// Closes every descriptor handed over and returns once the closing thread,
// if any, has closed the ones it had taken.
void close_all(DeferredCloses& closes);

// Closes everything and ends the closing thread.
void end_closes(DeferredCloses& closes);
