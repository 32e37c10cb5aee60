#include "modes/work_queue.h"

#include "common/exit.h"
#include "engine/cpu_count.h"
#include "modes/interrupt.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <thread>
#include <vector>

// Every hand-over is one atomic value that a thread waits on (C++20 atomic
// wait: a short spin, then the kernel, and no system call for a notify that
// nobody waits for). Small files take microseconds each, so a lock taken by
// every worker for every file would cost more than the work. Values are file
// indices plus one, so that zero means "none yet".
struct WorkQueue {
    const OrderedWork& work;
    std::atomic<std::size_t> next{0};     // the next file to hand out
    std::atomic<std::size_t> finished{0}; // files finished, all below this index
    std::atomic<std::size_t> in_order{0}; // files that have passed the ordered step
    std::atomic<bool> stopped{false};
    // Workers waiting in wait_finished_before: rare, so finished is only
    // notified when there are any.
    std::atomic<int> finished_waiters{0};
    // Per slot: the last file prepared in it (the finishing thread waits),
    // the file whose turn has come and the file that may enter the ordered
    // step (their workers wait).
    std::atomic<std::size_t> prepared[LOOKAHEAD_FILES] = {};
    // Per slot: the file that may take it (its last file is finished).
    std::atomic<std::size_t> room[LOOKAHEAD_FILES] = {};
    std::atomic<std::size_t> turn[LOOKAHEAD_FILES] = {};
    std::atomic<std::size_t> step[LOOKAHEAD_FILES] = {};
    FileOutput outputs[LOOKAHEAD_FILES];
    // What a file's output needs to wait for its turn.
    struct Turn {
        WorkQueue* queue = nullptr;
        std::size_t index = 0;
    } turns[LOOKAHEAD_FILES];

    explicit WorkQueue(const OrderedWork& w) : work(w) {
        step[0] = 1;
        for (std::size_t slot = 0; slot < LOOKAHEAD_FILES; ++slot) {
            room[slot] = slot + 1;
        }
    }
};

namespace {

constexpr std::size_t STOPPED = SIZE_MAX;

// Waits until value holds want; false when the run stopped first.
bool wait_for(WorkQueue& queue, std::atomic<std::size_t>& value, std::size_t want) {
    for (;;) {
        const std::size_t seen = value.load();
        if (seen == want) {
            return true;
        }
        if (queue.stopped.load()) {
            return false;
        }
        value.wait(seen);
    }
}

// Waits until at least count files are finished; false when the run stopped.
bool wait_finished(WorkQueue& queue, std::size_t count) {
    queue.finished_waiters.fetch_add(1);
    bool reached = false;
    for (;;) {
        const std::size_t seen = queue.finished.load();
        if (queue.stopped.load()) {
            break;
        }
        if (seen >= count) {
            reached = true;
            break;
        }
        queue.finished.wait(seen);
    }
    queue.finished_waiters.fetch_sub(1);
    return reached;
}

void publish(std::atomic<std::size_t>& value, std::size_t to) {
    value.store(to);
    value.notify_all();
}

bool await_turn(void* context) {
    auto* turn = static_cast<WorkQueue::Turn*>(context);
    WorkQueue& queue = *turn->queue;
    return wait_for(queue, queue.turn[slot_of(turn->index)], turn->index + 1);
}

void work_files(WorkQueue& queue, int worker) {
    const OrderedWork& work = queue.work;
    for (;;) {
        if (queue.stopped.load()) {
            return;
        }
        const std::size_t index = queue.next.fetch_add(1);
        if (index >= work.count) {
            return;
        }
        // Room: the slot's last file has been finished, so it is this file's.
        const std::size_t slot = slot_of(index);
        if (!wait_for(queue, queue.room[slot], index + 1)) {
            return;
        }
        FileOutput& output = queue.outputs[slot];
        reset_output(output, FILE_OUTPUT_BUDGET);
        output.messages = work.messages;
        output.records = work.records;
        queue.turns[slot] = {&queue, index};
        output.await_turn = await_turn;
        output.await_context = &queue.turns[slot];
        work.prepare(queue, index, worker, output);
        if (work.ordered_step && queue.in_order.load() <= index && enter_in_order(queue, index)) {
            leave_in_order(queue, index);
        }
        publish(queue.prepared[slot], index + 1);
    }
}

void run_sequentially(WorkQueue& queue) {
    const OrderedWork& work = queue.work;
    for (std::size_t index = 0; index < work.count; ++index) {
        FileOutput output = direct_output(work.messages, work.records);
        if (work.start) {
            work.start(index);
        }
        queue.next = index + 1;
        queue.step[slot_of(index)] = index + 1;
        queue.in_order = index;
        work.prepare(queue, index, 0, output);
        const bool go_on = work.finish(queue, index);
        queue.finished = index + 1;
        if (!go_on) {
            queue.stopped = true;
            return;
        }
    }
}

// Wakes every waiter: each sees the flag once its value has changed.
void stop(WorkQueue& queue) {
    queue.stopped.store(true);
    publish(queue.finished, STOPPED);
    for (std::size_t slot = 0; slot < LOOKAHEAD_FILES; ++slot) {
        publish(queue.turn[slot], STOPPED);
        publish(queue.step[slot], STOPPED);
        publish(queue.room[slot], STOPPED);
    }
}

} // namespace

int file_worker_count() {
    return std::min(usable_cpu_count(), MAX_FILE_WORKERS);
}

void run_ordered(const OrderedWork& work) {
    WorkQueue queue(work);
    if (work.workers <= 1 || work.count <= 1) {
        run_sequentially(queue);
        return;
    }
    const std::size_t thread_count = std::min(static_cast<std::size_t>(work.workers), work.count);

    // The workers start with the stop signals blocked, so that the interrupt
    // handler always runs on this thread, which owns the commits.
    sigset_t stop_signals;
    stop_signal_set(&stop_signals);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    std::vector<std::thread> threads;
    threads.reserve(thread_count);
    for (std::size_t i = 0; i < thread_count; ++i) {
        threads.emplace_back(work_files, std::ref(queue), static_cast<int>(i));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    set_workers_running(true);

    for (std::size_t index = 0; index < work.count; ++index) {
        const std::size_t slot = slot_of(index);
        if (work.start) {
            work.start(index);
        }
        publish(queue.turn[slot], index + 1);
        wait_for(queue, queue.prepared[slot], index + 1);
        write_output(queue.outputs[slot]);
        const bool go_on = work.finish(queue, index);
        if (!go_on) {
            break;
        }
        queue.finished.store(index + 1);
        publish(queue.room[slot], index + LOOKAHEAD_FILES + 1);
        if (queue.finished_waiters.load() != 0) {
            queue.finished.notify_all();
        }
    }
    stop(queue);
    for (auto& thread : threads) {
        thread.join();
    }
    set_workers_running(false);
}

bool enter_in_order(WorkQueue& queue, std::size_t index) {
    return wait_for(queue, queue.step[slot_of(index)], index + 1);
}

void leave_in_order(WorkQueue& queue, std::size_t index) {
    if (queue.in_order.load() == index) {
        queue.in_order.store(index + 1);
        publish(queue.step[slot_of(index + 1)], index + 2);
    }
}

bool wait_finished_before(WorkQueue& queue, std::size_t index) {
    return wait_finished(queue, index);
}

std::size_t files_finished(WorkQueue& queue) {
    return queue.finished.load();
}
