// The ordered work queue and the per-file output it holds: whatever the
// number of workers, every byte comes out in the order of a sequential run,
// the look-ahead and the output budget bound what is held, and a stop ends
// the run after the file that asked for it.
#include "modes/file_output.h"
#include "modes/queue/work_queue.h"
#include "modes/record_streams.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct StreamCloser {
    void operator()(FILE* f) const {
        std::fclose(f);
    }
};
using Stream = std::unique_ptr<FILE, StreamCloser>;

Stream scratch_stream() {
    FILE* f = std::tmpfile();
    if (f == nullptr) {
        throw std::runtime_error("tmpfile failed");
    }
    return Stream(f);
}

std::string contents(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string all;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        all.append(buffer, got);
    }
    return all;
}

TEST(FileOutput, HeldPiecesReachTheirStreamsInOrder) {
    // Messages and records to one stream, to see their order, and apart.
    for (bool apart : {false, true}) {
        SCOPED_TRACE(apart ? "records to their own stream" : "one stream");
        Stream messages = scratch_stream();
        Stream records = scratch_stream();
        FILE* const record_stream = apart ? records.get() : messages.get();
        FileOutput output;
        output.messages = messages.get();
        output.records = stream_sink(record_stream);
        reset_output(output, 1 << 20);
        output_record(output, "r1;", 3);
        output_record(output, "r2;", 3);
        output_message(output, "message %d;", 1);
        put_record(output_sink(output), "r3;", 3);
        // Longer than any message buffer on the stack.
        const std::string long_name(2000, 'n');
        output_message(output, "%s: %d;", long_name.c_str(), 7);
        EXPECT_EQ(contents(messages.get()), "") << "nothing is written before its turn";

        write_output(output);
        if (apart) {
            EXPECT_EQ(contents(messages.get()), "message 1;" + long_name + ": 7;");
            EXPECT_EQ(contents(records.get()), "r1;r2;r3;");
        } else {
            EXPECT_EQ(contents(messages.get()), "r1;r2;message 1;r3;" + long_name + ": 7;");
        }
        EXPECT_TRUE(output.pieces.empty());
        EXPECT_TRUE(output.bytes.empty());
    }
}

struct TurnProbe {
    int calls = 0;
    bool grant = true;
    FILE* stream = nullptr;
    std::string seen_when_called; // the stream's content when the turn was asked for
};

bool probe_turn(void* context) {
    auto* probe = static_cast<TurnProbe*>(context);
    ++probe->calls;
    probe->seen_when_called = contents(probe->stream);
    std::fseek(probe->stream, 0, SEEK_END);
    return probe->grant;
}

TEST(FileOutput, PastTheBudgetItWaitsForItsTurnOnceThenStreams) {
    for (bool grant : {true, false}) {
        SCOPED_TRACE(grant ? "turn granted" : "run stopped");
        Stream s = scratch_stream();
        TurnProbe probe;
        probe.grant = grant;
        probe.stream = s.get();
        FileOutput output;
        output.messages = s.get();
        output.records = stream_sink(s.get());
        reset_output(output, 8);
        output.await_turn = probe_turn;
        output.await_context = &probe;

        output_record(output, "12345", 5);
        output_record(output, "678", 3); // exactly the budget: still held
        EXPECT_EQ(probe.calls, 0);
        output_message(output, "%s", "9");
        EXPECT_EQ(probe.calls, 1);
        EXPECT_EQ(probe.seen_when_called, "");
        output_record(output, std::string(100, 'x').c_str(), 100);
        EXPECT_EQ(probe.calls, 1);
        write_output(output);
        EXPECT_EQ(contents(s.get()), grant ? "123456789" + std::string(100, 'x') : "");
    }
}

