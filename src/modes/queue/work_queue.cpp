#include "modes/queue/work_queue.h"

#include "common/cpu_count.h"
#include "common/exit.h"
#include "common/own_line.h"
#include "common/sanitizers.h"
#include "modes/interrupt.h"
#include "modes/queue/deferred_close.h"
#include "modes/queue/growing_count.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <memory>
#include <new>
#include <sched.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The ticket before the workers may begin, and once the run stops. 64 bits,
// so that the workers' additions past STOPPED never wrap to a file's index.
constexpr std::uint64_t TICKET_CLOSED = UINT64_MAX;
constexpr std::uint64_t TICKET_STOPPED = UINT64_MAX / 2;

// What a slot's ready value says of file index, its latest file: twice the
// state its preparation is in, plus one when the file has nothing to do in
// the ordered step (AdmitOutcome::no_step), above the base of its round.
// The states only grow, and the mark stays with the file: every value of a
// later file in the slot is above every value of this one.
constexpr std::uint32_t READY_BEGUN = 0;
constexpr std::uint32_t READY_STRAIGHT_OUT = 1; // its output goes straight out
constexpr std::uint32_t READY_PREPARED = 2;
constexpr std::uint32_t READY_HANDED_BACK = 3;
constexpr std::uint32_t READY_ROUND = 2 * (READY_HANDED_BACK + 1);
constexpr std::uint32_t READY_NO_STEP = 1;

std::uint32_t ready_base(std::size_t index) {
    return static_cast<std::uint32_t>(READY_ROUND * (index / LOOKAHEAD_FILES));
}

std::uint32_t ready_value(std::size_t index, std::uint32_t state, std::uint32_t no_step) {
    return ready_base(index) + 2 * state + no_step;
}

// The state a ready value gives file index, READY_BEGUN for a value of an
// earlier file.
std::uint32_t ready_state(std::uint32_t value, std::size_t index) {
    return value < ready_base(index) ? READY_BEGUN : (value - ready_base(index)) / 2;
}

// Whether a ready value marks file index as having no step (a stop's value
// marks nothing).
bool marked_no_step(std::uint32_t value, std::size_t index) {
    return value >= ready_base(index) && value < ready_base(index) + READY_ROUND &&
           value % 2 == READY_NO_STEP;
}

} // namespace

// See the protocol at the top of work_queue.h.
struct WorkQueue {
    const OrderedWork& work;
    bool threaded = false;
    // Taken by the workers once a file (or a run of them); beside it what
    // they read right after, the least file handed back.
    struct alignas(CACHE_LINE) Taking {
        std::atomic<std::uint64_t> ticket{TICKET_CLOSED};
        std::atomic<std::uint32_t> handed_back{COUNT_STOPPED};
    } taking;
    GrowingCount finished;
    GrowingCount stepped;
    // Whether the writer is inside a call of work.waiting: a worker whose
    // output is to go straight out waits for the call to end.
    alignas(CACHE_LINE) std::atomic<bool> drawing{false};
    // How the writer's waits for the files' preparations went of late.
    SpinHabit writer_spin;
    // What the worker preparing a file writes, per slot, on cache lines of
    // the slot's own: workers prepare neighbouring slots at the same time,
    // and slots sharing a line would take it from each other at every write.
    struct alignas(CACHE_LINE) Slot {
        std::atomic<std::uint32_t> ready{0};
        // One more than the last file whose preparation began here (read
        // once the workers have ended).
        std::uint32_t begun = 0;
        bool opens_run = true; // the file is the first of the run being admitted
        // What a file's output needs to wait for its turn.
        WorkQueue* queue = nullptr;
        std::uint32_t index = 0;
        FileOutput output;
    } slots[LOOKAHEAD_FILES];
    // The descriptors the finished files left to close later, and the
    // count of the files with none open; to_close is what the finish of
    // the file being finished leaves (close_later), -1 when nothing.
    DeferredCloses closes;
    int to_close = -1;

