// Interrupt cleanup: SIGINT, SIGTERM and SIGHUP end a run with status 1 and
// remove only the half-written output or temporary file; a signal that
// arrives while a file is being committed is dropped.
//
// Every test drives the real binary as a child process and decides when to
// signal it from what it can observe, never from elapsed time: a regular
// output is caught by stopping the child (SIGSTOP) while the file on disk is
// still shorter than the finished rewrite, so the copy cannot have ended;
// a FIFO output, a standard output pipe or a standard input pipe holds the
// child in place on its own. The commit itself is reached through the test
// build whose commit seam raises the signal there.
#include "common/sanitizers.h"
#include "support/cli.h"
#include "support/other_user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The longest any single wait in these tests may take before it counts as a hang.
constexpr auto kDeadline = std::chrono::seconds(10);

std::string signal_name(int number) {
    switch (number) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGXCPU:
        return "SIGXCPU";
    default:
        return "signal" + std::to_string(number);
    }
}

std::string describe_status(int wstatus) {
    if (WIFEXITED(wstatus)) {
        return "exit " + std::to_string(WEXITSTATUS(wstatus));
    }
    if (WIFSIGNALED(wstatus)) {
        return "killed by " + signal_name(WTERMSIG(wstatus));
    }
    return "wait status " + std::to_string(wstatus);
}

void pause_briefly() {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

struct ChildOptions {
    std::string binary;       // default: the shipped binary
    std::vector<int> ignored; // set to "ignore" before exec, as a parent shell would
    bool stdin_pipe = false;  // otherwise /dev/null
    bool stdout_pipe = false; // otherwise a file in the log directory
    bool stdout_full = false; // a pipe already full, which nobody reads
    bool stderr_full = false; // the same for standard error
    int cpus = 0;             // as RunOptions::cpus
    int user = -1;            // as RunOptions::user, with no supplementary group
};

// A pipe whose buffer is full: a write to its write end waits for ever.
// Returns {read end, write end}; the write end is left blocking.
std::pair<int, int> full_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string filler(4096, 'x');
    while (::write(fds[1], filler.data(), filler.size()) > 0) {
    }
    ssize_t one;
    while ((one = ::write(fds[1], "x", 1)) > 0) {
    }
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) & ~O_NONBLOCK);
    return {fds[0], fds[1]};
}

// One run of brepl that the test steers: standard output and standard error
// go to files in a separate log directory (so that they never show up among
// the files a run leaves behind), and the test decides when to signal it.
class Child {
  public:
    Child(const ScratchDir& work, const ScratchDir& logs, const std::vector<std::string>& args,
          const ChildOptions& options = {})
        : out_path_(logs.at("stdout")), err_path_(logs.at("stderr")) {
        std::string binary = options.binary.empty() ? brepl_binary() : options.binary;
        std::vector<std::string> copies(args);
        std::vector<char*> argv;
        argv.push_back(binary.data());
        for (auto& a : copies) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);

        int in_pipe[2] = {-1, -1};
        int out_pipe[2] = {-1, -1};
        if (options.stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        if (options.stdout_pipe && pipe2(out_pipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        int in_fd = options.stdin_pipe ? in_pipe[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out_fd = -1;
        if (options.stdout_full) {
            auto [read_end, write_end] = full_pipe();
            out_pipe[0] = read_end;
            out_fd = write_end;
        } else if (options.stdout_pipe) {
            out_fd = out_pipe[1];
        } else {
            out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
        int err_fd = -1;
        if (options.stderr_full) {
            auto [read_end, write_end] = full_pipe();
            stderr_fd_ = read_end;
            err_fd = write_end;
        } else {
            err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
        if (in_fd < 0 || out_fd < 0 || err_fd < 0) {
            throw std::runtime_error("cannot set up the child's standard streams");
        }

        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            dup2(in_fd, 0);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            for (int fd = 3; fd < 256; ++fd) {
                close(fd);
            }
            // Start from a clean slate: nothing blocked, the default action
            // for every signal of interest, then the inherited ignores asked for.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int number : {SIGINT, SIGTERM, SIGHUP, SIGXCPU, SIGXFSZ, SIGPIPE}) {
                signal(number, SIG_DFL);
            }
            for (int number : options.ignored) {
                signal(number, SIG_IGN);
            }
            if (options.cpus > 0) {
                limit_to_cpus(options.cpus);
            }
            if (options.user >= 0) {
                const auto id = static_cast<uid_t>(options.user);
                if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(id)) != 0 ||
                    setuid(id) != 0) {
                    _exit(126);
                }
            }
            if (chdir(work.path.c_str()) != 0) {
                _exit(127);
            }
            execv(binary.c_str(), argv.data());
            _exit(127);
        }
        close(in_fd);
        close(out_fd);
        close(err_fd);
        stdin_fd_ = in_pipe[1];
        stdout_fd_ = out_pipe[0];
    }

    ~Child() {
        if (!done_) {
            kill(pid_, SIGKILL);
            kill(pid_, SIGCONT);
            waitpid(pid_, nullptr, 0);
        }
        close_stdin();
        if (stdout_fd_ >= 0) {
            close(stdout_fd_);
        }
        if (stderr_fd_ >= 0) {
            close(stderr_fd_);
        }
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const {
        return pid_;
    }
    int stdin_fd() const {
        return stdin_fd_;
    }
    int stdout_fd() const {
        return stdout_fd_;
    }
    // Closes the read end of the standard output pipe: the child's next
    // write to it finds no reader.
    void close_stdout() {
        if (stdout_fd_ >= 0) {
            close(stdout_fd_);
            stdout_fd_ = -1;
        }
    }
    void close_stdin() {
        if (stdin_fd_ >= 0) {
            close(stdin_fd_);
            stdin_fd_ = -1;
        }
    }

    // False once the child has ended; its status is then kept for wait().
    bool running() {
        if (!done_ && waitpid(pid_, &wstatus_, WNOHANG) == pid_) {
            done_ = true;
        }
        return !done_;
    }

    void send(int number) {
        // The child is only reaped by this object, so its pid cannot have
        // been reused even when it has ended already.
        kill(pid_, number);
    }

    // Stops the child; false when it ended before it could be stopped.
    bool stop() {
        kill(pid_, SIGSTOP);
        auto deadline = Clock::now() + kDeadline;
        while (Clock::now() < deadline) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG | WUNTRACED);
            if (r == pid_ && WIFSTOPPED(status)) {
                return true;
            }
            if (r == pid_) {
                wstatus_ = status;
                done_ = true;
                return false;
            }
            pause_briefly();
        }
        return false;
    }

