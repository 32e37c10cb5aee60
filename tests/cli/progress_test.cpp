// The progress line on a terminal. The runs here give the program a real
// pseudo-terminal as standard error (and standard output, unless a case sends
// it elsewhere), record every byte that reaches the terminal, and replay them
// on a small screen model: what stays on the screen must be exactly what the
// run prints without a terminal. Most cases use the test build that draws the
// line at every chance, so that every erase is exercised; one drives the
// shipped binary past its first second by holding its input open.
#include "support/cli.h"
#include "support/drawn_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

struct PtyRun {
    std::string terminal; // every byte written to the terminal
    int status = -1;
};

// Where the child's standard output goes: the terminal, or a file.
struct PtySetup {
    std::string stdout_path;      // empty: the terminal
    std::string stdin_path;       // empty: /dev/null
    int stdin_fd = -1;            // a pipe end the test holds, instead of stdin_path
    unsigned short columns = 100; // the terminal's width; 0: a terminal that does not tell
};

pid_t start_on_pty(const char* binary, const std::vector<std::string>& args, const std::string& cwd,
                   const PtySetup& setup, int* master) {
    int slave = -1;
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = setup.columns;
    if (openpty(master, &slave, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << "openpty failed";
        return -1;
    }
    // Raw output: the bytes read from the master are the bytes written.
    struct termios mode;
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        int in =
            setup.stdin_fd >= 0
                ? setup.stdin_fd
                : open(setup.stdin_path.empty() ? "/dev/null" : setup.stdin_path.c_str(), O_RDONLY);
        int out = setup.stdout_path.empty()
                      ? slave
                      : open(setup.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(slave, 2) < 0) {
            _exit(127);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary));
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        for (int fd = 3; fd < 1024; ++fd) {
            close(fd);
        }
        execv(binary, argv.data());
        _exit(127);
    }
    close(slave);
    return child;
}

// Reads what the terminal received until every writer has closed it.
void drain(int master, std::string& into) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break; // EIO once the slave side is closed everywhere
        }
    }
}

int wait_status(pid_t child) {
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

PtyRun run_on_pty(const char* binary, const std::vector<std::string>& args, const std::string& cwd,
                  const PtySetup& setup = {}) {
    PtyRun run;
    int master = -1;
    const pid_t child = start_on_pty(binary, args, cwd, setup, &master);
    if (child < 0) {
        return run;
    }
    drain(master, run.terminal);
    close(master);
    run.status = wait_status(child);
    return run;
}

// What a person sees once the run is over, on a terminal that wraps as soon
// as its last column is written (the strictest kind): carriage return goes to
// the start of the row, ESC [ K erases from the cursor to the end of the row.
// A row begun by a wrap continues the one before it in text(), so output
// wider than the terminal reads as it was written, while a progress line
// that wrapped leaves its first row behind. A change of width applies from
// the next byte fed, to the rows written from then on.
struct Screen {
    struct Row {
        std::string text;
        bool continues = false; // begun by a wrap
    };
    std::vector<Row> rows{1};
    std::size_t column = 0;

    // width 0: rows of any length.
    void feed(const std::string& bytes, std::size_t width) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            std::string& row = rows.back().text;
            if (c == '\r') {
                column = 0;
            } else if (c == '\n') {
                rows.emplace_back();
                column = 0;
            } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
                row.resize(std::min(column, row.size()));
                i += 2;
            } else {
                if (column < row.size()) {
                    row[column] = c;
                } else {
                    row.push_back(c);
                }
                if (++column == width) {
                    rows.push_back({"", true});
                    column = 0;
                }
            }
        }
    }
    std::string text() const {
        std::string all;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i > 0 && !rows[i].continues) {
                all += "\n";
            }
            all += rows[i].text;
        }
        return all;
    }
};

std::string screen(const std::string& bytes, std::size_t width = 100) {
    Screen model;
    model.feed(bytes, width);
    return model.text();
}

