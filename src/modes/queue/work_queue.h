// Many files on several threads, with the output of a sequential run.
//
// Workers take files in command-line order and prepare them (open, scan,
// write a temporary file) while their output waits in each file's
// FileOutput; the calling thread, the writer, finishes them strictly in
// order. The whole protocol, N = the files in hand (8 to LOOKAHEAD_FILES),
// R = the files a worker takes at once:
//
//   ticket        next file to take; STOPPED: take none (the only stop)
//   handed_back   least file handed back (a CAS-min); take none from it on
//   finished      counts: files below it are finished
//   stepped       counts: files below it have passed the ordered step
//   closed        counts: files below it have no descriptor left open
//   handed        counts the descriptors left to close (wakes the closer)
//   ready[slot]   per slot, of its latest file i, r = i / LOOKAHEAD_FILES:
//                 8r + 2 * state + (1 when i has no step), state 0 begun,
//                 1 straight out, 2 prepared, 3 handed back
//   left[i % 1024]  what finished file i left: a descriptor, taken, closed
//
//   worker:  wait ticket opened
//            loop  i = ticket.fetch_add(R); end = min(i+R, count, handed_back)
//                  if i >= end: return
//                  wait finished >= end-N, rounded up to a step of 8   (room)
//                  prepare [i, end): admit each (it may close a few left
//                      descriptors; one asking for a run of its own ends
//                      this run; one with no step: mark ready, pass_through)
//                  for each other in order:
//                      wait stepped >= i; step; stepped = i+1; pass_through
//                  then complete each (one whose copy must not add to the
//                      space the old files hold: wait finished >= k, close
//                      those below k, pass_closed, wait closed >= k);
//                  ready = prepared, or handed back and
//                      handed_back = min(handed_back, i), return
//            pass_through: while ready[stepped] marks no step (or holds a
//                      later file, so stepped's is finished): stepped += 1
//            a file past its output budget: wait finished >= i (its turn),
//            ready = straight out, wait until the writer draws nothing,
//            write out
//   closer:  loop  wait handed > what it saw; close every left descriptor
//   close:   left[i] descriptor -> taken (a CAS); close; left[i] = closed;
//            pass_closed: while left[closed] says closed: closed += 1
//   writer:  start(0); open ticket
//            for i in order:
//                wait ready >= prepared, calling waiting(i, straight out)
//                handed back, or out_of_date(i): end; abandon what was
//                      begun from i on; the rest runs on the calling
//                      thread, on a fresh queue whose counts begin at i
//                write the held output; finish(i) (false: stop)
//                left[i] = the finish's descriptor (handed += 1), or closed
//                      (passed by the next close or wait); first, closed
//                      >= i-1023 (closing)
//                start(i+1); finished = i+1
//            end
//   end:     close what is left, beside the closer; stop(); join; close
//            any still open
//   stop():  ticket = STOPPED; finished, stepped, closed, handed and every
//            ready value to their greatest: each waiter wakes, sees it, ends
//
// Every wait is for one of these values to reach a file's index (handed: a
// number of descriptors), and stop() raises them all; the only other wait,
// a worker's for the writer to end a waiting call, lasts one call. A
// sequential run goes through the writer's loop with each file prepared on
// the calling thread before it is finished, and leaves nothing to close.
//
// Where the files pass an ordered step, only those with something to do
// there wait for it: a file admitted with nothing to do (in place, one that
// will not change) is raised past by whoever brings the step to it, and is
// asked at its turn whether an earlier file made its preparation out of date.
//
// The system may push back on a run with threads where a sequential run
// would go through: a thread refused (the run goes on with the workers that
// started, none: sequentially), descriptors or disk space held by the other
// files in hand, or memory (a failed allocation on a worker unwinds its
// preparation). A preparation that meets these hands its file back,
// and the run goes on sequentially from it once every earlier file is
// finished, so that only a sequential run's own failure is ever reported.
#pragma once

#include "modes/file_output.h"

#include <cstddef>
#include <functional>