    // A queue whose files below first are finished, past the step and
    // closed.
    WorkQueue(const OrderedWork& w, std::uint32_t first) : work(w) {
        finished.value = first;
        stepped.value = first;
        closes.closed.value = first;
    }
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

// Raises the ready value of file index to state, keeping its mark of no
// step. Only the worker preparing the file calls it; a value raised by a
// stop stays. The writer waits for prepared or handed back and is woken
// for those only: the others are read, never waited for.
void set_ready(WorkQueue::Slot& slot, std::uint32_t index, std::uint32_t state, bool no_step) {
    const std::uint32_t to = ready_value(index, state, no_step ? READY_NO_STEP : 0);
    if (state >= READY_PREPARED) {
        raise_value(slot.ready, to);
        return;
    }
    std::uint32_t before = slot.ready.load();
    while (before < to && !slot.ready.compare_exchange_weak(before, to)) {
    }
}

void set_ready(WorkQueue::Slot& slot, std::uint32_t index, std::uint32_t state) {
    set_ready(slot, index, state, marked_no_step(slot.ready.load(), index));
}

// Whether file index, if the step has not passed it yet, has nothing to do
// there: it is marked so, or its slot holds a later file already, which
// comes only once this one is finished, and a file with a step is finished
// only after it.
bool passes_step(const WorkQueue::Slot& slot, std::uint32_t index) {
    const std::uint32_t value = slot.ready.load();
    return value >= ready_base(index) + READY_ROUND || marked_no_step(value, index);
}

bool await_turn(void* context) {
    auto* slot = static_cast<WorkQueue::Slot*>(context);
    WorkQueue& queue = *slot->queue;
    if (!wait_count(queue.finished, slot->index)) {
        return false;
    }
    // From here on the file's output goes straight out, never while the
    // writer is inside a waiting call, which may write elsewhere: either
    // the writer sees the mark before its call or it is seen drawing here.
    set_ready(*slot, slot->index, READY_STRAIGHT_OUT);
    while (queue.drawing.load()) {
        std::this_thread::yield();
    }
    return true;
}

// Gets the slot of file index ready for its preparation.
FileOutput& begin_file(WorkQueue& queue, std::uint32_t index) {
    const OrderedWork& work = queue.work;
    WorkQueue::Slot& slot = queue.slots[slot_of(index)];
    slot.begun = index + 1;
    slot.queue = &queue;
    slot.index = index;
    FileOutput& output = slot.output;
    reset_output(output, FILE_OUTPUT_BUDGET);
    output.messages = work.messages;
    output.records = work.records;
    output.await_turn = await_turn;
    output.await_context = &slot;
    return output;
}

// File index is handed back: no worker takes it or a later file any more.
void hand_back(WorkQueue& queue, std::uint32_t index) {
    std::uint32_t first = queue.taking.handed_back.load();
    while (index < first && !queue.taking.handed_back.compare_exchange_weak(first, index)) {
    }
}

// Where a worker is, for a failed allocation on it: every file before first
// is another worker's or finished, and output, when set, is the file being
// completed, all files of its run before it completed too, so that its turn
// can be waited for (where the worker cannot unwind, see HelperThreads).
// [taken, end): the files it took last, the one to hand back among them.
struct WorkerPlace {
    WorkQueue* queue = nullptr;
    std::uint32_t first = 0;
    FileOutput* output = nullptr;
    std::uint32_t taken = 0;
    std::uint32_t end = 0;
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
    return wait_count(place.queue->finished, place.first);
}

// The preparation of file index is over: prepared (false: handed back).
void end_file(WorkQueue& queue, std::uint32_t index, bool prepared) {
    if (!prepared) {
        hand_back(queue, index);
    }
    set_ready(queue.slots[slot_of(index)], index, prepared ? READY_PREPARED : READY_HANDED_BACK);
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
        while (to < queue.work.count && passes_step(queue.slots[slot_of(to)], to)) {
            ++to;
        }
        if (to == from) {
            return;
        }
        raise_count(queue.stepped, to);
    }
}