// A drawn line is printable ASCII, one column short of the width at most, and
// cut only to fit: shorter than that, it is the whole line.
void expect_fitted(const std::string& line, std::size_t columns) {
    for (const char c : line) {
        ASSERT_TRUE(c >= 0x20 && c < 0x7f)
            << "byte " << int(static_cast<unsigned char>(c)) << " in " << line;
    }
    EXPECT_LE(line.size(), columns - 1) << line;
    const auto ends_with = [&line](const std::string& end) {
        return line.size() >= end.size() &&
               line.compare(line.size() - end.size(), end.size(), end) == 0;
    };
    if (line.size() < columns - 1) {
        EXPECT_TRUE(ends_with(" matches") || ends_with(" replaced") || ends_with(".txt"))
            << "cut short of " << columns - 1 << " columns: " << line;
    }
}

// Every line of the plain output reaches the terminal right after an erase:
// no line of it is ever written behind a drawn progress line.
void expect_erased_before_each_line(const std::string& terminal, const std::string& plain) {
    std::size_t from = 0;
    for (std::size_t start = 0; start < plain.size();) {
        const std::size_t end = plain.find('\n', start);
        const std::string line = plain.substr(start, end - start + 1);
        const std::size_t at = terminal.find(line, from);
        ASSERT_NE(at, std::string::npos) << line;
        const bool after_newline = at > 0 && terminal[at - 1] == '\n';
        const bool after_erase =
            at >= ERASE.size() && terminal.compare(at - ERASE.size(), ERASE.size(), ERASE) == 0;
        EXPECT_TRUE(after_newline || after_erase) << "not erased before: " << line;
        from = at + line.size();
        start = end + 1;
    }
}

struct Case {
    const char* title;
    std::vector<std::string> args;
    std::vector<std::string> shown; // pieces of some drawn progress line
    bool stdout_to_file = false;
};

class ProgressLine : public ::testing::Test {
  protected:
    ScratchDir dir;
    void SetUp() override {
        // Large enough for several reads each, so the line is redrawn mid-file.
        dir.write("a.txt", repeat("hay needle hay\n", 60000));
        dir.write("b.txt", repeat("needle\n", 90000));
        dir.write("c.txt", "no match here\n");
    }
};

TEST_F(ProgressLine, ErasedBeforeEveryOutputAndAtTheEnd) {
    const std::vector<Case> cases = {
        {"search, several files",
         {"-sneedle", "a.txt", "missing", "b.txt", "c.txt"},
         {"brepl: 0/4 files, 0 B, 0 matches, a.txt",
          "brepl: 2/4 files, 878.9 KiB, 60000 matches, b.txt",
          "brepl: 3/4 files, 1.5 MiB, 150000 matches, c.txt"}},
        {"search with offsets",
         {"-sneedle", "-b", "b.txt"},
         {" of 615.2 KiB", "(100%)", "matches"}},
        {"one file into another", {"-sneedle", "-rpin", "a.txt", "out.txt"}, {"replaced"}},
        {"in place",
         {"-sneedle", "-rpin", "-o", "a.txt", "c.txt", "b.txt"},
         {"brepl: 1/3 files, 878.9 KiB, 60000 replaced, c.txt"}},
        {"stdout elsewhere", {"-sneedle", "a.txt", "b.txt"}, {"1/2 files"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ScratchDir plain_dir, pty_dir;
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            plain_dir.write(name, dir.read(name));
            pty_dir.write(name, dir.read(name));
        }
        const RunResult plain = plain_dir.run(c.args);
        ASSERT_EQ(plain.err, "");
        PtySetup setup;
        if (c.stdout_to_file) {
            setup.stdout_path = pty_dir.at("stdout.txt");
        }
        const PtyRun run = run_on_pty(brepl_progress_seam_binary(), c.args, pty_dir.path, setup);
        EXPECT_EQ(run.status, plain.status);
        for (const std::string& piece : c.shown) {
            EXPECT_NE(run.terminal.find(piece), std::string::npos) << piece;
        }
        if (c.stdout_to_file) {
            EXPECT_EQ(screen(run.terminal), "");
            EXPECT_EQ(pty_dir.read("stdout.txt"), plain.out);
        } else {
            EXPECT_EQ(screen(run.terminal), plain.out);
            expect_erased_before_each_line(run.terminal, plain.out);
        }
        std::map<std::string, std::string> files = pty_dir.files();
        files.erase("stdout.txt");
        EXPECT_EQ(files, plain_dir.files());
    }
}

// Past what a file may hold (16 KiB), a worker writes its records straight to
// standard output, here the terminal, while the writer waits on that file: no
// line may then be drawn in front of them. A few runs, since the workers'
// timing differs from run to run.
TEST_F(ProgressLine, RecordsAWorkerWritesToTheTerminalNeverFollowTheLine) {
    dir.write("d.txt", repeat("needle\n", 3000));
    const Args args = {"-sneedle", "-b", "c.txt", "d.txt", "c.txt", "d.txt"};
    const RunResult plain = dir.run(args);
    ASSERT_EQ(plain.status, 0);
    for (int round = 0; round < 3; ++round) {
        const PtyRun run = run_on_pty(brepl_progress_seam_binary(), args, dir.path);
        EXPECT_EQ(run.status, 0);
        // Compared whole, not shown: a difference in 90 KB would drown the report.
        EXPECT_TRUE(screen(run.terminal) == plain.out) << "the screen is not the plain output";
        expect_erased_before_each_line(run.terminal, plain.out);
    }
}

TEST_F(ProgressLine, FilterDrawsOnlyBesideItsData) {
    // Data on a file: the line on the terminal, the data untouched.
    PtySetup setup;
    setup.stdin_path = dir.at("b.txt");
    setup.stdout_path = dir.at("out.txt");
    PtyRun run =
        run_on_pty(brepl_progress_seam_binary(), {"-F", "-sneedle", "-rpin"}, dir.path, setup);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.terminal.find(" of 615.2 KiB (100%)"), std::string::npos) << run.terminal;
    EXPECT_EQ(screen(run.terminal), "stdin: 90000 occurrences changed\n");
    EXPECT_EQ(dir.read("out.txt"), repeat("pin\n", 90000));

    // Data on the terminal itself: no line at all, not a byte of it.
    setup.stdout_path.clear();
    run = run_on_pty(brepl_progress_seam_binary(), {"-F", "-sneedle", "-rpin"}, dir.path, setup);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.terminal, repeat("pin\n", 90000) + "stdin: 90000 occurrences changed\n");
}