// A run of many files whose outputs differ in size: some hold nothing, some
// stay under the budget, some go far past it and stream.
struct FakeRun {
    explicit FakeRun(std::size_t count, unsigned seed) {
        std::mt19937 random(seed);
        for (std::size_t i = 0; i < count; ++i) {
            std::vector<std::string> pieces;
            const int n = static_cast<int>(random() % 5);
            for (int p = 0; p < n; ++p) {
                const std::size_t size =
                    random() % 4 == 0 ? random() % (3 * FILE_OUTPUT_BUDGET) : random() % 200;
                pieces.push_back(std::string(size, static_cast<char>('a' + i % 26)));
            }
            files.push_back(pieces);
            work.push_back(static_cast<int>(random() % 20000));
        }
    }
    std::string expected(std::size_t up_to) const {
        std::string all;
        for (std::size_t i = 0; i < up_to; ++i) {
            all += '<';
            all += std::to_string(i);
            all += '>';
            all += opening_tail(i);
            for (const auto& piece : files[i]) {
                all += piece;
            }
            all += '[';
            all += std::to_string(i);
            all += ']';
        }
        return all;
    }
    // What follows "<i>" in the file's first message: nothing, or for a
    // file in long_openings more than a file may hold back.
    std::string opening_tail(std::size_t i) const {
        return i < long_openings.size() && long_openings[i]
                   ? std::string(2 * FILE_OUTPUT_BUDGET, 'm')
                   : std::string();
    }
    std::vector<std::vector<std::string>> files;
    std::vector<int> work; // busy-work units, so that workers finish out of order
    std::vector<bool> long_openings;
};

void busy(int units) {
    volatile int sink = 0;
    for (int i = 0; i < units; ++i) {
        sink = sink + i;
    }
}

struct Observed {
    std::atomic<std::size_t> finished{0};
    std::atomic<bool> beyond_lookahead{false};
    std::atomic<bool> slot_shared{false};
    std::atomic<bool> bad_worker{false};
    std::atomic<bool> step_shared{false};
    std::atomic<bool> waited_early{false};
    std::atomic<std::size_t> highest_prepared{0};
    // Files workers began once a worker had handed one back.
    std::atomic<bool> handing_back{false};
    std::atomic<std::size_t> begun_after_hand_back{0};
    std::atomic<int> in_step{0};
    std::atomic<std::size_t> own_runs{0}; // files that asked for a run of their own
    // Files admitted with nothing to do in the step, by index; and whether a
    // file entered the step before such an earlier file was admitted.
    std::atomic<bool> no_step_admitted[1024] = {};
    std::atomic<bool> stepped_early{false};
    std::atomic<bool> told_out_of_date{false};
    std::atomic<long> owner[LOOKAHEAD_FILES];
    std::vector<std::size_t> order;     // appended inside the ordered step only
    std::vector<std::size_t> abandoned; // appended on the calling thread only
    std::vector<std::size_t> here;      // files prepared on the calling thread
    Observed() {
        for (auto& o : owner) {
            o = -1;
        }
    }
};

// Where an ordered run's file hands itself back: in which part of its
// preparation.
enum class Part { admit, step, complete };

struct Plan {
    bool ordered_step = false;
    std::size_t run = 1;                      // files a worker takes at once, with the step
    std::size_t stop_at = SIZE_MAX;           // the finish that stops the run
    std::size_t hand_back_at = SIZE_MAX;      // the file a worker hands back
    Part hand_back_in = Part::complete;       // ... in this part, with the step
    bool hand_back_after_output = false;      // ... once its output is written
    std::size_t hand_back_here_at = SIZE_MAX; // handed back once on the calling thread
    std::size_t ahead = LOOKAHEAD_FILES;      // files in hand at once
    // With the step: every file whose index leaves 1 divided by this asks
    // for a run of its own when it does not open its run (0: none does).
    std::size_t own_run_every = 0;
    // With the step: every file whose index this divides has nothing to do
    // there when a worker admits it (0: none).
    std::size_t no_step_every = 0;
    std::size_t out_of_date_at = SIZE_MAX;   // found out of date at its turn, once
    std::size_t slow_complete_at = SIZE_MAX; // its last part takes 50 ms
};