    void resume() {
        kill(pid_, SIGCONT);
    }

    // Waits, at most kDeadline, for the child to end and describes how it
    // ended ("exit 1", "killed by SIGINT"); a child still running then is
    // killed and reported as a hang.
    std::string wait() {
        auto deadline = Clock::now() + kDeadline;
        while (running()) {
            if (Clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                kill(pid_, SIGCONT);
                waitpid(pid_, &wstatus_, 0);
                done_ = true;
                return "still running after the deadline";
            }
            pause_briefly();
        }
        return describe_status(wstatus_);
    }

    std::string out() const {
        return slurp(out_path_);
    }
    std::string err() const {
        return slurp(err_path_);
    }

  private:
    static std::string slurp(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    std::string out_path_;
    std::string err_path_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    bool done_ = false;
    int wstatus_ = 0;
};

// Polls condition until it holds; false when the child ended first or the
// deadline passed.
bool poll_until(Child& child, const std::function<bool()>& condition) {
    auto deadline = Clock::now() + kDeadline;
    while (Clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        if (!child.running()) {
            return condition();
        }
        pause_briefly();
    }
    return false;
}

long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

ino_t inode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> names_in(const ScratchDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sizes of the temporary files of an in-place run in dir.
std::vector<long long> temp_file_sizes(const ScratchDir& dir) {
    std::vector<long long> sizes;
    for (const auto& name : names_in(dir)) {
        if (name.rfind("brp_", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".tmp") == 0) {
            sizes.push_back(file_size(dir.at(name)));
        }
    }
    return sizes;
}

void clear_dir(const ScratchDir& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        std::filesystem::remove_all(entry.path());
    }
}

// Large inputs: 1 MiB chunks of 32-byte lines, one match per line, and the
// rewrite of "needle" into the longer "NEEDLE!", so that a rewritten file is
// never the same size as a part of it.
const std::string kLine = "some bytes around a needle here\n";
const std::string kRewrittenLine = "some bytes around a NEEDLE! here\n";
const std::vector<std::string> kReplaceArgs = {"-sneedle", "-rNEEDLE!"};
constexpr std::size_t kLinesPerChunk = 32768;

const std::string& chunk() {
    static const std::string c = repeat(kLine, kLinesPerChunk);
    return c;
}

long long rewritten_size(int mib) {
    return static_cast<long long>(kRewrittenLine.size() * kLinesPerChunk) * mib;
}

// A regular file being written is surely mid-copy once it holds more than a
// small file's worth, and less than the finished rewrite.
constexpr long long kStarted = 65536;

void write_big(const std::string& path, int mib) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (int i = 0; i < mib; ++i) {
        ASSERT_EQ(::write(fd, chunk().data(), chunk().size()),
                  static_cast<ssize_t>(chunk().size()));
    }
    close(fd);
}

// "" when path holds exactly the large input of mib chunks, else what differs.
std::string check_big(const std::string& path, int mib) {
    long long size = file_size(path);
    long long expected = static_cast<long long>(chunk().size()) * mib;
    if (size != expected) {
        return path + " has size " + std::to_string(size) + ", expected " +
               std::to_string(expected);
    }
    std::ifstream f(path, std::ios::binary);
    std::string piece(chunk().size(), '\0');
    for (int i = 0; i < mib; ++i) {
        f.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!f || piece != chunk()) {
            return path + " differs in MiB " + std::to_string(i);
        }
    }
    return "";
}

// Starts args over fixtures made by setup(mib) and stops the child at a moment
// when in_copy(mib) holds, checked again while it is stopped. A run that
// finished first is repeated with larger inputs. Returns null after recording
// a failure.
std::unique_ptr<Child> stop_in_copy(const ScratchDir& work, const ScratchDir& logs,
                                    const std::vector<std::string>& args,
                                    const std::function<void(int)>& setup,
                                    const std::function<bool(int)>& in_copy,
                                    const ChildOptions& options, int& mib) {
    for (int size : {64, 160, 400}) {
        mib = size;
        clear_dir(work);
        setup(mib);
        auto child = std::make_unique<Child>(work, logs, args, options);
        auto holds = [&] { return in_copy(mib); };
        if (poll_until(*child, holds) && child->stop()) {
            if (holds()) {
                return child;
            }
            child->resume();
        }
        std::string outcome = child->wait();
        if (outcome != "exit 0") {
            ADD_FAILURE() << "the run ended before it could be interrupted: " << outcome
                          << "\nstdout: " << child->out() << "\nstderr: " << child->err();
            return nullptr;
        }
    }
    ADD_FAILURE() << "every run finished before it could be interrupted, up to " << mib << " MiB";
    return nullptr;
}

