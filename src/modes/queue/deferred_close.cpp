#include "modes/queue/deferred_close.h"

#include <algorithm>
#include <unistd.h>

namespace {

// A file's value: its index plus one (so that a value never written names
// no file) above what it left, a descriptor or one of these.
constexpr std::uint32_t TAKEN = UINT32_MAX - 1; // a thread is closing it
constexpr std::uint32_t CLOSED = UINT32_MAX;    // closed, or nothing was left

std::uint64_t value_of(std::uint32_t file, std::uint32_t what) {
    return (static_cast<std::uint64_t>(file) + 1) << 32 | what;
}

bool names(std::uint64_t value, std::uint32_t file) {
    return value >> 32 == static_cast<std::uint64_t>(file) + 1;
}

std::uint32_t what_of(std::uint64_t value) {
    return static_cast<std::uint32_t>(value);
}

std::atomic<std::uint64_t>& value_at(DeferredCloses& closes, std::uint32_t file) {
    return closes.files[file % CLOSE_FILES];
}

// Raises closed past every file from where it stands whose value says
// closed. Whoever closes a file, and whoever raises the count to it or
// waits for it, call this after: one of the two sees the other's store
// (both sequentially consistent), so that no file is left behind. A file
// that left nothing is passed by the next of them, not by its finisher: the
// thread the run waits for then writes no line the workers read.
void pass_closed(DeferredCloses& closes) {
    for (;;) {
        const std::uint32_t from = closes.closed.value.load();
        std::uint32_t to = from;
        while (to < COUNT_STOPPED && value_at(closes, to).load() == value_of(to, CLOSED)) {
            ++to;
        }
        if (to == from) {
            return;
        }
        raise_count(closes.closed, to);
    }
}

} // namespace

void hand_over(DeferredCloses& closes, std::uint32_t file, int descriptor) {
    // The value's place is that of the file CLOSE_FILES before: it must be
    // closed first.
    if (file >= CLOSE_FILES && closes.closed.value.load() <= file - CLOSE_FILES) {
        close_before(closes, file - CLOSE_FILES + 1);
    }
    if (descriptor < 0) {
        value_at(closes, file).store(value_of(file, CLOSED));
        return;
    }
    value_at(closes, file).store(value_of(file, static_cast<std::uint32_t>(descriptor)));
    raise_count(closes.handed, closes.handed.value.load() + 1);
}

void close_some(DeferredCloses& closes, std::uint32_t end, std::uint32_t most) {
    std::uint32_t file = std::max(closes.closed.value.load(), closes.untaken.load());
    for (std::uint32_t done = 0; file < end && done < most; ++file) {
        std::atomic<std::uint64_t>& place = value_at(closes, file);
        std::uint64_t value = place.load();
        if (!names(value, file)) {
            break; // not handed over yet, or closed and its place taken since
        }
        const std::uint32_t what = what_of(value);
        if (what == TAKEN || what == CLOSED ||
            !place.compare_exchange_strong(value, value_of(file, TAKEN))) {
            continue;
        }
        // Nothing is read through it: a failed close loses nothing.
        close(static_cast<int>(what));
        place.store(value_of(file, CLOSED));
        pass_closed(closes);
        ++done;
    }
    // Every file below file was taken, by this thread or another.
    std::uint32_t seen = closes.untaken.load();
    while (seen < file && !closes.untaken.compare_exchange_weak(seen, file)) {
    }
}

bool close_before(DeferredCloses& closes, std::uint32_t file) {
    close_some(closes, file, UINT32_MAX);
    pass_closed(closes);
    // What another thread took is being closed: only closed, in a bounded time.
    return wait_count(closes.closed, file);
}

void close_until_stopped(DeferredCloses& closes) {
    // Sleeps at once: the next descriptor comes with the next commit, tens
    // of microseconds on, and a spin would take the CPU from the workers.
    for (std::uint32_t seen = closes.handed.value.load();
         sleep_until_count(closes.handed, seen + 1);) {
        seen = closes.handed.value.load();
        close_some(closes, COUNT_STOPPED, COUNT_STOPPED);
    }
}

void close_all(DeferredCloses& closes) {
    for (std::atomic<std::uint64_t>& place : closes.files) {
        const std::uint64_t value = place.load();
        const std::uint32_t what = what_of(value);
        if (value >> 32 != 0 && what != CLOSED && what != TAKEN) {
            close(static_cast<int>(what));
            place.store(value - what + CLOSED);
        }
    }
}
