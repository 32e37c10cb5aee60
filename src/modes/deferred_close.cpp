#include "modes/deferred_close.h"

#include "common/exit.h"
#include "modes/interrupt.h"

#include <csignal>
#include <system_error>
#include <unistd.h>

namespace {

// Nothing is read through them: a failed close loses nothing.
void close_each(const int* descriptors, std::size_t count, DeferredCloses& closes) {
    for (std::size_t i = 0; i < count; ++i) {
        close(descriptors[i]);
    }
    closes.closed.fetch_add(count);
}

void closing_thread(DeferredCloses& closes) {
    std::vector<int> taken;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(closes.lock);
            closes.changed.wait(hold, [&] { return closes.ending || !closes.descriptors.empty(); });
            if (closes.descriptors.empty()) {
                return;
            }
            taken.swap(closes.descriptors);
        }
        close_each(taken.data(), taken.size(), closes);
        taken.clear();
        // close_all may wait for this batch: taking the lock once the count
        // is raised means it is either still to look at the count or
        // already waiting for this wake-up.
        { const std::lock_guard<std::mutex> hold(closes.lock); }
        closes.changed.notify_all();
    }
}

} // namespace

void defer_close(DeferredCloses& closes, int descriptor) {
    {
        const std::lock_guard<std::mutex> hold(closes.lock);
        closes.descriptors.push_back(descriptor);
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
        closes.closer = std::thread(closing_thread, std::ref(closes));
    } catch (const std::system_error&) {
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
    int taken[16];
    std::size_t count = 0;
    {
        const std::lock_guard<std::mutex> hold(closes.lock);
        while (count < most && count < sizeof taken / sizeof taken[0] &&
               !closes.descriptors.empty()) {
            taken[count++] = closes.descriptors.back();
            closes.descriptors.pop_back();
        }
    }
    close_each(taken, count, closes);
}

void close_all(DeferredCloses& closes) {
    std::unique_lock<std::mutex> hold(closes.lock);
    std::vector<int> taken;
    taken.swap(closes.descriptors);
    hold.unlock();
    close_each(taken.data(), taken.size(), closes);
    hold.lock();
    // Only the closing thread can still be closing (the workers have ended
    // or are not waited for here): wait for the batch it took.
    if (closes.closer.joinable()) {
        closes.changed.wait(hold, [&] { return !closes_outstanding(closes); });
    }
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
