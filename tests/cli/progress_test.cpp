// The progress line on a terminal. The runs here give the program a real
// pseudo-terminal as standard error (and standard output, unless a case sends
// it elsewhere), record every byte that reaches the terminal, and replay them
// on a small screen model: what stays on the screen must be exactly what the
// run prints without a terminal. Most cases use the test build that draws the
// line at every chance, so that every erase is exercised; one drives the
// shipped binary past its first second by holding its input open.
#include "support/cli.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string ERASE = "\r\x1b[K";

struct PtyRun {
    std::string terminal; // every byte written to the terminal
    int status = -1;
};

// Where the child's standard output goes: the terminal, or a file.
struct PtySetup {
    std::string stdout_path; // empty: the terminal
    std::string stdin_path;  // empty: /dev/null
    int stdin_fd = -1;       // a pipe end the test holds, instead of stdin_path
};

pid_t start_on_pty(const char* binary, const std::vector<std::string>& args, const std::string& cwd,
                   const PtySetup& setup, int* master) {
    int slave = -1;
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = 100;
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

// What a person sees once the run is over: carriage return goes to the start
// of the line, ESC [ K erases from the cursor to the end of the line.
std::string screen(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        std::string& line = lines.back();
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
            line.resize(column);
            i += 2;
        } else {
            if (column < line.size()) {
                line[column] = c;
            } else {
                line.push_back(c);
            }
            ++column;
        }
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        if (i + 1 < lines.size()) {
            text += "\n";
        }
    }
    return text;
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
         {"brepl: 0/4 files, 0 matches, a.txt", "brepl: 2/4 files, 60000 matches, b.txt",
          "brepl: 3/4 files, 150000 matches, c.txt"}},
        {"search with offsets",
         {"-sneedle", "-b", "b.txt"},
         {" of 615.2 KiB", "(100%)", "matches"}},
        {"one file into another", {"-sneedle", "-rpin", "a.txt", "out.txt"}, {"replaced"}},
        {"in place",
         {"-sneedle", "-rpin", "-o", "a.txt", "c.txt", "b.txt"},
         {"brepl: 1/3 files, 60000 replaced, c.txt"}},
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

// The shipped program stays silent for its first second or so. The test
// keeps the run going by holding its input open, feeding it until the line
// shows up, then ends the input: the line is erased before the summary.
TEST(ProgressLineTiming, AppearsOnALongRunAndGoesBeforeTheSummary) {
    ScratchDir dir;
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    PtySetup setup;
    setup.stdin_fd = feed[0];
    setup.stdout_path = dir.at("out.txt");
    int master = -1;
    const pid_t child =
        start_on_pty(brepl_binary(), {"-F", "-sneedle", "-rpin"}, dir.path, setup, &master);
    ASSERT_GT(child, 0);
    close(feed[0]);

    const std::string chunk = repeat("a needle\n", 1000);
    std::string terminal;
    long chunks = 0;
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (terminal.find("brepl: ") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up_at) {
        ASSERT_EQ(write(feed[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        ++chunks;
        struct pollfd ready = {master, POLLIN, 0};
        if (poll(&ready, 1, 20) == 1) {
            char buffer[4096];
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got > 0) {
                terminal.append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    close(feed[1]);
    drain(master, terminal);
    close(master);
    EXPECT_EQ(wait_status(child), 0);

    const std::string summary =
        "stdin: " + std::to_string(chunks * 1000) + " occurrences changed\n";
    EXPECT_NE(terminal.find("B/s, "), std::string::npos) << terminal;
    EXPECT_NE(terminal.find(" replaced"), std::string::npos) << terminal;
    EXPECT_EQ(screen(terminal), summary);
    EXPECT_EQ(terminal.substr(terminal.size() - summary.size() - ERASE.size()), ERASE + summary);
    EXPECT_EQ(dir.read("out.txt"), repeat(repeat("a pin\n", 1000), chunks));
}

} // namespace