// Runs a FakeRun through the queue. Each file's output begins with "<i>",
// then its pieces; its finish writes "[i]". With the ordered step, every
// file passes it, and every fifth asks to pass it once the files before it
// are finished.
std::string run_fake(const FakeRun& run, int workers, Observed& seen, const Plan& plan) {
    Stream out = scratch_stream();
    const std::thread::id caller = std::this_thread::get_id();
    OrderedWork work;
    work.count = run.files.size();
    work.workers = workers;
    work.ahead = plan.ahead;
    work.run = plan.run;
    work.messages = out.get();
    work.records = stream_sink(out.get());
    // Whether file index hands itself back here, in part.
    auto hands_back = [&](std::size_t index, Part part) {
        const bool on_caller = std::this_thread::get_id() == caller;
        const bool here = index == plan.hand_back_here_at && on_caller &&
                          std::count(seen.here.begin(), seen.here.end(), index) == 1;
        const bool worker = index == plan.hand_back_at && !on_caller;
        if ((here || worker) && (!plan.ordered_step || part == plan.hand_back_in)) {
            seen.handing_back = seen.handing_back || worker;
            seen.owner[slot_of(index)] = -1;
            return true;
        }
        return false;
    };
    auto begin = [&](std::size_t index, int worker, FileOutput& output) {
        if (worker < 0 || worker >= workers) {
            seen.bad_worker = true;
        }
        if (index >= seen.finished.load() + plan.ahead) {
            seen.beyond_lookahead = true;
        }
        long free_slot = -1;
        if (!seen.owner[slot_of(index)].compare_exchange_strong(free_slot,
                                                                static_cast<long>(index))) {
            seen.slot_shared = true;
        }
        std::size_t highest = seen.highest_prepared.load();
        while (index > highest && !seen.highest_prepared.compare_exchange_weak(highest, index)) {
        }
        if (std::this_thread::get_id() == caller) {
            seen.here.push_back(index);
        } else if (seen.handing_back.load()) {
            ++seen.begun_after_hand_back;
        }
        output_message(output, "<%zu>%s", index, run.opening_tail(index).c_str());
        busy(run.work[index]);
    };
    // The pieces, with a hand-back before or after them.
    auto end = [&](std::size_t index, FileOutput& output, Part part) {
        if (index == plan.slow_complete_at) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!plan.hand_back_after_output && hands_back(index, part)) {
            return false;
        }
        for (const auto& piece : run.files[index]) {
            output_record(output, piece.data(), piece.size());
        }
        return !hands_back(index, part);
    };
    if (plan.ordered_step) {
        work.admit = [&](WorkQueue& queue, std::size_t index, int worker, FileOutput& output) {
            begin(index, worker, output);
            if (plan.own_run_every != 0 && index % plan.own_run_every == 1 &&
                !opens_run(queue, index)) {
                seen.owner[slot_of(index)] = -1;
                ++seen.own_runs;
                return AdmitOutcome::own_run;
            }
            if (hands_back(index, Part::admit)) {
                return AdmitOutcome::handed_back;
            }
            if (plan.no_step_every != 0 && index % plan.no_step_every == 0 &&
                std::this_thread::get_id() != caller) {
                seen.no_step_admitted[index] = true;
                return AdmitOutcome::no_step;
            }
            return AdmitOutcome::admitted;
        };
        work.step = [&](WorkQueue& queue, std::size_t index, int, FileOutput&, StepCall call) {
            if (call == StepCall::stopped) {
                return StepOutcome::passed;
            }
            if (seen.in_step.fetch_add(1) != 0) {
                seen.step_shared = true;
            }
            for (std::size_t j = 0; plan.no_step_every != 0 && j < index; j += plan.no_step_every) {
                if (std::this_thread::get_id() != caller && !seen.no_step_admitted[j]) {
                    seen.stepped_early = true;
                }
            }
            if (index % 5 == 2 && call == StepCall::entered) {
                seen.in_step.fetch_sub(1);
                return StepOutcome::after_earlier;
            }
            if (call == StepCall::after_earlier && wait_finished_before(queue, index) &&
                seen.finished.load() != index) {
                seen.waited_early = true;
            }
            seen.order.push_back(index);
            busy(run.work[index] / 10);
            seen.in_step.fetch_sub(1);
            return hands_back(index, Part::step) ? StepOutcome::handed_back : StepOutcome::passed;
        };
        work.complete = [&](WorkQueue&, std::size_t index, int, FileOutput& output) {
            return end(index, output, Part::complete);
        };
    } else {
        work.prepare = [&](WorkQueue&, std::size_t index, int worker, FileOutput& output) {
            begin(index, worker, output);
            return end(index, output, Part::complete);
        };
    }
    work.out_of_date = [&](std::size_t index) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        return index == plan.out_of_date_at && !seen.told_out_of_date.exchange(true);
    };
    work.abandon = [&](std::size_t index) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        seen.abandoned.push_back(index);
        seen.owner[slot_of(index)] = -1;
    };
    work.finish = [&](WorkQueue&, std::size_t index) {
        std::fprintf(out.get(), "[%zu]", index);
        seen.owner[slot_of(index)] = -1;
        seen.finished = index + 1;
        return index != plan.stop_at;
    };
    run_ordered(work);
    return contents(out.get());
}