// Writes all of data to a pipe the child reads (it fits the pipe's capacity)
// and waits until the child has taken all of it, so that it is surely past
// its start-up and inside the mode, waiting for more input.
void feed_and_wait_consumed(Child& child, const std::string& data) {
    ASSERT_LE(data.size(), 65536u);
    ASSERT_EQ(::write(child.stdin_fd(), data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    ASSERT_TRUE(poll_until(child, [&] {
        int pending = -1;
        return ioctl(child.stdin_fd(), FIONREAD, &pending) == 0 && pending == 0;
    })) << "the child did not read its standard input";
}

// Reads from fd, a pipe or FIFO the child writes, until at least want bytes
// came; returns what was read (less only when the child ended or the
// deadline passed).
std::string read_some(Child& child, int fd, std::size_t want) {
    std::string got;
    char buffer[4096];
    auto deadline = Clock::now() + kDeadline;
    while (got.size() < want && Clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            ssize_t r = ::read(fd, buffer, sizeof buffer);
            if (r > 0) {
                got.append(buffer, static_cast<std::size_t>(r));
                continue;
            }
        }
        if (!child.running()) {
            break;
        }
        pause_briefly(); // a FIFO without a writer yet reads as its end
    }
    return got;
}

class InterruptCleanup : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        // A child that stops reading must not end the test.
        signal(SIGPIPE, SIG_IGN);
    }
    ScratchDir work;
    ScratchDir logs;
};

std::string param_name(const ::testing::TestParamInfo<int>& info) {
    return signal_name(info.param);
}

TEST_P(InterruptCleanup, NamedOutputBeingWrittenIsRemoved) {
    const int sig = GetParam();
    struct Case {
        const char* what;
        bool existing_output; // an older output that -f allows to be overwritten
    };
    for (const Case& c : {Case{"new output", false}, Case{"existing output, -f", true}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = kReplaceArgs;
        if (c.existing_output) {
            args.push_back("-f");
        }
        args.push_back("in");
        args.push_back("out");
        int mib = 0;
        auto child = stop_in_copy(
            work, logs, args,
            [&](int size) {
                write_big(work.at("in"), size);
                if (c.existing_output) {
                    work.write("out", "an older output\n");
                }
            },
            [&](int size) {
                long long n = file_size(work.at("out"));
                return n >= kStarted && n < rewritten_size(size);
            },
            {}, mib);
        ASSERT_NE(child, nullptr);
        ino_t input_inode = inode_of(work.at("in"));
        child->send(sig);
        child->resume();

        EXPECT_EQ(child->wait(), "exit 1");
        EXPECT_EQ(child->out(), "");
        EXPECT_EQ(child->err(), "");
        EXPECT_EQ(names_in(work), std::vector<std::string>{"in"});
        EXPECT_EQ(check_big(work.at("in"), mib), "");
        EXPECT_EQ(inode_of(work.at("in")), input_inode);
    }
}

// The first file is committed before a later one is interrupted mid-copy.
TEST_P(InterruptCleanup, InPlaceRunKeepsCommittedFilesAndRemovesTheTemporaryFile) {
    const int sig = GetParam();
    std::vector<std::string> args = kReplaceArgs;
    // The missing name's message is written before the interrupt and must
    // not be lost with it.
    for (const char* name : {"-o", "a", "missing", "b", "c"}) {
        args.push_back(name);
    }
    int mib = 0;
    auto child = stop_in_copy(
        work, logs, args,
        [&](int size) {
            work.write("a", "a needle\n");
            write_big(work.at("b"), size);
            work.write("c", "c needle\n");
        },
        [&](int size) {
            // With workers, b's copy may begin before a is committed; the
            // moment waited for has both, and c's temporary file may then
            // be prepared already.
            std::ifstream out(logs.at("stdout"), std::ios::binary);
            const std::string written((std::istreambuf_iterator<char>(out)),
                                      std::istreambuf_iterator<char>());
            if (written !=
                "a: 1 occurrence changed\nbrepl: unable to open input file 'missing'\n") {
                return false;
            }
            for (long long n : temp_file_sizes(work)) {
                if (n >= kStarted && n < rewritten_size(size)) {
                    return true;
                }
            }
            return false;
        },
        {}, mib);
    ASSERT_NE(child, nullptr);
    ino_t b_inode = inode_of(work.at("b"));
    child->send(sig);
    child->resume();

    EXPECT_EQ(child->wait(), "exit 1");
    EXPECT_EQ(child->out(),
              "a: 1 occurrence changed\nbrepl: unable to open input file 'missing'\n");
    EXPECT_EQ(child->err(), "");
    EXPECT_EQ(names_in(work), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(work.read("a"), "a NEEDLE!\n");
    EXPECT_EQ(check_big(work.at("b"), mib), "");
    EXPECT_EQ(inode_of(work.at("b")), b_inode);
    EXPECT_EQ(work.read("c"), "c needle\n");
}

// True while the child sleeps inside the system call numbered syscall_number.
bool blocked_in(pid_t pid, long syscall_number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool sleeping = false;
    while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0) {
            sleeping = line.find('S') != std::string::npos;
        }
    }
    std::ifstream syscall_file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(syscall_file >> number)) {
        return false; // "running", or not readable
    }
    return sleeping && number == syscall_number;
}

// True while the child sleeps inside an open system call: a FIFO opened for
// writing waits there until a reader comes.
bool blocked_in_open(pid_t pid) {
#ifdef SYS_open
    if (blocked_in(pid, SYS_open)) {
        return true;
    }
#endif
    return blocked_in(pid, SYS_openat);
}

