// The progress line while the thread that writes the output waits for a
// worker: in a run over many files, a large file on a worker must not leave
// the line standing still until it is done.
#include "support/cli.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs binary with standard error on a pseudo-terminal (standard output to
// a file) and returns every byte the terminal received.
std::string terminal_of(const char* binary, const std::vector<std::string>& args,
                        const ScratchDir& dir, int* status) {
    int master = -1;
    int slave = -1;
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = 100;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << "openpty failed";
        return "";
    }
    struct termios mode;
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(dir.at("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
    std::string terminal;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
            terminal.append(buffer, static_cast<std::size_t>(got));
        } else if (!(got < 0 && errno == EINTR)) {
            break;
        }
    }
    close(master);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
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

} // namespace