std::vector<std::size_t> all_files(std::size_t count) {
    std::vector<std::size_t> files(count);
    for (std::size_t i = 0; i < count; ++i) {
        files[i] = i;
    }
    return files;
}

TEST(WorkQueue, OutputIsTheSequentialRunsWhateverTheWorkers) {
    for (std::size_t count : {0, 1, 2, 7, 600}) {
        const FakeRun run(count, static_cast<unsigned>(count));
        for (int workers : {1, 2, 8}) {
            for (std::size_t ahead : {LOOKAHEAD_FILES, std::size_t{12}}) {
                SCOPED_TRACE(std::to_string(count) + " files, " + std::to_string(workers) +
                             " workers, " + std::to_string(ahead) + " ahead");
                Observed seen;
                Plan plan;
                plan.ahead = ahead;
                EXPECT_EQ(run_fake(run, workers, seen, plan), run.expected(count));
                EXPECT_EQ(seen.finished.load(), count);
                EXPECT_FALSE(seen.beyond_lookahead) << "a file was prepared too far ahead";
                EXPECT_FALSE(seen.slot_shared) << "two files in hand shared a slot";
                EXPECT_FALSE(seen.bad_worker);
            }
        }
    }
}

// Every file passes the step once, one at a time, in file order, also when
// a worker takes several files at once and one of them must wait there for
// the files before it, its own run's among them, or asks for a run of its
// own.
TEST(WorkQueue, OrderedStepIsPassedOnceAtATimeInFileOrder) {
    FakeRun run(400, 7);
    // A first message past the budget, held until the file's step is over:
    // waiting there for its turn, it would wait for the files of its own
    // run that its worker completes only after the step.
    run.long_openings.resize(400);
    for (std::size_t i = 1; i < 400; i += 7) {
        run.long_openings[i] = true;
    }
    // With the fewest files in hand, a run no longer fits beside the room
    // that comes in steps: its files are taken one at a time.
    for (std::size_t ahead : {8, 12}) {
        for (std::size_t files_at_once : {1, 3, 4}) {
            for (int workers : {1, 3, 8}) {
                for (const auto& [own_run_every, no_step_every] :
                     {std::pair<std::size_t, std::size_t>{0, 0}, {3, 0}, {0, 4}, {3, 4}}) {
                    SCOPED_TRACE(std::to_string(workers) + " workers, runs of " +
                                 std::to_string(files_at_once) + ", " + std::to_string(ahead) +
                                 " ahead, own runs every " + std::to_string(own_run_every) +
                                 ", no step every " + std::to_string(no_step_every));
                    Observed seen;
                    Plan plan;
                    plan.ordered_step = true;
                    plan.run = files_at_once;
                    plan.ahead = ahead;
                    plan.own_run_every = own_run_every;
                    plan.no_step_every = no_step_every;
                    EXPECT_EQ(run_fake(run, workers, seen, plan), run.expected(400));
                    if (own_run_every != 0 && files_at_once > 1 && workers > 1 && ahead > 8) {
                        EXPECT_GT(seen.own_runs.load(), 0u) << "no file asked for a run of its own";
                    }
                    // With workers, the files with nothing to do there are not
                    // called in the step, and the others never before them.
                    std::vector<std::size_t> stepped;
                    for (std::size_t i = 0; i < 400; ++i) {
                        if (workers == 1 || no_step_every == 0 || i % no_step_every != 0) {
                            stepped.push_back(i);
                        }
                    }
                    EXPECT_EQ(seen.order, stepped);
                    EXPECT_FALSE(seen.stepped_early)
                        << "a file entered the step before an earlier one was admitted";
                    EXPECT_FALSE(seen.step_shared) << "two files were in the ordered step at once";
                    EXPECT_FALSE(seen.waited_early)
                        << "a wait for the earlier files returned too soon";
                    EXPECT_FALSE(seen.beyond_lookahead) << "a file was prepared too far ahead";
                    EXPECT_FALSE(seen.slot_shared) << "two files in hand shared a slot";
                }
            }
        }
    }
}