// Whether the run has stopped: no worker takes another file.
bool stopping(const WorkQueue& queue) {
    return queue.taking.ticket.load() >= TICKET_STOPPED;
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
            set_ready(queue.slots[slot_of(admitted)], admitted, READY_BEGUN, true);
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
        if (marked_no_step(slot.ready.load(), index)) {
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
           (!stopping(queue) && prepare_run(queue, admitted, end, worker, place));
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
    // The ticket opens once every worker has started (see start_workers).
    while (queue.taking.ticket.load() == TICKET_CLOSED) {
        queue.taking.ticket.wait(TICKET_CLOSED);
    }
    if (work.own_descriptors && !DESCRIPTOR_TABLES_SHARED) {
        // A copy of the process's table, standard streams included; refused,
        // the shared table serves as well, only slower.
        unshare(CLONE_FILES);
    }
    const std::uint32_t ahead = as_count(files_in_hand(work));
    const std::uint32_t run = work.step ? run_length(work) : 1;
    SpinHabit room_spin;
    for (;;) {
        const std::uint64_t taken = queue.taking.ticket.fetch_add(run);
        const std::uint32_t handed_back = queue.taking.handed_back.load();
        if (taken >= std::min<std::uint64_t>(work.count, handed_back)) {
            return;
        }
        const auto index = static_cast<std::uint32_t>(taken);
        const std::uint32_t end = std::min({as_count(work.count), index + run, handed_back});
        place.taken = index;
        place.end = end;
        // Room: the slot's last file has been finished, so it is this file's.
        // It comes ROOM_STEP files at a time: a wait for a few quick finishes
        // in a search, for as many commits in place, which outlast a spin.
        if (end > ahead) {
            const std::uint32_t room = (end - ahead + ROOM_STEP - 1) / ROOM_STEP * ROOM_STEP;
            if (!wait_count(queue.finished, room, room_spin)) {
                return;
            }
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

// A failed allocation unwound the preparation of the worker's files: the
// first of them not prepared yet is handed back, as one that lacked a
// descriptor is. What the worker held for it and the later files is undone
// when they are abandoned; the earlier files are prepared already.
void hand_back_unwound(WorkQueue& queue, const WorkerPlace& place) {
    for (std::uint32_t index = place.taken; index < place.end; ++index) {
        if (ready_state(queue.slots[slot_of(index)].ready.load(), index) < READY_PREPARED) {
            end_file(queue, index, false);
            return;
        }
    }
}

void work_files(WorkQueue& queue, int worker) {
    WorkerPlace place;
    place.queue = &queue;
    set_memory_wait({wait_for_earlier_files, &place});
    unwind_on_failed_allocation();
    bool unwound = false;
    try {
        work_files_in_place(queue, worker, place);
    } catch (const std::bad_alloc&) {
        // Out of memory (out_of_memory), which the other files in hand may
        // cause: the file is prepared again on the calling thread.
        unwound = true;
        hand_back_unwound(queue, place);
    }
    set_memory_wait({});
    if ((unwound || queue.taking.handed_back.load() < queue.work.count) && queue.work.release) {
        queue.work.release(worker);
    }
}

// Wakes every waiter: each finds its value at its greatest.
void stop(WorkQueue& queue) {
    queue.taking.ticket.store(TICKET_STOPPED);
    queue.taking.ticket.notify_all();
    raise_count(queue.finished, COUNT_STOPPED);
    raise_count(queue.stepped, COUNT_STOPPED);
    raise_count(queue.closes.closed, COUNT_STOPPED);
    raise_count(queue.closes.handed, COUNT_STOPPED);
    for (WorkQueue::Slot& slot : queue.slots) {
        raise_value(slot.ready, COUNT_STOPPED);
    }
}

// The closing thread allocates nothing; were an allocation on it to fail,
// the closes would be left to the workers and to the end of the run.
void closing_thread(DeferredCloses& closes) {
    unwind_on_failed_allocation();
    try {
        close_until_stopped(closes);
    } catch (const std::bad_alloc&) {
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
    // Set before the first worker reads it; stays once any worker runs.
    queue.threaded = true;
    std::thread closer;
    {
        // Memory for a thread is what a sequential run does without: a
        // failed allocation here refuses the thread.
        const UnwindingAllocations unwinding;
        try {
            threads.reserve(count + 1);
            // The closing thread first: where memory is short, a worker
            // refused costs the run only time, whereas a thread started after
            // the workers could take the room their buffers need. Refused,
            // the workers close the old files themselves.
            if (queue.work.closing_thread) {
                try {
                    closer = std::thread(closing_thread, std::ref(queue.closes));
                } catch (const std::system_error&) {
                } catch (const std::bad_alloc&) {
                }
            }
            for (std::size_t i = 0; i < count; ++i) {
                threads.emplace_back(work_files, std::ref(queue), static_cast<int>(i));
            }
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }
    if (closer.joinable() && threads.empty()) {
        // Nothing is left to close in a sequential run.
        raise_count(queue.closes.handed, COUNT_STOPPED);
        closer.join();
    } else if (closer.joinable()) {
        threads.push_back(std::move(closer));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    queue.taking.ticket.store(0);
    queue.taking.ticket.notify_all();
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
    // What the finishes left is closed here beside the closing thread, before
    // the stop ends it.
    close_some(queue.closes, COUNT_STOPPED, COUNT_STOPPED);
    stop(queue);
    for (auto& thread : threads) {
        thread.join();
    }
    threads.clear();
    close_all(queue.closes);
    queue.threaded = false;
    set_threads_running(false);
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
    queue.drawing.store(true);
    const bool straight_out = ready_state(queue.slots[slot_of(waiting->index)].ready.load(),
                                          waiting->index) == READY_STRAIGHT_OUT;
    queue.work.waiting(waiting->index, straight_out);
    queue.drawing.store(false);
}

// Waits until file index is prepared or handed back; true when prepared.
bool wait_prepared(WorkQueue& queue, std::size_t index) {
    std::atomic<std::uint32_t>& ready = queue.slots[slot_of(index)].ready;
    const std::uint32_t want = ready_value(index, READY_PREPARED, 0);
    if (queue.work.waiting) {
        Waiting waiting{&queue, index};
        wait_value(ready, want, queue.writer_spin, call_waiting, &waiting);
    } else {
        wait_value(ready, want, queue.writer_spin, nullptr, nullptr);
    }
    return ready_state(ready.load(), index) == READY_PREPARED;
}

// The writer's loop over the files [first, count) of queue; when a file is
// handed back, returns its index and the bytes of its output that already
// went straight out, and count once every file is finished or the run
// stopped.
struct HandedBack {
    std::size_t index;
    std::size_t sent;
};

HandedBack finish_files(WorkQueue& queue, std::size_t first, std::size_t already_sent,
                        std::vector<std::thread>* threads) {
    const OrderedWork& work = queue.work;
    for (std::size_t index = first; index < work.count; ++index) {
        if (queue.threaded) {
            WorkQueue::Slot& slot = queue.slots[slot_of(index)];
            if (!wait_prepared(queue, index) || (work.out_of_date && work.out_of_date(index))) {
                const std::size_t sent = slot.output.sent;
                end_workers(queue, *threads);
                return {index, sent};
            }
            write_output(slot.output);
        } else {
            prepare_here(queue, index, already_sent);
            already_sent = 0;
        }
        const bool went_on = work.finish(queue, index);
        hand_over(queue.closes, as_count(index), std::exchange(queue.to_close, -1));
        if (!went_on) {
            break;
        }
        if (index + 1 < work.count && work.start) {
            work.start(index + 1);
        }
        raise_count(queue.finished, as_count(index + 1));
    }
    return {work.count, 0};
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
    if (work.count == 0) {
        return;
    }
    if (work.start) {
        work.start(0);
    }
    auto queue = std::make_unique<WorkQueue>(work, 0);
    std::vector<std::thread> threads;
    if (work.workers > 1 && work.count > 1) {
        start_workers(*queue, std::min(static_cast<std::size_t>(work.workers), work.count),
                      threads);
    }
    if (!queue->threaded && work.alone) {
        work.alone();
    }
    const HandedBack back = finish_files(*queue, 0, 0, &threads);
    end_workers(*queue, threads);
    if (back.index == work.count) {
        return;
    }
    // Every file before the one handed back is finished and the workers
    // have ended: what they had begun from it on is undone, in order, and
    // the rest runs on the calling thread, on counts that begin there.
    for (std::size_t later = back.index; later < back.index + LOOKAHEAD_FILES; ++later) {
        WorkQueue::Slot& slot = queue->slots[slot_of(later)];
        if (slot.begun == later + 1) {
            reset_output(slot.output, 0);
            if (work.abandon) {
                work.abandon(later);
            }
        }
    }
    // The old queue's held outputs go first: the rest of the run needs no
    // more than a sequential run does.
    queue.reset();
    if (work.alone) {
        work.alone();
    }
    queue = std::make_unique<WorkQueue>(work, as_count(back.index));
    finish_files(*queue, back.index, back.sent, nullptr);
}

bool wait_finished_before(WorkQueue& queue, std::size_t index) {
    return wait_count(queue.finished, as_count(index));
}

void close_later(WorkQueue& queue, int descriptor) {
    if (queue.threaded) {
        queue.to_close = descriptor;
    } else {
        close(descriptor);
    }
}

void close_left(WorkQueue& queue, std::size_t most) {
    close_some(queue.closes, COUNT_STOPPED, as_count(most));
}

bool wait_closed_before(WorkQueue& queue, std::size_t index) {
    return wait_finished_before(queue, index) && close_before(queue.closes, as_count(index));
}

std::size_t files_finished(const WorkQueue& queue) {
    return queue.finished.value.load();
}
