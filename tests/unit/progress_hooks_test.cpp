// The progress line's hooks in the process itself, with standard error
// redirected to a pipe for the length of a case: a worker thread's hooks only
// count, in its file's slot, the writing thread's poll draws what the
// workers counted on top of the finished files, the bytes never go back, the line
// is erased only when one is drawn, and after the end or a refused write no
// line is drawn again.
#include "common/interrupt_state.h"
#include "common/progress.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

const std::string ERASE = "\r\x1b[K";

// Standard error goes to a pipe (or to the descriptor given) until the
// capture ends; taken() returns what reached it so far.
struct StderrCapture {
    int saved = -1;
    int pipe_ends[2] = {-1, -1};

    explicit StderrCapture(int replacement = -1) {
        saved = dup(STDERR_FILENO);
        if (replacement < 0) {
            EXPECT_EQ(pipe2(pipe_ends, O_NONBLOCK), 0);
            replacement = pipe_ends[1];
        }
        dup2(replacement, STDERR_FILENO);
    }
    ~StderrCapture() {
        dup2(saved, STDERR_FILENO);
        close(saved);
        for (int end : pipe_ends) {
            if (end >= 0) {
                close(end);
            }
        }
    }
    std::string taken() {
        std::string bytes;
        char chunk[256];
        for (ssize_t got; (got = read(pipe_ends[0], chunk, sizeof chunk)) > 0;) {
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
        return bytes;
    }
};

// A run over three files whose line is due at every chance, as
// progress_start would set it up on a terminal.
void set_up(Progress& progress) {
    progress.file_total = 3;
    progress.timing = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    progress.run_started = Progress::Clock::now();
    progress.last_drawn = progress.run_started;
}

class ProgressHooks : public ::testing::Test {
  protected:
    void SetUp() override {
        interrupt_state.progress_line.store(0);
    }
    void TearDown() override {
        interrupt_state.progress_line.store(0);
    }
};

TEST_F(ProgressHooks, WorkersCountAndOnlyTheWriterDraws) {
    Progress progress;
    set_up(progress);
    StderrCapture capture;
    // Two files in hand, each counted in its own slot.
    FileProgress files[2];

    std::thread worker([&progress, &files] {
        progress_read({&progress, &files[0], false}, 10, 2);
        progress_read({&progress, &files[1], false}, 4096, 3);
    });
    worker.join();
    EXPECT_EQ(capture.taken(), "");
    EXPECT_EQ(interrupt_state.progress_line.load(), 0);

    // At a file's turn the line gives none of its bytes yet; waiting on its
    // worker, the writer shows what the worker counted.
    const ProgressHook writer_a{&progress, &files[0], true};
    progress_next_file(writer_a, "a");
    progress_poll(progress, &files[0]);
    EXPECT_EQ(capture.taken(), ERASE + "brepl: 0/3 files, 0 B, 0 matches, a" + ERASE +
                                   "brepl: 0/3 files, 10 B, 2 matches, a");
    EXPECT_EQ(interrupt_state.progress_line.load(), PROGRESS_LINE_DRAWN);

    // Standard output is not the terminal here, so only standard error waits
    // for the erase, and a line is erased once.
    progress_clear(stdout);
    EXPECT_EQ(capture.taken(), "");
    progress_clear(stderr);
    progress_clear(stderr);
    EXPECT_EQ(capture.taken(), ERASE);

    // A finished file joins the total, and its slot starts again from
    // nothing for the next file counted there.
    progress_file_done(writer_a, 2);
    EXPECT_EQ(files[0].bytes.load(), 0);
    EXPECT_EQ(files[0].count.load(), 0);
    const ProgressHook writer_b{&progress, &files[1], true};
    progress_next_file(writer_b, "b");
    progress_poll(progress, &files[1]);
    EXPECT_EQ(capture.taken(), ERASE + "brepl: 1/3 files, 10 B, 2 matches, b" + ERASE +
                                   "brepl: 1/3 files, 4.0 KiB, 5 matches, b");

    // A file prepared again counts its bytes anew: the line does not go back.
    files[1].bytes.store(5);
    progress_poll(progress, &files[1]);
    EXPECT_EQ(capture.taken(), ERASE + "brepl: 1/3 files, 4.0 KiB, 5 matches, b");

    // The writer's own hooks draw as they go.
    progress_read(writer_b, 8192, 4);
    EXPECT_EQ(capture.taken(), ERASE + "brepl: 1/3 files, 8.0 KiB, 6 matches, b");

    progress_end();
    EXPECT_EQ(capture.taken(), ERASE);
    progress_read(writer_b, 20000, 1);
    progress_poll(progress, &files[1]);
    progress_clear(stderr);
    EXPECT_EQ(capture.taken(), "");
}

// Bytes below 1024 as they are, then one decimal in the largest unit that
// leaves at least 1: 1024 is 1.0 KiB, and what would round to 1024.0 of a
// unit is 1.0 of the next.
TEST_F(ProgressHooks, BytesInTheLargestUnitThatLeavesOne) {
    const struct {
        std::int64_t bytes;
        const char* shown;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1.0 MiB"},
        {1048576, "1.0 MiB"},
        {std::int64_t{5} << 30, "5.0 GiB"},
        {std::int64_t{3} << 40, "3.0 TiB"},
        {std::int64_t{2048} << 40, "2048.0 TiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        interrupt_state.progress_line.store(0);
        Progress progress;
        set_up(progress);
        FileProgress file;
        const ProgressHook writer{&progress, &file, true};
        StderrCapture capture;
        progress_next_file(writer, "f");
        (void)capture.taken();
        progress_read(writer, c.bytes, 0);
        EXPECT_EQ(capture.taken(), ERASE + "brepl: 0/3 files, " + c.shown + ", 0 matches, f");
        progress_clear(stderr);
    }
}

TEST_F(ProgressHooks, ARefusedWriteEndsTheLine) {
    Progress progress;
    set_up(progress);
    const int unwritable = open("/dev/null", O_RDONLY);
    ASSERT_GE(unwritable, 0);
    {
        StderrCapture capture(unwritable);
        progress_poll(progress, nullptr);
    }
    close(unwritable);
    EXPECT_EQ(interrupt_state.progress_line.load(), PROGRESS_LINE_OFF);

    StderrCapture capture;
    progress_poll(progress, nullptr);
    progress_clear(stderr);
    EXPECT_EQ(capture.taken(), "");
}

} // namespace