// Workers wait in every wait of the queue (room, turn, the ordered step, the
// earlier files finished) when the run stops; each must wake and end. With
// 8 files in hand most of them wait for room.
TEST(WorkQueue, StopEndsTheRunAfterThatFileAndWakesEveryWaiter) {
    const Watchdog watchdog(std::chrono::seconds(300));
    const FakeRun run(300, 11);
    for (std::size_t stop_at : {0, 5, 150}) {
        for (int workers : {1, 4, 12}) {
            for (std::size_t files_at_once : {1, 4}) {
                for (std::size_t ahead : {LOOKAHEAD_FILES, std::size_t{8}}) {
                    SCOPED_TRACE("stop at " + std::to_string(stop_at) + ", " +
                                 std::to_string(workers) + " workers, runs of " +
                                 std::to_string(files_at_once) + ", " + std::to_string(ahead) +
                                 " ahead");
                    Observed seen;
                    Plan plan;
                    plan.ordered_step = true;
                    plan.run = files_at_once;
                    plan.stop_at = stop_at;
                    plan.ahead = ahead;
                    EXPECT_EQ(run_fake(run, workers, seen, plan), run.expected(stop_at + 1));
                    EXPECT_EQ(seen.finished.load(), stop_at + 1);
                    EXPECT_LE(seen.highest_prepared.load(), stop_at + ahead);
                }
            }
        }
    }
}

// Once a file is handed back no worker begins a file it had not taken yet,
// also when the hand-back comes in an admission, before the files of its
// run ahead of it are completed. File 42 is handed back while file 40 takes
// 50 ms; in that time the workers would otherwise fill every slot up to
// file 40 + LOOKAHEAD_FILES.
TEST(WorkQueue, NoWorkerBeginsAFileTakenAfterAHandBack) {
    const Watchdog watchdog(std::chrono::seconds(120));
    // Outputs within the budget: no worker waits for its file's turn.
    FakeRun run(600, 9);
    for (auto& pieces : run.files) {
        for (auto& piece : pieces) {
            piece.resize(std::min<std::size_t>(piece.size(), 100));
        }
    }
    struct Case {
        const char* name;
        bool ordered_step;
        Part part;
    };
    for (const Case& c :
         {Case{"no step", false, Part::complete}, Case{"admitting", true, Part::admit},
          Case{"completing", true, Part::complete}}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            Observed seen;
            Plan plan;
            plan.ordered_step = c.ordered_step;
            plan.run = c.ordered_step ? 4 : 1;
            plan.hand_back_at = 42;
            plan.hand_back_in = c.part;
            plan.slow_complete_at = 40;
            EXPECT_TRUE(run_fake(run, 4, seen, plan) == run.expected(600));
            // Each of the other three workers may go on with the run it holds
            // and one it takes as it is told: some 24 files, far from 250.
            EXPECT_LT(seen.begun_after_hand_back.load(), 100u);
        }
    }
}