// At every width, 1 column included, and when the terminal gives none (80
// is assumed), each drawing fits on one row: nothing is left on a screen that
// wraps at its last column.
TEST_F(ProgressLine, FitsEveryWidthAndNeverWraps) {
    const std::string long_name = "a_name_long_enough_to_be_cut_short_on_most_terminals.txt";
    dir.write(long_name, "needle\n");
    const std::vector<Args> runs = {
        {"-sneedle", "a.txt", long_name, "b.txt"},
        {"-sneedle", "-b", "b.txt"},
    };
    for (const unsigned short columns : {1, 2, 3, 10, 39, 40, 79, 0}) {
        const std::size_t assumed = columns == 0 ? 80 : columns;
        for (const Args& args : runs) {
            SCOPED_TRACE(std::to_string(columns) + " columns, " + args[1]);
            PtySetup setup;
            setup.stdout_path = dir.at("out.txt");
            setup.columns = columns;
            const PtyRun run = run_on_pty(brepl_progress_seam_binary(), args, dir.path, setup);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(screen(run.terminal, assumed), "");
            // One column has no room for a line.
            const std::vector<std::string> lines = drawn_lines(run.terminal);
            EXPECT_EQ(lines.empty(), assumed == 1);
            for (const std::string& line : lines) {
                expect_fitted(line, assumed);
            }
        }
    }
}

