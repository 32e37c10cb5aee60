#include "modes/work_queue.h"

#include "common/exit.h"
#include "engine/cpu_count.h"
#include "modes/interrupt.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// Every hand-over is one value that a thread waits on until it reaches what
// the thread wants. Small files take microseconds each, so waiting first
// spins a little, and a thread that changes a value wakes sleepers only
// when there are any: a lock, or a wake-up call, per file and per worker
// would cost more than the work. Values are file indices plus one, so that
// zero means "none yet".
struct Gate {
    std::atomic<std::size_t> value{0};
    std::atomic<int> sleepers{0};
    std::mutex mutex;
    std::condition_variable changed;
};

struct WorkQueue {
    const OrderedWork& work;
    std::atomic<std::size_t> next{0};     // the next file to hand out
    std::atomic<std::size_t> in_order{0}; // files that have passed the ordered step
    std::atomic<bool> stopped{false};
    Gate finished; // files finished, all below this index
    // Per slot: the last file prepared in it (the finishing thread waits),
    // the file that may take it, the file whose turn has come and the file
    // that may enter the ordered step (their workers wait).
    Gate prepared[LOOKAHEAD_FILES];
    Gate room[LOOKAHEAD_FILES];
    Gate turn[LOOKAHEAD_FILES];
    Gate step[LOOKAHEAD_FILES];
    // Per slot: the file that is among the next few to enter the ordered
    // step. Only those wait for the step without sleeping, so that each
    // hand-over of the step finds its next file awake.
    Gate near[LOOKAHEAD_FILES];
    FileOutput outputs[LOOKAHEAD_FILES];
    // What a file's output needs to wait for its turn.
    struct Turn {
        WorkQueue* queue = nullptr;
        std::size_t index = 0;
    } turns[LOOKAHEAD_FILES];

    explicit WorkQueue(const OrderedWork& w) : work(w) {
        step[0].value = 1;
        for (std::size_t index = 0; index <= NEAR_FILES; ++index) {
            near[slot_of(index)].value = index + 1;
        }
        for (std::size_t slot = 0; slot < LOOKAHEAD_FILES; ++slot) {
            room[slot].value = slot + 1;
        }
    }
};

namespace {

constexpr std::size_t STOPPED = SIZE_MAX;

// Checks before sleeping: first a few microseconds of spinning (a small
// file's preparation), then giving the CPU away a number of times. Waking a
// sleeping thread costs the waker several microseconds on a virtual machine
// (the search of 20,000 small files took 210 ms when the workers waiting for
// room slept at once, 95 ms when they yielded first), so a worker waiting
// for the finishing thread yields longer than one waiting for another
// worker; yielding for long burns the CPU time other work could use (an
// in-place run with a thousand yields per wait spent 27 s of system time).
constexpr int SPINS = 256;
constexpr int ROOM_YIELDS = 200;
constexpr int STEP_YIELDS = 20;
// A file among the next ones to enter the ordered step waits awake for
// this long (its turn is a few short steps away). Sleeping there instead put
// a wake-up, tens of microseconds here, between every two steps: an in-place
// run over 20,000 small files on tmpfs took twice as long on 15 workers as
// on one. With 2,000 yields it took 0.94 s on four workers, with 200 1.16 s.
constexpr int NEAR_YIELDS = 2000;

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until ready(value) holds; false when the run stopped first.
template <class Ready> bool wait_until(WorkQueue& queue, Gate& gate, int yields, Ready ready) {
    for (int spin = 0; spin < SPINS; ++spin) {
        if (ready(gate.value.load())) {
            return true;
        }
        if (queue.stopped.load()) {
            return false;
        }
        pause_briefly();
    }
    for (int turn = 0; turn < yields; ++turn) {
        if (ready(gate.value.load())) {
            return true;
        }
        if (queue.stopped.load()) {
            return false;
        }
        std::this_thread::yield();
    }
    // Counted before the last look, so that whoever changes the value
    // after that look sees a sleeper and wakes it.
    gate.sleepers.fetch_add(1);
    std::unique_lock lock(gate.mutex);
    while (!ready(gate.value.load()) && !queue.stopped.load()) {
        gate.changed.wait(lock);
    }
    lock.unlock();
    gate.sleepers.fetch_sub(1);
    return !queue.stopped.load();
}

bool wait_for(WorkQueue& queue, Gate& gate, std::size_t want, int yields = STEP_YIELDS) {
    return wait_until(queue, gate, yields, [want](std::size_t value) { return value == want; });
}

bool wait_finished(WorkQueue& queue, std::size_t count) {
    return wait_until(queue, queue.finished, STEP_YIELDS,
                      [count](std::size_t value) { return value >= count && value != STOPPED; });
}

void publish(Gate& gate, std::size_t to) {
    gate.value.store(to);
    if (gate.sleepers.load() > 0) {
        std::lock_guard lock(gate.mutex);
        gate.changed.notify_all();
    }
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
        if (!wait_for(queue, queue.room[slot], index + 1, ROOM_YIELDS)) {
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
        queue.step[slot_of(index)].value = index + 1;
        queue.near[slot_of(index)].value = index + 1;
        queue.in_order = index;
        work.prepare(queue, index, 0, output);
        const bool go_on = work.finish(queue, index);
        queue.finished.value = index + 1;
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
        publish(queue.near[slot], STOPPED);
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
        publish(queue.finished, index + 1);
        publish(queue.room[slot], index + LOOKAHEAD_FILES + 1);
    }
    stop(queue);
    for (auto& thread : threads) {
        thread.join();
    }
    set_workers_running(false);
}

bool enter_in_order(WorkQueue& queue, std::size_t index) {
    return wait_for(queue, queue.near[slot_of(index)], index + 1) &&
           wait_for(queue, queue.step[slot_of(index)], index + 1, NEAR_YIELDS);
}

void leave_in_order(WorkQueue& queue, std::size_t index) {
    if (queue.in_order.load() == index) {
        queue.in_order.store(index + 1);
        publish(queue.step[slot_of(index + 1)], index + 2);
        publish(queue.near[slot_of(index + 1 + NEAR_FILES)], index + 2 + NEAR_FILES);
    }
}

bool wait_finished_before(WorkQueue& queue, std::size_t index) {
    return wait_finished(queue, index);
}

std::size_t files_finished(WorkQueue& queue) {
    return queue.finished.value.load();
}