// A FIFO named as the output under -f is written into, never removed: not
// while the open waits for a reader, and not inside the copy, where the test
// holds the read end and has read part of the rewrite.
TEST_P(InterruptCleanup, FifoOutputIsLeftInPlace) {
    const int sig = GetParam();
    constexpr int kMib = 2; // far more than the FIFO and the stream buffer hold
    for (bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "inside the copy" : "while the open waits for a reader");
        clear_dir(work);
        write_big(work.at("in"), kMib);
        ASSERT_EQ(mkfifo(work.at("out").c_str(), 0644), 0);
        int reader = -1;
        if (reading) {
            reader = open(work.at("out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        }

        std::vector<std::string> args = kReplaceArgs;
        for (const char* name : {"-f", "in", "out"}) {
            args.push_back(name);
        }
        Child child(work, logs, args);
        if (reading) {
            std::string got = read_some(child, reader, 4096);
            ASSERT_GE(got.size(), 4096u) << "stderr: " << child.err();
            EXPECT_EQ(got, repeat(kRewrittenLine, got.size() / kRewrittenLine.size() + 1)
                               .substr(0, got.size()));
        } else {
            ASSERT_TRUE(poll_until(child, [&] { return blocked_in_open(child.pid()); }))
                << "the child never waited in the open of the FIFO; stderr: " << child.err();
        }
        child.send(sig);

        EXPECT_EQ(child.wait(), "exit 1");
        if (reader >= 0) {
            close(reader);
        }
        EXPECT_EQ(child.out(), "");
        EXPECT_EQ(child.err(), "");
        struct stat st;
        ASSERT_EQ(lstat(work.at("out").c_str(), &st), 0) << "the FIFO was removed";
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(names_in(work), (std::vector<std::string>{"in", "out"}));
        EXPECT_EQ(check_big(work.at("in"), kMib), "");
    }
}

// A search reporting every offset fills the standard output pipe that the
// test stops reading, so the child is held inside the search.
TEST_P(InterruptCleanup, SearchTouchesNoFile) {
    const int sig = GetParam();
    constexpr int kMib = 4;
    write_big(work.at("in"), kMib);
    ino_t inode = inode_of(work.at("in"));
    ChildOptions options;
    options.stdout_pipe = true;
    Child child(work, logs, {"-sneedle", "-b", "in"}, options);
    ASSERT_FALSE(read_some(child, child.stdout_fd(), 1).empty()) << "stderr: " << child.err();
    child.send(sig);

    EXPECT_EQ(child.wait(), "exit 1");
    EXPECT_EQ(child.err(), "");
    EXPECT_EQ(names_in(work), std::vector<std::string>{"in"});
    EXPECT_EQ(check_big(work.at("in"), kMib), "");
    EXPECT_EQ(inode_of(work.at("in")), inode);
}

// Filter mode waits for more standard input from a pipe the test keeps open.
// The file named on the command line is not used, and stays as it was.
TEST_P(InterruptCleanup, FilterTouchesNoFile) {
    const int sig = GetParam();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool rewrites;
    };
    const std::string input = repeat(kLine, 256);
    for (const Case& c : {Case{"search", {"-F", "-sneedle", "keep"}, false},
                          Case{"replace", {"-F", "-sneedle", "-rNEEDLE!", "keep"}, true}}) {
        SCOPED_TRACE(c.what);
        clear_dir(work);
        work.write("keep", "a needle\n");
        ChildOptions options;
        options.stdin_pipe = true;
        Child child(work, logs, c.args, options);
        feed_and_wait_consumed(child, input);
        child.send(sig);
        child.close_stdin();

        EXPECT_EQ(child.wait(), "exit 1");
        EXPECT_EQ(child.err(), "");
        std::string out = child.out();
        if (c.rewrites) {
            // What was already written stays written.
            EXPECT_EQ(out, repeat(kRewrittenLine, 256).substr(0, out.size()));
        } else {
            EXPECT_EQ(out, "");
        }
        EXPECT_EQ(work.files(), (std::map<std::string, std::string>{{"keep", "a needle\n"}}));
    }
}

// The seam build raises the signal inside every commit: right after both
// streams of an output are closed, before the input is removed, the
// temporary file renamed or removed, and the summary written. The commit
// runs to its end, and then the run stops with status 1 before the next file.
TEST_P(InterruptCleanup, SignalDuringCommitIsDeferredUntilItEnds) {
    const int sig = GetParam();
    struct Case {
        const char* what;
        Files before;
        std::vector<std::string> args;
        long file_size_limit;
        Files after;
        std::string out;
        int status;
    };
    const std::string big = repeat("needle ", 20000);
    const std::vector<Case> cases = {
        {"in place, several files",
         {{"a", "needle\n"}, {"b", "no match\n"}, {"c", "needle needle\n"}},
         {"-sneedle", "-rNEEDLE!", "-o", "a", "b", "c"},
         -1,
         {{"a", "NEEDLE!\n"}, {"b", "no match\n"}, {"c", "needle needle\n"}},
         "a: 1 occurrence changed\n",
         1},
        // A file without a match is only read: it has no commit, and the
        // first one is the next file's.
        {"in place, the first file without a match",
         {{"a", "no match\n"}, {"b", "needle\n"}, {"c", "needle\n"}},
         {"-sneedle", "-rNEEDLE!", "-o", "a", "b", "c"},
         -1,
         {{"a", "no match\n"}, {"b", "NEEDLE!\n"}, {"c", "needle\n"}},
         "b: 1 occurrence changed\n",
         1},
        {"named output",
         {{"in", "needle needle\n"}},
         {"-sneedle", "-rNEEDLE!", "in", "out"},
         -1,
         {{"in", "needle needle\n"}, {"out", "NEEDLE! NEEDLE!\n"}},
         "in: 2 occurrences changed\n",
         1},
        {"named output without a match",
         {{"in", "nothing here\n"}},
         {"-sneedle", "-rNEEDLE!", "in", "out"},
         -1,
         {{"in", "nothing here\n"}},
         "",
         1},
        // The cleanup after a write failure is part of the commit too: it
        // runs to its end, message included, and ends with status 1 itself.
        {"named output, cleanup after a write failure",
         {{"in", big}},
         {"-sneedle", "-rNEEDLE!", "in", "out"},
         4096,
         {{"in", big}},
         "brepl: error in writing file 'out' - cleaning up\n",
         1},
        {"in place, cleanup after a write failure",
         {{"a", big}},
         {"-sneedle", "-rNEEDLE!", "-o", "a"},
         4096,
         {{"a", big}},
         "brepl: error in writing file 'brp_0000.tmp' - cleaning up\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        for (const auto& [name, bytes] : c.before) {
            dir.write(name, bytes);
        }
        const std::string seam = std::to_string(sig) + "\n";
        dir.write("seam_signal", seam);
        RunOptions options;
        options.binary = brepl_seam_binary();
        options.file_size_limit = c.file_size_limit;
        RunResult r = dir.run(c.args, options);

        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        Files after = c.after;
        after["seam_signal"] = seam;
        EXPECT_EQ(dir.files(), after);
    }
}

// A stop signal while a file without a match is read (held there by the
// holding build, its mapping's first release waiting) ends the run: the
// file before it stays rewritten, nothing is left of the one being read,
// and no later file, read meanwhile by the workers, has a temporary file:
// none is drawn before the one being read is known to need none.
TEST_P(InterruptCleanup, StopWhileAFileWithoutAMatchIsReadLeavesNoTemporaryFile) {
    const int sig = GetParam();
    std::vector<std::string> args = kReplaceArgs;
    args.insert(args.end(), {"-o", "a", "big"});
    const std::string hay = repeat("hay and straw\n", (6 << 20) / 14);
    for (int cpus : {1, 0}) {
        SCOPED_TRACE(cpus == 1 ? "one CPU" : "all CPUs");
        if (BUILT_WITH_THREAD_SANITIZER && cpus != 1) {
            // The sanitizer holds the signal back until the thread it lands
            // on, asleep until the held file is read, wakes.
            continue;
        }
        ScratchDir work;
        ScratchDir logs;
        Files before = {{"a", "a needle\n"}, {"big", hay}};
        std::vector<std::string> names = args;
        for (int i = 0; i < 12; ++i) {
            const std::string name = "s" + std::to_string(i);
            before[name] = "small needle\n";
            names.push_back(name);
        }
        for (const auto& [name, bytes] : before) {
            work.write(name, bytes);
        }
        work.write("hold_seam", "");
        ChildOptions options;
        options.binary = BREPL_HOLDING_BINARY;
        options.cpus = cpus;
        Child child(work, logs, names, options);
        EXPECT_TRUE(poll_until(child, [&] { return child.out() == "a: 1 occurrence changed\n"; }));
        // Time for the workers to read the later files too.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(temp_file_sizes(work).empty());
        child.send(sig);
        EXPECT_EQ(child.wait(), "exit 1");
        EXPECT_EQ(child.out(), "a: 1 occurrence changed\n");
        EXPECT_EQ(child.err(), "");
        unlink(work.at("hold_seam").c_str());
        Files after = before;
        after["a"] = "a NEEDLE!\n";
        EXPECT_TRUE(work.files() == after);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptCleanup,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGXCPU), param_name);

// At the end of a commit the output leaves the table of removable files
// before the commit flag is cleared: a stop signal between the two must
// find nothing to remove, so the output just committed stays, and the run
// then ends with status 1. The seam also records what the handler sees
// there (the commit still running, nothing left to remove), so that the
// order of the two stores is pinned wherever the seam is called.
TEST(InterruptAtCommitEnd, KeepsTheCommittedOutputAndEndsWithStatusOne) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Files before;
        Files after;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"named output",
         {"-sab", "-rXY", "in", "out"},
         {{"in", "xabyab"}},
         {{"in", "xabyab"}, {"out", "xXYyXY"}},
         "in: 2 occurrences changed\n"},
        {"in place, the next file untouched",
         {"-sab", "-rXY", "-o", "a", "b"},
         {{"a", "ab"}, {"b", "ab"}},
         {{"a", "XY"}, {"b", "ab"}},
         "a: 1 occurrence changed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        for (const auto& [name, bytes] : c.before) {
            dir.write(name, bytes);
        }
        const std::string seam = std::to_string(SIGINT) + " end\n";
        dir.write("seam_signal", seam);
        RunOptions options;
        options.binary = brepl_seam_binary();
        options.cpus = 1; // one file after the other, so that b is never begun
        RunResult r = dir.run(c.args, options);

        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        Files after = c.after;
        after["seam_signal"] = seam;
        after["seam_seen"] = "commit running, 0 files to remove\n";
        EXPECT_EQ(dir.files(), after);
    }
}

