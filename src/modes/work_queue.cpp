#include "modes/work_queue.h"

#include "common/cpu_count.h"
#include "common/exit.h"
#include "common/growing_count.h"
#include "common/own_line.h"
#include "common/sanitizers.h"
#include "modes/interrupt.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <new>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

// The queue's state is counts that only grow: the files whose turn has
// come, the files past the ordered step, the files finished, per slot the
// last file prepared in it, and whether every worker has been started. Each
// wait is a wait for one of them to reach a file's index (or 1); a stop
// raises them all to COUNT_STOPPED. Beside them, straight_out_lock orders
// the writer's waiting calls against a worker's switch to writing straight
// out, and go_on_sequentially sets the counts back once every worker has
// ended. A sequential run goes through the same
// loop on the same counts, with every preparation on the calling thread.
// The queue itself takes each file through the ordered step, so that no
// exit of a mode's preparation can leave it unpassed.
struct WorkQueue {
    const OrderedWork& work;
    bool threaded = false;
    // 1 once every worker has been started: none begins before (see
    // start_workers).
    GrowingCount started;
    std::atomic<std::uint32_t> next{0}; // the next file a worker takes
    // Set when the run stops: no worker takes another file. It lies beside
    // next, whose line the worker has just taken, so the look costs nothing;
    // the workers must not look at finished for it, which the writer raises
    // for every file: each look would take that line from the writer.
    std::atomic<bool> stopping{false};
    // The first file handed back: no worker takes it or a later one.
    std::atomic<std::uint32_t> handed_back{COUNT_STOPPED};
    GrowingCount turn;     // files whose turn has come: their output goes straight out
    GrowingCount stepped;  // files that have left the ordered step
    GrowingCount finished; // files finished, all of them below this index
    // Files finished, told in steps of ROOM_STEP: what a worker waiting for
    // a free slot waits on.
    GrowingCount room;
    // What a file's output needs to wait for its turn.
    struct Turn {
        WorkQueue* queue = nullptr;
        std::uint32_t index = 0;
    };
    // What the worker preparing a file writes, per slot, on cache lines of
    // the slot's own: workers prepare neighbouring slots at the same time,
    // and slots sharing a line would take it from each other at every write.
    struct alignas(CACHE_LINE) Slot {
        // One more than the last file prepared in it.
        GrowingCount prepared;
        // Written by the worker before prepared rises: whether that file was
        // handed back; and one more than the last file whose preparation
        // began here (read once the workers have ended).
        bool given_back = false;
        std::uint32_t begun = 0;
        bool opens_run = true; // the file is the first of the run being admitted
        // One more than the last file admitted here with nothing to do in the
        // ordered step (AdmitOutcome::no_step).
        std::atomic<std::uint32_t> passes{0};
        Turn turn;
        FileOutput output;
    } slots[LOOKAHEAD_FILES];
    // Per slot: one more than the last file whose output went straight to
    // the streams. Guarded by straight_out_lock, which the writer holds for
    // each call of work.waiting, so that a worker never begins writing its
    // file's output straight out while such a call may write elsewhere.
    std::mutex straight_out_lock;
    std::uint32_t straight_out[LOOKAHEAD_FILES] = {};

    explicit WorkQueue(const OrderedWork& w) : work(w) {}
};

