#include "modes/work_queue.h"

#include "engine/cpu_count.h"
#include "modes/interrupt.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

struct WorkQueue {
    const OrderedWork& work;
    std::mutex mutex;
    // The finishing thread waits here for the file whose turn it is.
    std::condition_variable ready;
    // Workers wait here for a file to take.
    std::condition_variable room;
    // The worker of the file in a slot waits here for its turn, its ordered
    // step or the finish of the files before it; one waiter at most.
    std::condition_variable slot_changed[LOOKAHEAD_FILES];
    std::size_t next = 0;     // the next file to hand out
    std::size_t finished = 0; // files finished, all before this index
    std::size_t turn = 0;     // the file whose output is being written
    std::size_t in_order = 0; // files that have passed the ordered step
    bool prepared[LOOKAHEAD_FILES] = {};
    bool stopped = false;
    FileOutput outputs[LOOKAHEAD_FILES];
    // What a file's output needs to wait for its turn.
    struct Turn {
        WorkQueue* queue = nullptr;
        std::size_t index = 0;
    } turns[LOOKAHEAD_FILES];

    explicit WorkQueue(const OrderedWork& w) : work(w) {}
};

namespace {

bool await_turn(void* context) {
    auto* turn = static_cast<WorkQueue::Turn*>(context);
    WorkQueue& queue = *turn->queue;
    std::unique_lock lock(queue.mutex);
    queue.slot_changed[slot_of(turn->index)].wait(
        lock, [&] { return queue.stopped || queue.turn == turn->index; });
    return !queue.stopped;
}

void pass_in_order_if_needed(WorkQueue& queue, std::size_t index) {
    std::unique_lock lock(queue.mutex);
    if (queue.in_order > index) {
        return;
    }
    queue.slot_changed[slot_of(index)].wait(
        lock, [&] { return queue.stopped || queue.in_order == index; });
    if (!queue.stopped) {
        queue.in_order = index + 1;
        queue.slot_changed[slot_of(index + 1)].notify_all();
    }
}

void work_files(WorkQueue& queue) {
    const OrderedWork& work = queue.work;
    std::unique_lock lock(queue.mutex);
    for (;;) {
        queue.room.wait(lock, [&] {
            return queue.stopped || queue.next >= work.count ||
                   queue.next < queue.finished + LOOKAHEAD_FILES;
        });
        if (queue.stopped || queue.next >= work.count) {
            return;
        }
        const std::size_t index = queue.next++;
        const std::size_t slot = slot_of(index);
        lock.unlock();

        // The slot's last file has been finished, so it is this file's now.
        FileOutput& output = queue.outputs[slot];
        reset_output(output, FILE_OUTPUT_BUDGET);
        queue.turns[slot] = {&queue, index};
        output.await_turn = await_turn;
        output.await_context = &queue.turns[slot];
        work.prepare(queue, index, output);
        if (work.ordered_step) {
            pass_in_order_if_needed(queue, index);
        }

        lock.lock();
        queue.prepared[slot] = true;
        if (queue.turn == index) {
            queue.ready.notify_one();
        }
    }
}

void run_sequentially(WorkQueue& queue) {
    const OrderedWork& work = queue.work;
    FileOutput& output = queue.outputs[0];
    for (std::size_t index = 0; index < work.count; ++index) {
        reset_output(output, FILE_OUTPUT_BUDGET);
        output.direct = true;
        queue.next = index + 1;
        queue.turn = index;
        work.prepare(queue, index, output);
        queue.in_order = index + 1;
        const bool go_on = work.finish(queue, index);
        queue.finished = index + 1;
        if (!go_on) {
            queue.stopped = true;
            return;
        }
    }
}

void stop(WorkQueue& queue) {
    queue.stopped = true;
    queue.room.notify_all();
    for (auto& changed : queue.slot_changed) {
        changed.notify_all();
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
        threads.emplace_back(work_files, std::ref(queue));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    for (std::size_t index = 0; index < work.count; ++index) {
        const std::size_t slot = slot_of(index);
        {
            std::unique_lock lock(queue.mutex);
            queue.turn = index;
            queue.slot_changed[slot].notify_all();
            queue.ready.wait(lock, [&] { return queue.prepared[slot]; });
            queue.prepared[slot] = false;
        }
        write_output(queue.outputs[slot]);
        const bool go_on = work.finish(queue, index);
        std::lock_guard lock(queue.mutex);
        queue.finished = index + 1;
        queue.room.notify_one();
        queue.slot_changed[slot_of(index + 1)].notify_all();
        if (!go_on) {
            stop(queue);
            break;
        }
    }
    {
        std::lock_guard lock(queue.mutex);
        stop(queue);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

bool enter_in_order(WorkQueue& queue, std::size_t index) {
    std::unique_lock lock(queue.mutex);
    queue.slot_changed[slot_of(index)].wait(
        lock, [&] { return queue.stopped || queue.in_order == index; });
    return !queue.stopped;
}

void leave_in_order(WorkQueue& queue, std::size_t index) {
    std::lock_guard lock(queue.mutex);
    if (queue.in_order == index) {
        queue.in_order = index + 1;
        queue.slot_changed[slot_of(index + 1)].notify_all();
    }
}

bool wait_finished_before(WorkQueue& queue, std::size_t index) {
    std::unique_lock lock(queue.mutex);
    queue.slot_changed[slot_of(index)].wait(
        lock, [&] { return queue.stopped || queue.finished >= index; });
    return !queue.stopped;
}
