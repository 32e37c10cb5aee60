// The progress line while the thread that writes the output waits for a
// worker: in a run over many files, a large file on a worker must not leave
// the line standing still until it is done.
#include "support/cli.h"
#include "support/drawn_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <pty.h>
#include <sched.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// Starts binary with standard error on a pseudo-terminal (standard output
// to the file stdout in dir, or to the terminal too) and returns the child;
// master is the terminal's other end, from which the test reads what the
// run draws.
pid_t start_on_terminal(const char* binary, const std::vector<std::string>& args,
                        const ScratchDir& dir, int* master, bool stdout_too = false) {
    int slave = -1;
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = 100;
    if (openpty(master, &slave, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << "openpty failed";
        return -1;
    }
    struct termios mode;
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out =
            stdout_too ? slave : open(dir.at("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(dir.path.c_str()) != 0 || in < 0 || out < 0 || dup2(in, 0) < 0 ||
            dup2(out, 1) < 0 || dup2(slave, 2) < 0) {
            _exit(127);
        }
        for (int fd = 3; fd < 1024; ++fd) {
            close(fd);
        }
        std::vector<char*> argv{const_cast<char*>(binary)};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(binary, argv.data());
        _exit(127);
    }
    close(slave);
    return child;
}

// Appends what the terminal gives to terminal; false once every writer has
// closed it.
bool read_terminal(int master, std::string& terminal) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
            terminal.append(buffer, static_cast<std::size_t>(got));
            return true;
        }
        if (!(got < 0 && errno == EINTR)) {
            return false;
        }
    }
}

// Reads the rest of the run's terminal, then returns its exit status.
int finish(pid_t child, int master, std::string& terminal) {
    while (read_terminal(master, terminal)) {
    }
    close(master);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// Runs binary with standard error on a pseudo-terminal (standard output to
// a file) and returns every byte the terminal received.
std::string terminal_of(const char* binary, const std::vector<std::string>& args,
                        const ScratchDir& dir, int* status) {
    int master = -1;
    const pid_t child = start_on_terminal(binary, args, dir, &master);
    std::string terminal;
    if (child < 0) {
        return terminal;
    }
    *status = finish(child, master, terminal);
    return terminal;
}

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

// The test build draws the line at every chance: while the writer waits for
// the worker rewriting the large file it is drawn again and again, not once at the
// file's turn and once at its end.
TEST(ProgressLineWhileWaiting, LargeFileAmongManyRedrawsTheLine) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2) {
        GTEST_SKIP() << "one CPU: no workers";
    }
    ScratchDir dir;
    std::vector<std::string> args{"-sneedle", "-rpin", "-o"};
    for (int i = 0; i < 8; ++i) {
        const std::string name = "small" + std::to_string(i) + ".txt";
        dir.write(name, "a needle\n");
        args.push_back(name);
        if (i == 2) {
            dir.write("large.txt", repeat(repeat("hay ", 1023) + "\n", 32 * 1024) + "needle\n");
            args.push_back("large.txt");
        }
    }
    int status = -1;
    const std::string terminal = terminal_of(brepl_progress_seam_binary(), args, dir, &status);
    EXPECT_EQ(status, 0);
    EXPECT_GE(count_of(terminal, "large.txt"), 6u)
        << "the line was not redrawn while the large file was searched";
    EXPECT_NE(dir.read("stdout").find("large.txt: 1 occurrence changed\n"), std::string::npos);
}

// The bytes a drawn line of a run over several files gives ("brepl: 3/7
// files, 1.0 MiB, ..."), to the precision shown; -1 when it gives none.
double bytes_of(const std::string& line) {
    long done = 0;
    long total = 0;
    double amount = 0;
    char unit[4] = {};
    if (std::sscanf(line.c_str(), "brepl: %ld/%ld files, %lf %3[A-Za-z]", &done, &total, &amount,
                    unit) != 4) {
        return -1;
    }
    const std::string name = unit;
    const double scale = name == "B"     ? 1
                         : name == "KiB" ? 1024.0
                         : name == "MiB" ? 1024.0 * 1024
                         : name == "GiB" ? 1024.0 * 1024 * 1024
                                         : -1;
    return scale < 0 ? -1 : amount * scale;
}

