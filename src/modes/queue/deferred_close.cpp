#include "modes/queue/deferred_close.h"

#include "common/exit.h"
#include "modes/interrupt.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <new>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// Under lock: moves the descriptors handed over for files below end, the
// oldest first, to taken, at most most of them, and notes the batch.
void take_oldest(DeferredCloses& closes, std::vector<DeferredClose>& taken, std::size_t end,
                 std::size_t most) {
    // The room first: a failed allocation leaves every descriptor handed
    // over where it was, for another thread to close.
    std::size_t ready = 0;
    for (const DeferredClose& old : closes.descriptors) {
        if (ready == most || old.file >= end) {
            break;
        }
        ++ready;
    }
    if (ready == 0) {
        return;
    }
    taken.reserve(taken.size() + ready);
    closes.closing.reserve(closes.closing.size() + 1);
    while (taken.size() < most && !closes.descriptors.empty() &&
           closes.descriptors.front().file < end) {
        taken.push_back(closes.descriptors.front());
        closes.descriptors.pop_front();
    }
    if (!taken.empty()) {
        closes.closing.push_back(taken.front().file);
    }
}

// Closes a batch that take_oldest took, and tells those who wait for it.
// Nothing is read through them: a failed close loses nothing.
void close_taken(DeferredCloses& closes, std::vector<DeferredClose>& taken) {
    if (taken.empty()) {
        return;
    }
    for (const DeferredClose& old : taken) {
        close(old.descriptor);
    }
    closes.closed.fetch_add(taken.size());
    {
        const std::lock_guard<std::mutex> hold(closes.lock);
        auto& closing = closes.closing;
        closing.erase(std::find(closing.begin(), closing.end(), taken.front().file));
    }
    closes.changed.notify_all();
    taken.clear();
}

// Under lock: whether a batch with a file below end is being closed.
bool closing_below(const DeferredCloses& closes, std::size_t end) {
    for (std::size_t first : closes.closing) {
        if (first < end) {
            return true;
        }
    }
    return false;
}

void close_in_turn(DeferredCloses& closes) {
    std::vector<DeferredClose> taken;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(closes.lock);
            closes.changed.wait(hold, [&] { return closes.ending || !closes.descriptors.empty(); });
            if (closes.descriptors.empty()) {
                return;
            }
            take_oldest(closes, taken, SIZE_MAX, SIZE_MAX);
        }
        close_taken(closes, taken);
    }
}

// A sequential run has no such thread: memory it lacks never ends the run.
// The descriptors it leaves are closed by the threads that prepare the files
// and, at the latest, at the end of the run.
void closing_thread(DeferredCloses& closes) {
    unwind_on_failed_allocation();
    try {
        close_in_turn(closes);
    } catch (const std::bad_alloc&) {
    }
}

} // namespace

void defer_close(DeferredCloses& closes, std::size_t file, int descriptor) {
    {
        const std::lock_guard<std::mutex> hold(closes.lock);
        closes.descriptors.push_back({file, descriptor});
        closes.handed.fetch_add(1);
    }
    if (closes.closer.joinable()) {
        closes.changed.notify_all();
    }
}

bool start_closer(DeferredCloses& closes) {
    // Started with the stop signals blocked, as the workers are, so that the
    // interrupt handler always runs on the thread that owns the commits.
    sigset_t previous;
    block_stop_signals(previous);
    bool started = true;
    try {
        const UnwindingAllocations unwinding;
        closes.closer = std::thread(closing_thread, std::ref(closes));
    } catch (const std::system_error&) {
        started = false;
    } catch (const std::bad_alloc&) {
        started = false;
    }
    restore_signal_mask(previous);
    if (started) {
        set_threads_running(true);
    }
    return started;
}

bool closer_running(const DeferredCloses& closes) {
    return closes.closer.joinable();
}

bool closes_outstanding(const DeferredCloses& closes) {
    return closes.closed.load() != closes.handed.load();
}

void close_some(DeferredCloses& closes, std::size_t most) {
    if (!closes_outstanding(closes)) {
        return;
    }
    std::vector<DeferredClose> taken;
    {
        const std::lock_guard<std::mutex> hold(closes.lock);
        take_oldest(closes, taken, SIZE_MAX, most);
    }
    close_taken(closes, taken);
}

void close_before(DeferredCloses& closes, std::size_t file) {
    if (!closes_outstanding(closes)) {
        return;
    }
    std::vector<DeferredClose> taken;
    {
        const std::lock_guard<std::mutex> hold(closes.lock);
        take_oldest(closes, taken, file, SIZE_MAX);
    }
    close_taken(closes, taken);
    // Any other batch below file was taken before this one and ends in a
    // bounded time: its thread only closes.
    std::unique_lock<std::mutex> hold(closes.lock);
    closes.changed.wait(hold, [&] { return !closing_below(closes, file); });
}

void close_all(DeferredCloses& closes) {
    std::vector<DeferredClose> taken;
    {
        const std::lock_guard<std::mutex> hold(closes.lock);
        take_oldest(closes, taken, SIZE_MAX, SIZE_MAX);
    }
    close_taken(closes, taken);
    // And every batch another thread took, the closing thread's among them.
    std::unique_lock<std::mutex> hold(closes.lock);
    closes.changed.wait(hold, [&] { return closes.closing.empty(); });
}

void end_closes(DeferredCloses& closes) {
    if (closes.closer.joinable()) {
        {
            const std::lock_guard<std::mutex> hold(closes.lock);
            closes.ending = true;
        }
        closes.changed.notify_all();
        closes.closer.join();
        set_threads_running(false);
    }
    close_all(closes);
}