// A second signal while the handler is already cleaning up changes nothing.
TEST(InterruptSecondSignal, StillEndsWithStatusOneAndNoFileLeft) {
    signal(SIGPIPE, SIG_IGN);
    ScratchDir work;
    ScratchDir logs;
    for (auto [first, second] :
         {std::pair{SIGINT, SIGINT}, std::pair{SIGINT, SIGTERM}, std::pair{SIGHUP, SIGINT}}) {
        SCOPED_TRACE(signal_name(first) + " then " + signal_name(second));
        std::vector<std::string> args = kReplaceArgs;
        args.push_back("in");
        args.push_back("out");
        int mib = 0;
        auto child = stop_in_copy(
            work, logs, args, [&](int size) { write_big(work.at("in"), size); },
            [&](int size) {
                long long n = file_size(work.at("out"));
                return n >= kStarted && n < rewritten_size(size);
            },
            {}, mib);
        ASSERT_NE(child, nullptr);
        child->send(first);
        child->resume();
        child->send(second);

        EXPECT_EQ(child->wait(), "exit 1");
        EXPECT_EQ(child->out(), "");
        EXPECT_EQ(child->err(), "");
        EXPECT_EQ(names_in(work), std::vector<std::string>{"in"});
        EXPECT_EQ(check_big(work.at("in"), mib), "");
    }
}

