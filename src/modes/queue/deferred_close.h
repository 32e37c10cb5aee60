// Descriptors of finished files whose close is left to the threads that
// have time for it.
//
// Once a rename has replaced a file, closing the last descriptor of the old
// one frees its blocks, and on some file systems that costs several times
// the rename itself, much of it waiting for the disk (a discard of the freed
// blocks). The thread that finishes the files in order keeps an input open
// through its rename and hands the descriptor over here at the file's
// finish; a closing thread closes them as they come, the workers a few
// between two files, and a file whose copy must not add to the space they
// hold first has those of the files before it closed.
//
// Every finished file has one value here, in file order: what it left to
// close (a descriptor), that a thread has taken it, or that it is closed
// (also when it left nothing). The count closed passes each file whose
// value says closed, so that "every file below k is closed" is a wait for
// that count to reach k, and a stop, which raises it, ends the wait.
#pragma once

#include "modes/queue/growing_count.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// Finished files whose descriptor may be open at once. A file is handed
// over once the one this many before it is closed, which its finisher
// sees to itself when no other thread has.
inline constexpr std::uint32_t CLOSE_FILES = 1024;

struct DeferredCloses {
    GrowingCount closed; // files below it hold no descriptor open
    // Descriptors handed over so far: what a thread that only closes
    // waits on, since it rises only when there is something to close.
    GrowingCount handed;
    // No file below it has a descriptor nobody took: where a thread that
    // closes begins to look, past the ones the others are closing.
    std::atomic<std::uint32_t> untaken{0};
    // Per file, at file % CLOSE_FILES: the file's index and what it left.
    std::atomic<std::uint64_t> files[CLOSE_FILES] = {};
};

// Hands over what finished file left: its descriptor, or -1 for nothing.
// Called by one thread, for every file in order from the count's start on.
void hand_over(DeferredCloses& closes, std::uint32_t file, int descriptor);

// Closes at most most of the descriptors handed over for files below end;
// returns at once when there are none.
void close_some(DeferredCloses& closes, std::uint32_t end, std::uint32_t most);

// Closes every descriptor handed over for a file below file and returns
// once closed has reached file: true, or false when it was raised to
// COUNT_STOPPED first. Another thread's close of one of them is waited for;
// a file not handed over yet is waited for too, so the caller must know
// that somebody hands it over.
bool close_before(DeferredCloses& closes, std::uint32_t file);

// Closes until a stop every descriptor as it is handed over: the loop of a
// thread that only closes.
void close_until_stopped(DeferredCloses& closes);

// Closes every descriptor still open, once no other thread uses closes.
void close_all(DeferredCloses& closes);