// Files prepared ahead of the one being finished, at most. Enough that the
// workers go on while one of them is slow on the file whose turn it is (a
// large file, a worker the system has put aside), rather than all waiting
// for it (docs/performance.md, "Tuning constants"); each may hold up to
// FILE_OUTPUT_BUDGET bytes of output.
inline constexpr std::size_t LOOKAHEAD_FILES = 256;

// Output bytes one file holds before its worker waits for the file's turn.
// Small files' records and messages fit; a file with more streams them.
inline constexpr std::size_t FILE_OUTPUT_BUDGET = 16 * 1024;

// More workers than this gain nothing in a search of many small files: the
// kernel's own work to open, read and close them spreads no further, and
// each worker more makes that work slower on every core (docs/performance.md,
// "Many files on several CPUs" and "Tuning constants").
inline constexpr int MAX_FILE_WORKERS = 10;

// Workers for many files: the CPUs the process may run on, up to
// MAX_FILE_WORKERS; 1 (the sequential path) on one CPU.
int file_worker_count();

struct WorkQueue;

// Why a file's part in the ordered step is called (OrderedWork::step).
enum class StepCall {
    entered,       // the file is in the step
    after_earlier, // still in it, and every earlier file is finished now
    stopped,       // the run stopped before the file could enter it
};

// What a file's admission (OrderedWork::admit) did.
enum class AdmitOutcome {
    admitted,
    // Admitted, with nothing to do in the ordered step: with workers the
    // file is not called there, and passes it as soon as every earlier file
    // has, without waiting for it (whoever raises the step to it raises it
    // past). What later files read of it in their steps must be written
    // before the admission returns. On the calling thread it is called in
    // the step as any file.
    no_step,
    handed_back, // the file is handed back (see OrderedWork::prepare)
    // Only for a file that does not open its run (opens_run): it is to open
    // a run of its own, since the files before it in this run would wait
    // for a long admission. Nothing of it is left, its output is empty; the
    // earlier files go through the step and are completed, and then the
    // same worker admits it again, first in the rest of the run.
    own_run,
};

// What a file's part in the ordered step did.
enum class StepOutcome {
    passed,        // the file has passed the step
    after_earlier, // it is to be called again once every earlier file is finished
    handed_back,   // the file is handed back (see OrderedWork::prepare)
};