// A large file among small ones, held part-way by the test build (search: at
// the release of its first chunk's pages; in place: at its second read) while
// a worker has it and the writer waits at its turn. The line must give the
// bytes that worker has read on top of the finished files' before the file is
// done, also with standard output on the same terminal (the file's output is
// small: it never goes straight out); and over the whole run the bytes shown
// never go back.
TEST(ProgressLineWhileWaiting, ShowsTheBytesOfALargeFileAWorkerReads) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2) {
        GTEST_SKIP() << "one CPU: no workers";
    }
    struct Run {
        std::vector<std::string> options;
        bool stdout_too; // standard output on the terminal as well
    };
    const std::vector<Run> runs = {
        {{"-sneedle"}, false},
        {{"-sneedle", "-rpin", "-o"}, false},
        {{"-sneedle"}, true},
        {{"-sneedle", "-rpin", "-o"}, true},
    };
    // 3 MiB: mapped and searched by chunks, or replaced by reads, on one thread.
    const std::string large = repeat(repeat("hay ", 1023) + "\n", 768) + "needle\n";
    const double finished_before = 3 * 9; // the three small files before it
    for (const Run& run : runs) {
        SCOPED_TRACE(run.options.back() + (run.stdout_too ? ", stdout on the terminal" : ""));
        ScratchDir dir, plain_dir;
        std::vector<std::string> args = run.options;
        for (int i = 0; i < 6; ++i) {
            const std::string name = "small" + std::to_string(i) + ".txt";
            dir.write(name, "a needle\n");
            plain_dir.write(name, "a needle\n");
            args.push_back(name);
            if (i == 2) {
                dir.write("large.bin", large);
                plain_dir.write("large.bin", large);
                args.push_back("large.bin");
            }
        }
        const RunResult plain = plain_dir.run(args);
        dir.write("hold_seam", "");
        int master = -1;
        const pid_t child =
            start_on_terminal(BREPL_HOLDING_BINARY, args, dir, &master, run.stdout_too);
        ASSERT_GT(child, 0);
        std::string terminal;
        bool seen = false;
        std::size_t unread = 0; // where the lines not yet looked at begin
        while (!seen && read_terminal(master, terminal)) {
            const std::size_t last = terminal.rfind(ERASE);
            if (last == std::string::npos || last <= unread) {
                continue;
            }
            // The lines before the last erase are whole.
            for (const std::string& line : drawn_lines(terminal.substr(unread, last - unread))) {
                if (line.size() >= 9 && line.compare(line.size() - 9, 9, "large.bin") == 0 &&
                    bytes_of(line) > finished_before) {
                    seen = true;
                }
            }
            unread = last;
        }
        unlink(dir.at("hold_seam").c_str());
        const int status = finish(child, master, terminal);
        EXPECT_TRUE(seen) << "no line gave the large file's bytes while it was read: " << terminal;
        EXPECT_EQ(status, plain.status);
        if (run.stdout_too) {
            // Each output line reaches the terminal whole, in order.
            std::size_t at = 0;
            for (std::size_t start = 0; start < plain.out.size();) {
                const std::size_t end = plain.out.find('\n', start) + 1;
                at = terminal.find(plain.out.substr(start, end - start), at);
                ASSERT_NE(at, std::string::npos) << plain.out.substr(start, end - start);
                start = end;
            }
        } else {
            EXPECT_EQ(dir.read("stdout"), plain.out);
        }
        std::map<std::string, std::string> files = dir.files();
        files.erase("stdout");
        EXPECT_EQ(files, plain_dir.files());
        double shown = 0;
        for (const std::string& line : drawn_lines(terminal)) {
            const double bytes = bytes_of(line);
            if (bytes < shown) {
                ADD_FAILURE() << "the bytes shown went back to: " << line;
                break;
            }
            shown = bytes;
        }
    }
}

} // namespace