namespace {

// ThreadSanitizer keeps one table of descriptors per process: a number used
// in two workers' tables at once would look to it like a race on one
// descriptor. Its builds keep the shared table, which behaves the same.
constexpr bool DESCRIPTOR_TABLES_SHARED = BUILT_WITH_THREAD_SANITIZER;

// A worker that finds every slot taken waits for a few to come free at
// once: waking it costs the thread that finishes the files (the one that
// bounds an in-place run) a system call, which it then pays once every
// ROOM_STEP files instead of once a file.
constexpr std::uint32_t ROOM_STEP = 8;

// Room comes in steps of ROOM_STEP: with fewer files in hand than that, a
// file could wait for a step that comes only once it is finished itself.
std::size_t files_in_hand(const OrderedWork& work) {
    return std::clamp<std::size_t>(work.ahead, ROOM_STEP, LOOKAHEAD_FILES);
}

std::uint32_t as_count(std::size_t index) {
    return static_cast<std::uint32_t>(index);
}

// A run's files must fit among the files in hand with room to spare for the
// steps in which room comes.
std::uint32_t run_length(const OrderedWork& work) {
    const std::size_t most = std::max<std::size_t>(files_in_hand(work) - ROOM_STEP, 1);
    return as_count(std::clamp<std::size_t>(work.run, 1, most));
}

bool await_turn(void* context) {
    auto* turn = static_cast<WorkQueue::Turn*>(context);
    WorkQueue& queue = *turn->queue;
    if (!wait_count(queue.turn, turn->index + 1)) {
        return false;
    }
    // From here on the file's output goes straight out.
    std::lock_guard<std::mutex> held(queue.straight_out_lock);
    queue.straight_out[slot_of(turn->index)] = turn->index + 1;
    return true;
}

// Gets the slot of file index ready for its preparation.
FileOutput& begin_file(WorkQueue& queue, std::uint32_t index) {
    const OrderedWork& work = queue.work;
    WorkQueue::Slot& slot = queue.slots[slot_of(index)];
    slot.begun = index + 1;
    FileOutput& output = slot.output;
    reset_output(output, FILE_OUTPUT_BUDGET);
    output.messages = work.messages;
    output.records = work.records;
    slot.turn = {&queue, index};
    output.await_turn = await_turn;
    output.await_context = &slot.turn;
    return output;
}

// File index is handed back: no worker takes it or a later file any more.
void hand_back(WorkQueue& queue, std::uint32_t index) {
    std::uint32_t first = queue.handed_back.load();
    while (index < first && !queue.handed_back.compare_exchange_weak(first, index)) {
    }
}

// Where a worker is, for an end for want of memory on it: every file
// before first is another worker's or finished, and output, when set, is the
// file being completed, all files of its run before it completed too, so
// that its turn can be waited for.
struct WorkerPlace {
    WorkQueue* queue = nullptr;
    std::uint32_t first = 0;
    FileOutput* output = nullptr;
};

// The worker's memory wait: the file's own output goes out first where its
// turn can be waited for; otherwise the files before its run. A helper of
// the worker waits for those only, the file's output being the worker's.
bool wait_for_earlier_files(void* context, bool helper) {
    WorkerPlace& place = *static_cast<WorkerPlace*>(context);
    FileOutput* const output = helper ? nullptr : place.output;
    if (output != nullptr && output->await_turn != nullptr) {
        if (output->direct) {
            return true;
        }
        if (output->dropped || !output->await_turn(output->await_context)) {
            return false;
        }
        write_output(*output);
        output->direct = true;
        return true;
    }
    return wait_count(place.queue->finished, place.first) &&
           place.queue->finished.value.load() != COUNT_STOPPED;
}

// The preparation of file index is over: prepared (false: handed back).
void end_file(WorkQueue& queue, std::uint32_t index, bool prepared) {
    WorkQueue::Slot& slot = queue.slots[slot_of(index)];
    slot.given_back = !prepared;
    if (!prepared) {
        hand_back(queue, index);
    }
    raise_count(slot.prepared, index + 1);
}

// Waits until file index may enter the ordered step; false when the run
// stopped first. Only the next file spins for it; those behind it sleep
// until they are next, so that one waiter at a time burns CPU time on it.
bool await_step(WorkQueue& queue, std::uint32_t index) {
    return (index == 0 || sleep_until_count(queue.stepped, index - 1)) &&
           wait_count(queue.stepped, index);
}

// Raises the step past every file from where it stands that has nothing to
// do there. Whoever marks such a file, and whoever raises the step to it,
// call this after: one of the two sees the other's store (both sequentially
// consistent), so that no file is passed over twice or left behind.
void pass_through(WorkQueue& queue) {
    for (;;) {
        const std::uint32_t from = queue.stepped.value.load();
        std::uint32_t to = from;
        while (to < queue.work.count && queue.slots[slot_of(to)].passes.load() == to + 1) {
            ++to;
        }
        if (to == from) {
            return;
        }
        raise_count(queue.stepped, to);
    }
}

// Completes the files [from, to) of a run, in order; false once one was
// handed back.
bool complete_files(WorkQueue& queue, std::uint32_t from, std::uint32_t to, int worker,
                    WorkerPlace& place) {
    for (std::uint32_t index = from; index < to; ++index) {
        WorkQueue::Slot& slot = queue.slots[slot_of(index)];
        slot.output.await_turn = await_turn;
        place.first = index;
        place.output = &slot.output;
        const bool prepared = queue.work.complete(queue, index, worker, slot.output);
        place.output = nullptr;
        end_file(queue, index, prepared);
        if (!prepared) {
            return false;
        }
    }
    return true;
}

// One run of files, [first, end), through the three parts of their
// preparation. Returns false once a file was handed back: what the run held
// after it is abandoned. A file that asks for a run of its own ends the run
// before it, and the rest is a run of its own.
bool prepare_run(WorkQueue& queue, std::uint32_t first, std::uint32_t end, int worker,
                 WorkerPlace& place) {
    const OrderedWork& work = queue.work;
    place.first = first;
    place.output = nullptr;
    std::uint32_t admitted = first;
    bool handing_back = false;
    for (; admitted < end; ++admitted) {
        queue.slots[slot_of(admitted)].opens_run = admitted == first;
        FileOutput& output = begin_file(queue, admitted);
        // Held whatever its size until the step is over: its turn may wait
        // for an earlier file of this run, completed only after the step.
        output.await_turn = nullptr;
        const AdmitOutcome outcome = work.admit(queue, admitted, worker, output);
        if (outcome == AdmitOutcome::own_run && admitted > first) {
            break;
        }
        if (outcome == AdmitOutcome::no_step) {
            queue.slots[slot_of(admitted)].passes.store(admitted + 1);
            pass_through(queue);
        }
        if (outcome == AdmitOutcome::handed_back) {
            // Told at once, so that the other workers take no more files
            // while this run's earlier ones are completed.
            hand_back(queue, admitted);
            handing_back = true;
            break;
        }
    }
    std::uint32_t completed = first;
    bool entered = true;
    for (std::uint32_t index = first; index < admitted; ++index) {
        WorkQueue::Slot& slot = queue.slots[slot_of(index)];
        if (slot.passes.load() == index + 1) {
            continue;
        }
        entered =
            entered && await_step(queue, index) && queue.stepped.value.load() != COUNT_STOPPED;
        FileOutput& output = slot.output;
        StepOutcome outcome = work.step(queue, index, worker, output,
                                        entered ? StepCall::entered : StepCall::stopped);
        if (outcome == StepOutcome::after_earlier) {
            // The earlier files of this run are finished only once they are
            // completed.
            if (!complete_files(queue, completed, index, worker, place)) {
                return false;
            }
            place.first = index;
            completed = index;
            outcome = work.step(queue, index, worker, output, StepCall::after_earlier);
        }
        if (outcome == StepOutcome::handed_back) {
            hand_back(queue, index);
            if (complete_files(queue, completed, index, worker, place)) {
                end_file(queue, index, false);
            }
            return false;
        }
        if (entered) {
            raise_count(queue.stepped, index + 1);
            pass_through(queue);
        }
    }
    if (!complete_files(queue, completed, admitted, worker, place)) {
        return false;
    }
    if (handing_back) {
        end_file(queue, admitted, false);
        return false;
    }
    return admitted == end ||
           (!queue.stopping.load() && prepare_run(queue, admitted, end, worker, place));
}

// The three parts of one file's preparation, on the calling thread.
bool prepare_in_parts(WorkQueue& queue, std::size_t index, FileOutput& output) {
    const OrderedWork& work = queue.work;
    queue.slots[slot_of(index)].opens_run = true;
    if (work.admit(queue, index, 0, output) == AdmitOutcome::handed_back) {
        return false;
    }
    StepOutcome outcome = work.step(queue, index, 0, output, StepCall::entered);
    if (outcome == StepOutcome::after_earlier) {
        outcome = work.step(queue, index, 0, output, StepCall::after_earlier);
    }
    if (outcome == StepOutcome::handed_back) {
        return false;
    }
    raise_count(queue.stepped, as_count(index + 1));
    return work.complete(queue, index, 0, output);
}

void work_files_in_place(WorkQueue& queue, int worker, WorkerPlace& place) {
    const OrderedWork& work = queue.work;
    if (!wait_count(queue.started, 1)) {
        return;
    }
    if (work.own_descriptors && !DESCRIPTOR_TABLES_SHARED) {
        // A copy of the process's table, standard streams included; refused,
        // the shared table serves as well, only slower.
        unshare(CLONE_FILES);
    }
    const std::size_t ahead = files_in_hand(work);
    const std::uint32_t run = work.step ? run_length(work) : 1;
    for (;;) {
        if (queue.stopping.load()) {
            return;
        }
        const std::uint32_t index = queue.next.fetch_add(run);
        const std::uint32_t handed_back = queue.handed_back.load();
        if (index >= work.count || index >= handed_back) {
            return;
        }
        const std::uint32_t end = std::min({as_count(work.count), index + run, handed_back});
        // Room: the slot's last file has been finished, so it is this file's.
        if (end - 1 >= ahead && !wait_count(queue.room, as_count(end - ahead))) {
            return;
        }
        if (work.step) {
            if (!prepare_run(queue, index, end, worker, place)) {
                return;
            }
        } else {
            FileOutput& output = begin_file(queue, index);
            place.first = index;
            place.output = &output;
            end_file(queue, index, work.prepare(queue, index, worker, output));
        }
    }
}

void work_files(WorkQueue& queue, int worker) {
    WorkerPlace place;
    place.queue = &queue;
    set_memory_wait({wait_for_earlier_files, &place});
    try {
        work_files_in_place(queue, worker, place);
    } catch (const std::bad_alloc&) {
        // Out of memory after the run stopped (out_of_memory): what this
        // worker held is abandoned and prepared once more.
    }
    set_memory_wait({});
}

// Wakes every waiter: each finds its count at COUNT_STOPPED.
void stop(WorkQueue& queue) {
    queue.stopping.store(true);
    raise_count(queue.started, COUNT_STOPPED);
    raise_count(queue.turn, COUNT_STOPPED);
    raise_count(queue.stepped, COUNT_STOPPED);
    raise_count(queue.finished, COUNT_STOPPED);
    raise_count(queue.room, COUNT_STOPPED);
    for (WorkQueue::Slot& slot : queue.slots) {
        raise_count(slot.prepared, COUNT_STOPPED);
    }
}

// Starts up to count workers with the stop signals blocked, so that the
// interrupt handler always runs on the calling thread, which owns the
// commits. A thread the system refuses is done without. The workers begin
// once all are started: while the first ones open and read files, starting
// each of the others takes up to a millisecond instead of some 50
// microseconds, and the last ones would begin that much later
// (docs/performance.md, "Many files on several CPUs").
void start_workers(WorkQueue& queue, std::size_t count, std::vector<std::thread>& threads) {
    sigset_t stop_signals;
    stop_signal_set(&stop_signals);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    threads.reserve(count);
    // Set before the first worker reads it; stays once any worker runs.
    queue.threaded = true;
    for (std::size_t i = 0; i < count; ++i) {
        try {
            threads.emplace_back(work_files, std::ref(queue), static_cast<int>(i));
        } catch (const std::system_error&) {
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    raise_count(queue.started, 1);
    if (threads.empty()) {
        queue.threaded = false; // no worker ever read it
    } else {
        set_threads_running(true);
    }
}

void end_workers(WorkQueue& queue, std::vector<std::thread>& threads) {
    if (!queue.threaded) {
        return;
    }
    stop(queue);
    for (auto& thread : threads) {
        thread.join();
    }
    threads.clear();
    queue.threaded = false;
    set_threads_running(false);
}

// At the turn of a file handed back: every earlier file is finished. The
// workers end, the files they held from this one on are abandoned, and the
// counts stand where a sequential run at this file has them. Returns the
// bytes of the file's output that already went straight out.
std::size_t go_on_sequentially(WorkQueue& queue, std::size_t index,
                               std::vector<std::thread>& threads) {
    end_workers(queue, threads);
    const std::size_t sent = queue.slots[slot_of(index)].output.sent;
    for (std::size_t later = index; later < index + LOOKAHEAD_FILES; ++later) {
        WorkQueue::Slot& slot = queue.slots[slot_of(later)];
        if (slot.begun == later + 1) {
            reset_output(slot.output, 0);
            if (queue.work.abandon) {
                queue.work.abandon(later);
            }
        }
    }
    queue.turn.value = as_count(index + 1);
    queue.stepped.value = as_count(index);
    queue.finished.value = as_count(index);
    queue.room.value = as_count(index);
    return sent;
}

// A preparation on the calling thread, its output straight to the streams
// from the already_sent'th byte on. A file handed back here (the mode holds
// what it lacked, see OrderedWork::prepare) is undone and prepared once
// more, its output again from where it had got to.
void prepare_here(WorkQueue& queue, std::size_t index, std::size_t already_sent) {
    const OrderedWork& work = queue.work;
    auto prepare = [&](FileOutput& output) {
        return work.step ? prepare_in_parts(queue, index, output)
                         : work.prepare(queue, index, 0, output);
    };
    FileOutput output = direct_output(work.messages, work.records);
    output.already_sent = already_sent;
    if (!prepare(output)) {
        if (work.abandon) {
            work.abandon(index);
        }
        FileOutput again = direct_output(work.messages, work.records);
        again.already_sent = output.sent;
        prepare(again);
    }
}

// What the writer does now and then while it waits on one file.
struct Waiting {
    WorkQueue* queue;
    std::size_t index;
};

void call_waiting(void* context) {
    const auto* waiting = static_cast<const Waiting*>(context);
    WorkQueue& queue = *waiting->queue;
    std::lock_guard<std::mutex> held(queue.straight_out_lock);
    const bool straight_out = queue.straight_out[slot_of(waiting->index)] == waiting->index + 1;
    queue.work.waiting(waiting->index, straight_out);
}

bool wait_prepared(WorkQueue& queue, std::size_t index) {
    GrowingCount& prepared = queue.slots[slot_of(index)].prepared;
    if (queue.work.waiting) {
        Waiting waiting{&queue, index};
        return wait_count(prepared, as_count(index + 1), call_waiting, &waiting);
    }
    return wait_count(prepared, as_count(index + 1));
}

} // namespace

int file_worker_count() {
    return std::min(usable_cpu_count(), MAX_FILE_WORKERS);
}

bool runs_threaded(const WorkQueue& queue) {
    return queue.threaded;
}

bool opens_run(const WorkQueue& queue, std::size_t index) {
    return queue.slots[slot_of(index)].opens_run;
}

void run_ordered(const OrderedWork& work) {
    WorkQueue queue(work);
    std::vector<std::thread> threads;
    if (work.workers > 1 && work.count > 1) {
        start_workers(queue, std::min(static_cast<std::size_t>(work.workers), work.count), threads);
    }
    std::size_t already_sent = 0; // of a file handed back, see go_on_sequentially
    for (std::size_t index = 0; index < work.count; ++index) {
        const std::size_t slot = slot_of(index);
        if (work.start) {
            work.start(index);
        }
        raise_count(queue.turn, as_count(index + 1));
        if (queue.threaded) {
            wait_prepared(queue, index);
            if (queue.slots[slot].given_back || (work.out_of_date && work.out_of_date(index))) {
                already_sent = go_on_sequentially(queue, index, threads);
            } else {
                write_output(queue.slots[slot].output);
            }
        }
        if (!queue.threaded) {
            prepare_here(queue, index, already_sent);
            already_sent = 0;
        }
        const bool go_on = work.finish(queue, index);
        if (!go_on) {
            break;
        }
        raise_count(queue.finished, as_count(index + 1));
        if ((index + 1) % ROOM_STEP == 0) {
            raise_count(queue.room, as_count(index + 1));
        }
    }
    end_workers(queue, threads);
}

bool wait_finished_before(WorkQueue& queue, std::size_t index) {
    return wait_count(queue.finished, as_count(index));
}

std::size_t files_finished(const WorkQueue& queue) {
    return queue.finished.value.load();
}