struct OrderedWork {
    std::size_t count = 0; // files, indexed 0 to count - 1 in command-line order
    // Threads preparing files; 1 or less runs everything on the calling
    // thread, each file prepared and then finished before the next begins.
    int workers = 1;
    // Files that may be in hand at once, from the oldest not finished on:
    // 8 to LOOKAHEAD_FILES. A mode whose files hold descriptors or disk space
    // while in hand keeps it lower.
    std::size_t ahead = LOOKAHEAD_FILES;
    // Each preparation closes every descriptor it opens, and no other thread
    // uses them: the workers may then keep descriptor tables of their own,
    // so that their opens and closes do not all queue for the lock of one.
    bool own_descriptors = false;
    // The finishes leave descriptors to close later (close_later): a thread
    // of its own closes them beside the workers.
    bool closing_thread = false;
    // Where the files' messages and records go, in the end.
    FILE* messages = nullptr;
    RecordSink records;
    // Runs on the calling thread when a file's turn comes, before any of its
    // output is written (and, when run sequentially, before its preparation).
    std::function<void(std::size_t index)> start;
    // Prepares file index, on worker number worker (0 to workers - 1; 0 on
    // the calling thread). Its messages and records go to output.
    // slot_of(index) names storage private to this file until its finish has
    // returned. False hands the file back: it left nothing that abandon
    // cannot undo and is prepared again sequentially. Only when runs_threaded,
    // or on the calling thread when the mode itself still holds what the
    // file lacked (abandon lets go of it); a file prepared again there is
    // not handed back a second time.
    // What of its output went straight out is not written again: the same
    // preparation makes the same output.
    std::function<bool(WorkQueue& queue, std::size_t index, int worker, FileOutput& output)>
        prepare;
    // Where the files must pass an ordered step, one after the other in
    // index order (the step is set), the preparation comes in three parts
    // instead of prepare: admit before the step, step in it and complete
    // after it. complete returns false to hand the file back, as prepare
    // does; so do admit with AdmitOutcome::handed_back and step with
    // StepOutcome::handed_back. Every file
    // admitted is called in the step in index order, once (twice when it
    // asks to wait for the earlier files), also when the run stopped first
    // (StepCall::stopped); only the files from one handed back on, which are
    // abandoned, and those admitted with AdmitOutcome::no_step miss it.
    // A worker takes run files at once (at most ahead - 8, and at least 1:
    // room for a run comes in steps of 8): it admits them all, takes them
    // through the step one after the other and then completes each, so that
    // the step changes hands once a run instead of once a file (each change
    // is a wait, spun or slept). A file's output is therefore held whatever
    // its size until its step is over: its turn could wait for an earlier
    // file of the same run.
    std::size_t run = 1;
    std::function<AdmitOutcome(WorkQueue& queue, std::size_t index, int worker, FileOutput& output)>
        admit;
    std::function<StepOutcome(WorkQueue& queue, std::size_t index, int worker, FileOutput& output,
                              StepCall call)>
        step;
    std::function<bool(WorkQueue& queue, std::size_t index, int worker, FileOutput& output)>
        complete;
    // Runs on the calling thread, in index order, once the file's
    // preparation has returned and its output has been written. It may
    // leave one descriptor to close later (close_later). False stops the
    // run: no later file is finished, and run_ordered returns once the
    // workers have ended.
    std::function<bool(WorkQueue& queue, std::size_t index)> finish;
    // Runs on the calling thread at the turn of a file a worker prepared,
    // before its output is written, when set: true when what the
    // preparation found may no longer hold now that every earlier file is
    // finished. The file is then taken as handed back: the workers end, and
    // it and the later files are abandoned and prepared again sequentially.
    std::function<bool(std::size_t index)> out_of_date;
    // Runs on the calling thread, once the workers have ended and every
    // descriptor left to close is closed, for the file handed back and for
    // each later file whose preparation had begun, in index order: undoes
    // what the preparation left (its output is dropped).
    std::function<void(std::size_t index)> abandon;
    // Runs on a worker's own thread as it ends, when set, once a file was
    // handed back (the rest of the run goes on on the calling thread) or a
    // failed allocation unwound the worker's preparation: closes what such a
    // preparation left open in the worker's own storage and lets go of its
    // buffers, which the calling thread may need the room of.
    std::function<void(int worker)> release;
    // Runs on the calling thread, when set, once it is to prepare the rest
    // of the files itself (no worker started, or a file was handed back and
    // the workers have ended): lets go of what only workers needed, which a
    // sequential run does without.
    std::function<void()> alone;
    // Runs on the calling thread now and then while it waits for the worker
    // preparing file index. straight_out: that worker may be writing the
    // file's output straight to the streams (its turn has come and the
    // output outgrew FILE_OUTPUT_BUDGET); it begins doing so only between
    // two calls, never during one.
    std::function<void(std::size_t index, bool straight_out)> waiting;
};

// Storage slot of file index among the files in hand: index % LOOKAHEAD_FILES.
inline std::size_t slot_of(std::size_t index) {
    return index % LOOKAHEAD_FILES;
}

void run_ordered(const OrderedWork& work);

// Whether other threads prepare files now: decided once, when the workers
// have started, and false again once a handed-back file ended them.
bool runs_threaded(const WorkQueue& queue);

// Inside an admission: whether file index is the first of the run being
// admitted (always on the calling thread, where each file is alone).
bool opens_run(const WorkQueue& queue, std::size_t index);

// Inside a preparation: returns once every file before index has been
// finished (false when the run stopped first).
bool wait_finished_before(WorkQueue& queue, std::size_t index);

// The files finished so far: every file below the result is.
std::size_t files_finished(const WorkQueue& queue);

// Inside a finish: descriptor is closed later, by whichever thread has time
// for it, rather than now (at once when no worker runs).
void close_later(WorkQueue& queue, int descriptor);

// Closes at most most of the descriptors the finished files left; returns
// at once when there are none.
void close_left(WorkQueue& queue, std::size_t most);

// Inside a preparation: returns once every file before index is finished
// and the descriptors it left are closed (false when the run stopped first).
bool wait_closed_before(WorkQueue& queue, std::size_t index);