// In narrow room a long name is shown by its end: after "..." where that and
// a letter fit, by its last letters alone where they do not; never by its
// first letters. Every line drawn for the file is checked against the room
// its head leaves (some 45 columns once a.txt is counted).
TEST_F(ProgressLine, NarrowRoomShowsTheEndOfTheName) {
    const std::string name = "first_letters_never_shown_last_letters.txt";
    dir.write(name, "needle\n");
    const Args args = {"-sneedle", "a.txt", name};
    int dotted = 0;
    int bare = 0;
    for (const unsigned short columns : {44, 45, 46, 47, 48, 49, 50, 52, 60, 100}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        PtySetup setup;
        setup.stdout_path = dir.at("out.txt");
        setup.columns = columns;
        const PtyRun run = run_on_pty(brepl_progress_seam_binary(), args, dir.path, setup);
        EXPECT_EQ(run.status, 0);
        const std::size_t limit = columns - 1u;
        for (const std::string& line : drawn_lines(run.terminal)) {
            SCOPED_TRACE(line);
            const std::size_t head_end = line.find(" matches, ");
            if (head_end == std::string::npos || line.compare(0, 9, "brepl: 1/") != 0)
                continue; // drawn for a.txt, or the head itself cut
            const std::string head = line.substr(0, head_end + 10);
            const std::string shown = line.substr(head.size());
            const std::size_t room = limit > head.size() ? limit - head.size() : 0;
            if (name.size() <= room) {
                EXPECT_EQ(shown, name);
            } else if (room >= 4) {
                EXPECT_EQ(shown, "..." + name.substr(name.size() - (room - 3)));
                ++dotted;
            } else {
                EXPECT_EQ(shown, name.substr(name.size() - room));
                ++bare;
            }
        }
    }
    EXPECT_GT(dotted, 0);
    EXPECT_GT(bare, 0);
}

// A name's bytes that are not printable ASCII reach the line as '?': C1
// controls (C2 9B, and 9B alone), ESC, DEL and valid UTF-8 alike. The
// summaries name the file byte for byte.
TEST_F(ProgressLine, NamesShowOnlyPrintableAscii) {
    const std::string name = "c1\xc2\x9b"
                             "1m lone\x9b"
                             "2m esc\x1b[31m utf8 \xc3\xa9 del\x7f.txt";
    dir.write(name, "needle\n");
    const Args args = {"-sneedle", name, "c.txt"};
    const RunResult plain = dir.run(args);
    ASSERT_NE(plain.out.find(name + ": 1 match found\n"), std::string::npos) << plain.out;
    const PtyRun run = run_on_pty(brepl_progress_seam_binary(), args, dir.path);
    EXPECT_EQ(run.status, plain.status);
    EXPECT_NE(run.terminal.find(ERASE +
                                "brepl: 0/2 files, 0 B, 0 matches, c1??1m lone?2m esc?[31m utf8 "
                                "?? del?.txt" +
                                ERASE),
              std::string::npos);
    for (const std::string& line : drawn_lines(run.terminal)) {
        expect_fitted(line, 100);
    }
    EXPECT_EQ(screen(run.terminal), plain.out);
}

// An input whose read fails adds nothing to the count: the line drawn as
// each later file is taken up gives the exact sum of the files before it.
TEST_F(ProgressLine, CountAfterAFailedInputIsTheSumOfTheOthers) {
    struct stat st {};
    if (stat("/proc/self/mem", &st) != 0 || !S_ISREG(st.st_mode)) {
        GTEST_SKIP() << "/proc/self/mem is not a regular file here";
    }
    ASSERT_EQ(symlink("/proc/self/mem", dir.at("mem").c_str()), 0);
    const Args args = {"-sneedle", "a.txt", "mem", "b.txt", "c.txt"};
    const RunResult plain = dir.run(args);
    ASSERT_EQ(plain.status, 1);
    PtySetup setup;
    setup.stdout_path = dir.at("stdout.txt");
    const PtyRun run = run_on_pty(brepl_progress_seam_binary(), args, dir.path, setup);
    EXPECT_EQ(run.status, 1);
    for (const char* line : {"brepl: 2/4 files, 878.9 KiB, 60000 matches, b.txt",
                             "brepl: 3/4 files, 1.5 MiB, 150000 matches, c.txt"}) {
        EXPECT_NE(run.terminal.find(ERASE + line + ERASE), std::string::npos) << line;
    }
    EXPECT_EQ(screen(run.terminal), plain.err);
    EXPECT_EQ(dir.read("stdout.txt"), plain.out);
}