// A parent that started the program with SIGTERM or SIGHUP ignored keeps it
// that way (the run ends normally despite the signal); an ignored SIGINT is
// trapped all the same.
TEST(InterruptInheritedIgnore, TermAndHangupStayIgnoredInterruptIsTrapped) {
    signal(SIGPIPE, SIG_IGN);
    struct Case {
        int sig;
        std::string outcome;
    };
    const std::string input = repeat(kLine, 256);
    const std::string rewritten = repeat(kRewrittenLine, 256);
    for (const Case& c : {Case{SIGTERM, "exit 0"}, Case{SIGHUP, "exit 0"}, Case{SIGXCPU, "exit 0"},
                          Case{SIGINT, "exit 1"}}) {
        SCOPED_TRACE(signal_name(c.sig));
        ScratchDir work;
        ScratchDir logs;
        ChildOptions options;
        options.stdin_pipe = true;
        options.ignored = {c.sig};
        Child child(work, logs, {"-F", "-sneedle", "-rNEEDLE!"}, options);
        feed_and_wait_consumed(child, input);
        child.send(c.sig);
        child.close_stdin();

        EXPECT_EQ(child.wait(), c.outcome);
        if (c.outcome == "exit 0") {
            EXPECT_EQ(child.out(), rewritten);
            EXPECT_EQ(child.err(), "stdin: 256 occurrences changed\n");
        } else {
            EXPECT_EQ(child.err(), "");
        }
    }
}

// A forced output that cannot be opened belongs to someone else: an
// interrupt while the failure is being reported (standard error a full pipe,
// so the message cannot be written) must not remove it.
TEST(InterruptAfterFailedOpen, OutputThatWasNeverOpenedIsKept) {
    signal(SIGPIPE, SIG_IGN);
    ScratchDir work;
    ScratchDir logs;
    work.write("in", "a needle\n");
    work.write("theirs", "their data\n", 0644);
    std::vector<std::string> args = kReplaceArgs;
    for (const char* name : {"-f", "in", "theirs"}) {
        args.push_back(name);
    }
    ChildOptions options;
    options.stderr_full = true;
    const OtherUser user;
    if (geteuid() == 0) {
        // Root may open anything: the run is made by another user.
        if (!user.available()) {
            GTEST_SKIP() << "running as root: " << user.why_not;
        }
        chmod(work.path.c_str(), 0777);
        options.binary = user.binary;
        options.user = static_cast<int>(user.uid);
    } else {
        chmod(work.at("theirs").c_str(), 0444);
    }
    Child child(work, logs, args, options);
    ASSERT_TRUE(poll_until(child, [&] { return blocked_in(child.pid(), SYS_write); }))
        << "the run never waited to write its message";
    child.send(SIGINT);

    EXPECT_EQ(child.wait(), "exit 1");
    EXPECT_EQ(child.out(), "");
    chmod(work.at("theirs").c_str(), 0644);
    EXPECT_EQ(work.files(), (std::map<std::string, std::string>{{"in", "a needle\n"},
                                                                {"theirs", "their data\n"}}));
}

// With workers, the files after the one being written are prepared ahead:
// while a large file is copied, later files already have their temporary
// files, written and waiting for their commits. A stop signal then removes
// every one of them; only the file committed before stays rewritten.
TEST(InterruptPreparedAhead, EveryTemporaryFilePreparedAheadIsRemoved) {
    signal(SIGPIPE, SIG_IGN);
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 3) {
        GTEST_SKIP() << "fewer than three CPUs: nothing is prepared ahead";
    }
    constexpr int kSmall = 30;
    constexpr std::size_t kPreparedAhead = 4;
    auto small_name = [](int i) {
        char name[16];
        std::snprintf(name, sizeof name, "s%03d", i);
        return std::string(name);
    };
    std::vector<std::string> args = kReplaceArgs;
    args.push_back("-o");
    args.push_back("a");
    args.push_back("big");
    for (int i = 0; i < kSmall; ++i) {
        args.push_back(small_name(i));
    }
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_name(sig));
        ScratchDir work;
        ScratchDir logs;
        int mib = 0;
        auto child = stop_in_copy(
            work, logs, args,
            [&](int size) {
                work.write("a", "a needle\n");
                write_big(work.at("big"), size);
                for (int i = 0; i < kSmall; ++i) {
                    work.write(small_name(i), "small needle\n");
                }
            },
            [&](int size) {
                std::ifstream out(logs.at("stdout"), std::ios::binary);
                const std::string written((std::istreambuf_iterator<char>(out)),
                                          std::istreambuf_iterator<char>());
                const std::vector<long long> sizes = temp_file_sizes(work);
                bool copying = false;
                for (long long n : sizes) {
                    copying = copying || (n >= kStarted && n < rewritten_size(size));
                }
                return written == "a: 1 occurrence changed\n" && copying &&
                       sizes.size() > kPreparedAhead;
            },
            {}, mib);
        ASSERT_NE(child, nullptr);
        child->send(sig);
        child->resume();

        EXPECT_EQ(child->wait(), "exit 1");
        EXPECT_EQ(child->out(), "a: 1 occurrence changed\n");
        EXPECT_EQ(child->err(), "");
        std::vector<std::string> names = {"a", "big"};
        for (int i = 0; i < kSmall; ++i) {
            names.push_back(small_name(i));
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names_in(work), names);
        EXPECT_EQ(work.read("a"), "a NEEDLE!\n");
        EXPECT_EQ(check_big(work.at("big"), mib), "");
        for (int i = 0; i < kSmall; ++i) {
            EXPECT_EQ(work.read(small_name(i)), "small needle\n") << small_name(i);
        }
    }
}