// A file handed back by its worker is prepared again on the calling thread
// once every earlier file is finished, and so is every later one; what the
// workers had begun from it on is abandoned, in order, and never written.
// A file handed back once part of its output went straight out writes the
// rest of it when prepared again, and nothing twice. A file found out of
// date at its turn goes the same way.
TEST(WorkQueue, HandedBackFileAndTheRestRunSequentially) {
    struct Case {
        const char* name;
        bool ordered_step;
        Part part;
        bool after_output;
        bool out_of_date = false; // not handed back: found out of date at its turn
    };
    const Case cases[] = {
        {"no step", false, Part::complete, false},
        {"no step, output streamed", false, Part::complete, true},
        {"admitting", true, Part::admit, false},
        {"in the step", true, Part::step, false},
        {"completing", true, Part::complete, false},
        {"completing, output streamed", true, Part::complete, true},
        {"out of date at its turn", true, Part::complete, false, true},
    };
    for (std::size_t hand_back_at : {0, 1, 2, 40, 299}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("hand back " + std::to_string(hand_back_at) + ", " + c.name);
            FakeRun run(300, 5);
            if (c.after_output) {
                run.files[hand_back_at] = {std::string(2 * FILE_OUTPUT_BUDGET, 'x'), "tail"};
            }
            Observed seen;
            Plan plan;
            plan.ordered_step = c.ordered_step;
            plan.run = c.ordered_step ? 4 : 1;
            plan.hand_back_at = c.out_of_date ? SIZE_MAX : hand_back_at;
            plan.out_of_date_at = c.out_of_date ? hand_back_at : SIZE_MAX;
            plan.hand_back_in = c.part;
            plan.hand_back_after_output = c.after_output;
            EXPECT_TRUE(run_fake(run, 4, seen, plan) == run.expected(300));
            EXPECT_FALSE(seen.slot_shared);
            ASSERT_FALSE(seen.abandoned.empty());
            EXPECT_EQ(seen.abandoned.front(), hand_back_at);
            EXPECT_TRUE(std::is_sorted(seen.abandoned.begin(), seen.abandoned.end()));
            std::vector<std::size_t> rest;
            for (std::size_t i = hand_back_at; i < 300; ++i) {
                rest.push_back(i);
            }
            EXPECT_EQ(seen.here, rest);
            if (c.ordered_step) {
                // Abandoned files may have passed the step once already; the
                // files before the one handed back and then from it on pass it
                // in order.
                ASSERT_GE(seen.order.size(), 300u);
                const std::vector<std::size_t> want = all_files(300);
                EXPECT_TRUE(
                    std::equal(want.begin(), want.begin() + hand_back_at, seen.order.begin()));
                EXPECT_TRUE(std::equal(want.begin() + hand_back_at, want.end(),
                                       seen.order.end() - static_cast<long>(300 - hand_back_at)));
            }
        }
    }
}

// On the calling thread a file may be handed back once, when what it lacked
// is held by the mode itself: it is abandoned and prepared once more at
// once, and what of its output went out is not written again.
TEST(WorkQueue, FileHandedBackOnTheCallingThreadIsPreparedOnceMore) {
    for (bool after_output : {false, true}) {
        SCOPED_TRACE(after_output ? "output streamed" : "output held");
        FakeRun run(40, 3);
        run.files[7] = {std::string(2 * FILE_OUTPUT_BUDGET, 'x'), "tail"};
        Observed seen;
        Plan plan;
        plan.ordered_step = true;
        plan.hand_back_here_at = 7;
        plan.hand_back_after_output = after_output;
        EXPECT_TRUE(run_fake(run, 1, seen, plan) == run.expected(40));
        EXPECT_EQ(seen.abandoned, std::vector<std::size_t>{7});
        EXPECT_EQ(std::count(seen.here.begin(), seen.here.end(), 7), 2);
    }
}

} // namespace
