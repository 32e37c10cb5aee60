#include "modes/deferred_close.h"

#include <unistd.h>

void defer_close(DeferredCloses& closes, int descriptor) {
    const std::lock_guard<std::mutex> hold(closes.lock);
    closes.descriptors.push_back(descriptor);
    closes.pending.store(closes.descriptors.size(), std::memory_order_relaxed);
}

void close_some(DeferredCloses& closes, std::size_t most) {
    if (closes.pending.load(std::memory_order_relaxed) == 0) {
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
        closes.pending.store(closes.descriptors.size(), std::memory_order_relaxed);
    }
    // Nothing is read through them: a failed close loses nothing.
    for (std::size_t i = 0; i < count; ++i) {
        close(taken[i]);
    }
}

void close_all(DeferredCloses& closes) {
    const std::lock_guard<std::mutex> hold(closes.lock);
    for (const int descriptor : closes.descriptors) {
        close(descriptor);
    }
    closes.descriptors.clear();
    closes.pending.store(0, std::memory_order_relaxed);
}