// A stop signal at any moment of a long in-place run ends it with status 1:
// also one that lands in a commit, which completes first. Every file is
// then either wholly old or wholly new, the new ones are exactly those
// reported, and no temporary file is left. The moment is chosen by the
// number of files already reported, and the run is held still (SIGSTOP)
// while the signal is sent.
TEST(InterruptLongInPlaceRun, StopAtAnyMomentEndsWithStatusOneAndWholeFiles) {
    signal(SIGPIPE, SIG_IGN);
    constexpr int kFiles = 2000;
    constexpr int kTrials = 10;
    auto name_of = [](int i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d", i);
        return std::string(name);
    };
    // Every summary line has this length: "f0000: 1 occurrence changed\n".
    const std::size_t line_size =
        name_of(0).size() + std::string(": 1 occurrence changed\n").size();
    std::vector<std::string> args = kReplaceArgs;
    args.push_back("-o");
    for (int i = 0; i < kFiles; ++i) {
        args.push_back(name_of(i));
    }
    std::srand(12);
    int redrawn = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        const int sig = trial % 2 == 0 ? SIGTERM : SIGINT;
        // Far from the end, so that the run is still busy when it is held;
        // should it have finished all the same, the moment is drawn anew.
        const int reported = 1 + std::rand() % (kFiles - 100);
        SCOPED_TRACE(signal_name(sig) + " after " + std::to_string(reported) + " files");
        ScratchDir work;
        ScratchDir logs;
        for (int i = 0; i < kFiles; ++i) {
            work.write(name_of(i), "a needle " + name_of(i) + "\n");
        }
        Child child(work, logs, args);
        const std::string out_path = logs.at("stdout");
        ASSERT_TRUE(poll_until(child, [&] {
            return file_size(out_path) >= static_cast<long long>(line_size) * reported;
        }));
        if (!child.stop()) {
            ASSERT_EQ(child.wait(), "exit 0");
            ASSERT_LT(++redrawn, kTrials) << "the runs kept ending before they could be held";
            --trial;
            continue;
        }
        child.send(sig);
        child.resume();

        EXPECT_EQ(child.wait(), "exit 1");
        EXPECT_EQ(child.err(), "");
        const std::string out = child.out();
        ASSERT_EQ(out.size() % line_size, 0u) << out;
        const int rewritten = static_cast<int>(out.size() / line_size);
        std::string expected_out;
        std::map<std::string, std::string> expected_files;
        for (int i = 0; i < kFiles; ++i) {
            if (i < rewritten) {
                expected_out += name_of(i) + ": 1 occurrence changed\n";
            }
            expected_files[name_of(i)] =
                (i < rewritten ? "a NEEDLE! " : "a needle ") + name_of(i) + "\n";
        }
        EXPECT_EQ(out, expected_out);
        EXPECT_EQ(work.files(), expected_files);
        EXPECT_LT(rewritten, kFiles);
    }
}

// Standard output a pipe nobody reads any more, in a run whose workers have
// prepared files ahead: the first summary meets the closed pipe. The file
// committed before it stays rewritten, every temporary file prepared ahead
// is removed and nothing more is committed, and the run ends by SIGPIPE as
// it would without the cleanup. Under an inherited "ignore" the write fails
// instead: the run goes on to the end and reports the failed output.
TEST(InterruptClosedPipe, PreparedFilesAreRemovedAndTheRunEndsBySigpipe) {
    signal(SIGPIPE, SIG_IGN);
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 3) {
        GTEST_SKIP() << "fewer than three CPUs: nothing is prepared ahead";
    }
    constexpr int kFiles = 300;
    auto name_of = [](int i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d", i);
        return std::string(name);
    };
    // The first file takes long enough for the workers to prepare the
    // files after it while it is copied.
    const std::string first = repeat(kLine, 4 * kLinesPerChunk);
    const std::string first_rewritten = repeat(kRewrittenLine, 4 * kLinesPerChunk);
    std::vector<std::string> args = kReplaceArgs;
    args.push_back("-o");
    for (int i = 0; i < kFiles; ++i) {
        args.push_back(name_of(i));
    }
    struct Case {
        const char* what;
        std::vector<int> ignored;
        std::string outcome;
        std::string err;
        int rewritten; // the files rewritten, from the first
    };
    for (const Case& c : {Case{"SIGPIPE at its default", {}, "killed by signal13", "", 1},
                          Case{"SIGPIPE ignored",
                               {SIGPIPE},
                               "exit 1",
                               "brepl: error writing standard output\n",
                               kFiles}}) {
        SCOPED_TRACE(c.what);
        ScratchDir work;
        ScratchDir logs;
        work.write(name_of(0), first);
        for (int i = 1; i < kFiles; ++i) {
            work.write(name_of(i), "a needle " + name_of(i) + "\n");
        }
        ChildOptions options;
        options.stdout_pipe = true;
        options.ignored = c.ignored;
        Child child(work, logs, args, options);
        child.close_stdout();

        EXPECT_EQ(child.wait(), c.outcome);
        EXPECT_EQ(child.err(), c.err);
        Files left = work.files();
        EXPECT_TRUE(left[name_of(0)] == first_rewritten) << "the first file is not the rewrite";
        left.erase(name_of(0));
        Files expected;
        for (int i = 1; i < kFiles; ++i) {
            expected[name_of(i)] =
                (i < c.rewritten ? "a NEEDLE! " : "a needle ") + name_of(i) + "\n";
        }
        EXPECT_EQ(left, expected);
    }
}