// With standard error a pipe, the build that draws at every chance prints
// byte for byte what the shipped program prints.
TEST_F(ProgressLine, NoByteOfItWithoutATerminal) {
    const std::vector<std::vector<std::string>> runs = {
        {"-sneedle", "a.txt", "missing", "b.txt"},
        {"-sneedle", "-c", "b.txt"},
        {"-sneedle", "-rpin", "-o", "a.txt", "b.txt"},
    };
    for (const std::vector<std::string>& args : runs) {
        ScratchDir shipped_dir, seam_dir;
        for (const char* name : {"a.txt", "b.txt"}) {
            shipped_dir.write(name, dir.read(name));
            seam_dir.write(name, dir.read(name));
        }
        RunOptions seam;
        seam.binary = brepl_progress_seam_binary();
        const RunResult expected = shipped_dir.run(args);
        const RunResult got = seam_dir.run(args, seam);
        EXPECT_EQ(got.out, expected.out);
        EXPECT_EQ(got.err, expected.err);
        EXPECT_EQ(got.status, expected.status);
        EXPECT_EQ(seam_dir.files(), shipped_dir.files());
    }
    RunOptions filter;
    filter.binary = brepl_progress_seam_binary();
    filter.stdin_data = dir.read("b.txt");
    const RunResult got = dir.run({"-F", "-sneedle", "-b"}, filter);
    EXPECT_EQ(got.err.find('\r'), std::string::npos);
    EXPECT_EQ(got.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(got.out, "");
}

// A run whose standard input the test holds open and feeds piece by piece,
// reading the terminal as it goes; standard output goes to out.txt.
struct HeldInput {
    int feed = -1;
    int master = -1;
    pid_t child = -1;
    std::string terminal;

    HeldInput(const char* binary, const Args& args, const ScratchDir& dir) {
        int ends[2];
        if (pipe(ends) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        PtySetup setup;
        setup.stdin_fd = ends[0];
        setup.stdout_path = dir.at("out.txt");
        child = start_on_pty(binary, args, dir.path, setup, &master);
        close(ends[0]);
        feed = ends[1];
    }
    void give(const std::string& bytes) {
        ASSERT_EQ(write(feed, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Takes what reached the terminal within milliseconds.
    void read_for(int milliseconds) {
        struct pollfd ready = {master, POLLIN, 0};
        if (poll(&ready, 1, milliseconds) == 1) {
            char buffer[4096];
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got > 0) {
                terminal.append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    // Reads until text has reached the terminal; false if it never does (a
    // safety net against a hung test, not a limit on the program's speed).
    bool read_until(const std::string& text) {
        const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (terminal.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > give_up_at) {
                return false;
            }
            read_for(100);
        }
        return true;
    }
    // Ends the input, reads the rest and returns the exit status.
    int finish() {
        close(feed);
        drain(master, terminal);
        close(master);
        return wait_status(child);
    }
};

// The shipped program stays silent for its first second or so. The test
// keeps the run going by holding its input open, feeding it until the line
// shows up, then ends the input: the line is erased before the summary.
TEST(ProgressLineTiming, AppearsOnALongRunAndGoesBeforeTheSummary) {
    ScratchDir dir;
    HeldInput run(brepl_binary(), {"-F", "-sneedle", "-rpin"}, dir);
    ASSERT_GT(run.child, 0);
    const std::string chunk = repeat("a needle\n", 1000);
    long chunks = 0;
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (run.terminal.find("brepl: ") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up_at) {
        run.give(chunk);
        ++chunks;
        run.read_for(20);
    }
    EXPECT_EQ(run.finish(), 0);

    const std::string summary =
        "stdin: " + std::to_string(chunks * 1000) + " occurrences changed\n";
    const std::string& terminal = run.terminal;
    EXPECT_NE(terminal.find("B/s, "), std::string::npos) << terminal;
    EXPECT_NE(terminal.find(" replaced"), std::string::npos) << terminal;
    EXPECT_EQ(screen(terminal), summary);
    EXPECT_EQ(terminal.substr(terminal.size() - summary.size() - ERASE.size()), ERASE + summary);
    EXPECT_EQ(dir.read("out.txt"), repeat(repeat("a pin\n", 1000), chunks));
}

// A run over well within its first second writes to the terminal exactly
// what it writes without one.
TEST(ProgressLineTiming, AShortRunDrawsNothing) {
    ScratchDir dir;
    dir.write("a.txt", repeat("hay needle hay\n", 1000));
    dir.write("b.txt", "needle\n");
    const RunResult plain = dir.run({"-sneedle", "a.txt", "b.txt"});
    PtyRun run = run_on_pty(brepl_binary(), {"-sneedle", "a.txt", "b.txt"}, dir.path);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.terminal, plain.out);

    PtySetup filter;
    filter.stdin_path = dir.at("a.txt");
    filter.stdout_path = dir.at("out.txt");
    run = run_on_pty(brepl_binary(), {"-F", "-sneedle", "-rpin"}, dir.path, filter);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.terminal, "stdin: 1000 occurrences changed\n");
}

// A terminal resized while the run waits on its input: each drawing after
// the change fits the new width, narrower or wider, and nothing stays behind
// on a screen of the width each byte met.
TEST(ProgressLineResize, EachDrawingFitsTheWidthOfTheMoment) {
    ScratchDir dir;
    HeldInput run(brepl_progress_seam_binary(), {"-F", "-sneedle", "-rpin"}, dir);
    ASSERT_GT(run.child, 0);
    // 90 bytes a piece: below 1 KiB the line gives the bytes read exactly,
    // and a line that gives all the bytes fed is the last before the run
    // waits for more.
    const std::string piece = repeat("a needle\n", 10);
    struct Change {
        std::size_t offset; // in the terminal's bytes, before the next drawing
        std::size_t columns;
    };
    std::vector<Change> changes = {{0, 100}};
    const std::size_t widths[] = {30, 60, 14, 2};
    int pieces = 0;
    for (const std::size_t columns : widths) {
        run.give(piece);
        ++pieces;
        ASSERT_TRUE(run.read_until(ERASE + "brepl: " + std::to_string(90 * pieces) + " B,"));
        struct winsize size = {};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        ASSERT_EQ(ioctl(run.master, TIOCSWINSZ, &size), 0);
        changes.push_back({run.terminal.size(), columns});
    }
    run.give(piece);
    ++pieces;
    EXPECT_EQ(run.finish(), 0);

    // A change meets the terminal at the next drawing's erase: until then
    // the bytes still coming are the rest of the drawing made before it.
    Screen model;
    std::size_t from = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const std::size_t to = i + 1 < changes.size()
                                   ? run.terminal.find(ERASE, changes[i + 1].offset)
                                   : run.terminal.size();
        ASSERT_NE(to, std::string::npos);
        const std::string part = run.terminal.substr(from, to - from);
        SCOPED_TRACE(changes[i].columns);
        const std::vector<std::string> lines = drawn_lines(part);
        EXPECT_FALSE(lines.empty());
        for (const std::string& line : lines) {
            expect_fitted(line, changes[i].columns);
        }
        model.feed(part, changes[i].columns);
        from = to;
    }
    EXPECT_EQ(model.text(), "stdin: " + std::to_string(10 * pieces) + " occurrences changed\n");
    EXPECT_EQ(dir.read("out.txt"), repeat("a pin\n", 10 * static_cast<std::size_t>(pieces)));
}

// A stop signal and a fatal error end the run with no trace of the line.
TEST(ProgressLineEnd, NoTraceAfterAStopSignalOrAFatalError) {
    {
        SCOPED_TRACE("stop signal");
        ScratchDir dir;
        HeldInput run(brepl_progress_seam_binary(), {"-F", "-sneedle", "-rpin"}, dir);
        ASSERT_GT(run.child, 0);
        run.give(repeat("a needle\n", 1000));
        ASSERT_TRUE(run.read_until(" replaced"));
        ASSERT_EQ(kill(run.child, SIGINT), 0);
        EXPECT_EQ(run.finish(), 1);
        EXPECT_EQ(screen(run.terminal), "");
    }
    {
        SCOPED_TRACE("fatal error");
        ScratchDir dir;
        dir.write("b.txt", repeat("needle\n", 90000));
        PtySetup setup;
        setup.stdin_path = dir.at("b.txt");
        setup.stdout_path = "/dev/full";
        const PtyRun run =
            run_on_pty(brepl_progress_seam_binary(), {"-F", "-sneedle", "-rpin"}, dir.path, setup);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.terminal.find(" replaced"), std::string::npos) << run.terminal;
        EXPECT_EQ(screen(run.terminal), "brepl: error in writing file to stdout\n\n");
    }
}

} // namespace