// Standard output a full pipe that nobody reads: the run waits to write the
// first summary, after that file's commit. A stop signal there ends it at
// once, on one CPU and with workers: the first file stays rewritten, every
// later one as it was, and no temporary file is left.
TEST(InterruptBlockedOutput, StopSignalEndsARunWaitingToWriteItsSummary) {
    signal(SIGPIPE, SIG_IGN);
    constexpr int kFiles = 40;
    auto name_of = [](int i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d", i);
        return std::string(name);
    };
    std::vector<std::string> args = kReplaceArgs;
    args.push_back("-o");
    for (int i = 0; i < kFiles; ++i) {
        args.push_back(name_of(i));
    }
    for (int cpus : {1, 0}) {
        for (int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(signal_name(sig) + (cpus == 1 ? " on one CPU" : " with workers"));
            ScratchDir work;
            ScratchDir logs;
            for (int i = 0; i < kFiles; ++i) {
                work.write(name_of(i), "a needle " + name_of(i) + "\n");
            }
            ChildOptions options;
            options.stdout_full = true;
            options.cpus = cpus;
            Child child(work, logs, args, options);
            ASSERT_TRUE(poll_until(child, [&] { return blocked_in(child.pid(), SYS_write); }))
                << "the run never waited to write its summary";
            child.send(sig);

            EXPECT_EQ(child.wait(), "exit 1");
            EXPECT_EQ(child.err(), "");
            Files expected;
            for (int i = 0; i < kFiles; ++i) {
                expected[name_of(i)] = (i == 0 ? "a NEEDLE! " : "a needle ") + name_of(i) + "\n";
            }
            EXPECT_EQ(work.files(), expected);
        }
    }
    // A stop that came during the commit itself, with the summary unable to
    // go out: the run ends after the rename without waiting for the pipe.
    SCOPED_TRACE("SIGINT during the commit");
    ScratchDir work;
    ScratchDir logs;
    work.write("a", "a needle\n");
    work.write("b", "b needle\n");
    work.write("seam_signal", std::to_string(SIGINT) + "\n");
    ChildOptions options;
    options.binary = brepl_seam_binary();
    options.stdout_full = true;
    options.cpus = 1;
    Child child(work, logs, {"-sneedle", "-rNEEDLE!", "-o", "a", "b"}, options);
    EXPECT_EQ(child.wait(), "exit 1");
    EXPECT_EQ(work.files(), (Files{{"a", "a NEEDLE!\n"},
                                   {"b", "b needle\n"},
                                   {"seam_signal", std::to_string(SIGINT) + "\n"}}));
}

// Filter mode on a pipe that pauses: what has been processed reaches
// standard output while the run waits for more; only bytes that may still
// begin a match are held. On both write paths (records make the block
// engine write through the stream buffer, which holds whole blocks).
TEST(FilterOnAPausedPipe, ProcessedOutputIsWrittenBeforeWaiting) {
    signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string first; // written, then the pipe pauses
        std::string shown; // on standard output during the pause
        std::string rest;  // written before the pipe is closed
        std::string all;   // standard output at the end
    };
    const std::string block(512, 'x');
    const std::vector<Case> cases = {
        {"direct writes", {"-F", "-sa", "-rb"}, "xaxa\n", "xbxb\n", "a", "xbxb\nb"},
        {"direct writes, a match may begin at the end",
         {"-F", "-sab", "-rX"},
         "xxabxa",
         "xxXx",
         "b",
         "xxXxX"},
        {"records, a whole block", {"-F", "-b", "-sa", "-rb"}, block, block, "a", block + "b"},
        {"records, a match may begin at the end of the block",
         {"-F", "-b", "-sab", "-rX"},
         block,
         block.substr(1),
         "ab",
         block + "X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir work;
        ScratchDir logs;
        ChildOptions options;
        options.stdin_pipe = true;
        options.stdout_pipe = true;
        Child child(work, logs, c.args, options);
        ASSERT_EQ(::write(child.stdin_fd(), c.first.data(), c.first.size()),
                  static_cast<ssize_t>(c.first.size()));
        std::string got = read_some(child, child.stdout_fd(), c.shown.size());
        EXPECT_EQ(got, c.shown);
        ASSERT_EQ(::write(child.stdin_fd(), c.rest.data(), c.rest.size()),
                  static_cast<ssize_t>(c.rest.size()));
        child.close_stdin();
        got += read_some(child, child.stdout_fd(), c.all.size() - got.size());
        EXPECT_EQ(child.wait(), "exit 0");
        EXPECT_EQ(got, c.all);
    }
}

// A stop signal while a large file is replaced from its mapping, on one
// thread and on several, into a named output and in place: the partial
// output is removed, the input is untouched, the status is 1. The run is
// held still once its output has begun; should it have finished by then,
// the run is made again.
TEST(InterruptLargeReplacement, StopWhileChunksAreWrittenRemovesThePartialOutput) {
    signal(SIGPIPE, SIG_IGN);
    const std::string input = repeat("a needle and a needle\n", 6 << 20);
    for (int cpus : {1, 4}) {
        for (bool in_place : {false, true}) {
            SCOPED_TRACE(testing::Message() << cpus << " CPUs" << (in_place ? ", in place" : ""));
            for (int tries = 0;; ++tries) {
                ASSERT_LT(tries, 10) << "the runs kept ending before they could be held";
                ScratchDir work;
                ScratchDir logs;
                work.write("big", input);
                std::vector<std::string> args = kReplaceArgs;
                if (in_place) {
                    args.insert(args.end(), {"-o", "big"});
                } else {
                    args.insert(args.end(), {"big", "out"});
                }
                ChildOptions options;
                options.cpus = cpus;
                Child child(work, logs, args, options);
                const std::string written = in_place ? work.at("brp_0000.tmp") : work.at("out");
                ASSERT_TRUE(poll_until(child, [&] { return file_size(written) > 0; }));
                if (!child.stop()) {
                    ASSERT_EQ(child.wait(), "exit 0");
                    continue;
                }
                child.send(SIGINT);
                child.resume();
                EXPECT_EQ(child.wait(), "exit 1");
                EXPECT_EQ(child.err(), "");
                const std::map<std::string, std::string> files = work.files();
                ASSERT_EQ(files.size(), 1u);
                EXPECT_TRUE(files.at("big") == input);
                break;
            }
        }
    }
}

} // namespace
