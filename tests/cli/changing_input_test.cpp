// An input that another process changes while it is replaced: cut short
// (inside its last page, by one byte, to half), a hole of it filled, or
// grown. Whichever engine reads it, on one CPU or all, it is a read error
// and nothing is committed. A search that shows records of a file cut short
// under it ends with a read error too, never on a bus error.
#include "support/cli.h"
#include "support/reference.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::string;

// Past a page: its last page holds 3000 bytes. Large enough for the
// workers of every CPU count, and for them to be far from the end when the
// run pauses at its first write.
constexpr std::size_t SIZE = (16 << 20) + 3000;
// The hole of the sparse input, where there is one.
constexpr std::size_t HOLE_FROM = 6 << 20;
constexpr std::size_t HOLE_TO = 10 << 20;

Bytes text(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(size, '\0');
    for (char& b : bytes)
        b = "aab \n"[random() % 5];
    return bytes;
}

// Writes content to path, leaving [HOLE_FROM, HOLE_TO) a hole where hole
// (content holds zeros there), and dates it in the past, so that any
// change of the test's is seen in its times, however coarse the clock.
void write_input(const std::string& path, const Bytes& content, bool hole) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    auto put = [&](std::size_t from, std::size_t to) {
        ASSERT_EQ(pwrite(fd, content.data() + from, to - from, static_cast<off_t>(from)),
                  static_cast<ssize_t>(to - from));
    };
    if (hole) {
        put(0, HOLE_FROM);
        put(HOLE_TO, content.size());
    } else {
        put(0, content.size());
    }
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(futimens(fd, past), 0);
    close(fd);
}

struct Change {
    const char* name;
    bool hole; // the input has a hole, which the change may fill
    // Changes the file at path and content alike.
    std::function<void(const std::string& path, Bytes& content)> apply;
};

void cut(const std::string& path, Bytes& content, std::size_t size) {
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    content.resize(size);
}

const Change changes[] = {
    {"cut inside its last page", false,
     [](const std::string& path, Bytes& content) { cut(path, content, SIZE - 2000); }},
    {"cut by one byte", false,
     [](const std::string& path, Bytes& content) { cut(path, content, SIZE - 1); }},
    {"cut to half", false,
     [](const std::string& path, Bytes& content) { cut(path, content, SIZE / 2); }},
    {"hole filled", true,
     [](const std::string& path, Bytes& content) {
         const Bytes fill = text(HOLE_TO - HOLE_FROM, 2);
         const int fd = open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, fill.data(), fill.size(), HOLE_FROM),
                   static_cast<ssize_t>(fill.size()));
         close(fd);
         content.replace(HOLE_FROM, fill.size(), fill);
     }},
    {"grown", false,
     [](const std::string& path, Bytes& content) {
         const Bytes more = text(1 << 20, 3);
         const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
         close(fd);
         content += more;
     }},
};

// Runs args on the pausing seam and makes the change while the run is
// paused at its first write of data.
RunResult run_changing(const ScratchDir& dir, const Args& args, RunOptions options,
                       const std::function<void()>& change) {
    options.binary = BREPL_PAUSING_BINARY;
    dir.write("pause_seam", "");
    std::atomic<bool> done{false};
    RunResult result;
    std::thread run([&] {
        result = dir.run(args, options);
        done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!dir.exists("paused") && !done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool paused = dir.exists("paused");
    if (paused)
        change();
    unlink(dir.at("pause_seam").c_str());
    run.join();
    unlink(dir.at("paused").c_str());
    EXPECT_TRUE(paused) << "the run wrote no data";
    return result;
}

TEST(ChangingInput, ReplacementOfAnInputChangedWhileReadIsAReadErrorAndCommitsNothing) {
    for (const Change& change : changes) {
        for (const int cpus : {1, 0}) {
            SCOPED_TRACE(testing::Message()
                         << change.name << (cpus == 1 ? ", one CPU" : ", all CPUs"));
            RunOptions options;
            options.cpus = cpus;
            const Bytes original = text(SIZE, 1);
            Bytes initial = original;
            if (change.hole)
                initial.replace(HOLE_FROM, HOLE_TO - HOLE_FROM, HOLE_TO - HOLE_FROM, '\0');

            ScratchDir dir;
            {
                SCOPED_TRACE("named output");
                write_input(dir.at("in"), initial, change.hole);
                Bytes content = initial;
                const RunResult r = run_changing(dir, {"-saa", "-rX", "in", "out"}, options,
                                                 [&] { change.apply(dir.at("in"), content); });
                EXPECT_EQ(r.out, "brepl: error reading input file 'in' - cleaning up\n");
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.status, 1);
                const Files left = dir.files();
                EXPECT_EQ(left.size(), 1u) << "no output, no temporary file";
                EXPECT_TRUE(left.count("in") != 0 && left.at("in") == content);
            }
            {
                SCOPED_TRACE("in place");
                write_input(dir.at("in"), initial, change.hole);
                Bytes content = initial;
                const RunResult r = run_changing(dir, {"-saa", "-rX", "-o", "in"}, options,
                                                 [&] { change.apply(dir.at("in"), content); });
                EXPECT_EQ(r.out, "brepl: error reading input file 'in' - cleaning up\n");
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.status, 1);
                const Files left = dir.files();
                EXPECT_EQ(left.size(), 1u) << "no temporary file";
                EXPECT_TRUE(left.count("in") != 0 && left.at("in") == content);
            }
            {
                // What went out before the end cannot be taken back, and
                // depends on when the change met the read: only the end is
                // checked.
                SCOPED_TRACE("filter");
                write_input(dir.at("in"), initial, change.hole);
                Bytes content = initial;
                RunOptions filter = options;
                filter.stdin_path = dir.at("in");
                filter.stdout_path = dir.at("filtered");
                const RunResult r = run_changing(dir, {"-F", "-saa", "-rX"}, filter,
                                                 [&] { change.apply(dir.at("in"), content); });
                EXPECT_EQ(r.err, "brepl: error reading stdin\n");
                EXPECT_EQ(r.status, 1);
                EXPECT_TRUE(dir.read("in") == content);
                unlink(dir.at("filtered").c_str());
            }
        }
    }
}

// An input that changes before its replacement starts, or in its times
// only, is replaced as it is then: the check is on the read, not on the file.
TEST(ChangingInput, InputUnchangedDuringTheReadIsReplaced) {
    for (const int cpus : {1, 0}) {
        SCOPED_TRACE(cpus == 1 ? "one CPU" : "all CPUs");
        RunOptions options;
        options.cpus = cpus;
        ScratchDir dir;
        const Bytes content = text(SIZE, 4);
        write_input(dir.at("in"), content, false);
        const std::vector<std::int64_t> taken = reference::replaced(content, "aa", false);
        const Bytes expected = reference::replace(content, "aa", "X", taken);
        const std::string summary =
            "in: " + std::to_string(taken.size()) + " occurrences changed\n";
        RunResult r = dir.run({"-saa", "-rX", "in", "out"}, options);
        EXPECT_EQ(r.out, summary);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(dir.read("out") == expected);
        r = dir.run({"-saa", "-rX", "-o", "in"}, options);
        EXPECT_EQ(r.out, summary);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(dir.read("in") == expected);
    }
}

// Runs brepl in dir with standard output on a pipe that the test reads: once
// the first bytes are out (the program then waits on the full pipe), the
// input is cut to cut_to, and the rest is read to the end.
RunResult run_cut_at_first_output(const ScratchDir& dir, const Args& args, int cpus,
                                  const std::string& input, off_t cut_to) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    std::vector<std::string> words = {BREPL_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        if (cpus > 0)
            limit_to_cpus(cpus);
        if (chdir(dir.path.c_str()) != 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    RunResult result;
    char chunk[65536];
    bool cut = false;
    for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        result.out.append(chunk, static_cast<std::size_t>(got));
        if (!cut) {
            EXPECT_EQ(truncate(dir.at(input).c_str(), cut_to), 0);
            cut = true;
        }
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

// Hex windows of a large file cut at its first match once the first record
// is out: the windows are read from the mapping under the bus guard, so the
// run ends with the records of what was read and a read error.
TEST(ChangingInput, HexRecordsOfAFileCutAtTheFirstRecordEndInAReadError) {
    Bytes content = text(16 << 20, 5);
    for (std::size_t at = 1000; at + 6 < content.size(); at += 997)
        content.replace(at, 6, "needle");
    const reference::RecordFlags flags{true, true, false, true, 16};
    const std::string records = reference::search_records(flags, "big", content, "needle", false);
    const std::string message = "brepl: error reading input file 'big'\n";
    for (const int cpus : {1, 0}) {
        SCOPED_TRACE(cpus == 1 ? "one CPU" : "all CPUs");
        ScratchDir dir;
        dir.write("big", content);
        const RunResult r =
            run_cut_at_first_output(dir, {"-x16", "-b", "-sneedle", "big"}, cpus, "big", 1000);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        ASSERT_GE(r.out.size(), message.size());
        EXPECT_EQ(r.out.substr(r.out.size() - message.size()), message);
        const std::string shown = r.out.substr(0, r.out.size() - message.size());
        EXPECT_LT(shown.size(), records.size());
        EXPECT_TRUE(records.compare(0, shown.size(), shown) == 0)
            << "the records shown are the first ones";
        EXPECT_TRUE(shown.size() == records.size() ||
                    records.compare(shown.size(), 5, "big: ") == 0)
            << "and whole";
    }
}

} // namespace

// An input written to after its replacement read it, before the rename over
// it (a commit may wait for earlier files'): the rename would lose what was
// written, so the copy is not committed. The same where another file has
// taken the input's name. A small input and a mapped one split across the
// CPUs; the later file is left as it was.
TEST(ChangingInput, InputChangedBeforeItsRenameIsAReadErrorAndCommitsNothing) {
    const Bytes large = text(9 << 20, 7) + "foo\n";
    const Bytes small = "a foo line\n";
    struct Case {
        const char* how;
        const Bytes* input;
        Bytes (*after)(const Bytes& input);
    };
    const Case cases[] = {
        {"append", &small, [](const Bytes& in) { return in + "appended meanwhile\n"; }},
        {"append", &large, [](const Bytes& in) { return in + "appended meanwhile\n"; }},
        {"replace", &small, [](const Bytes&) { return Bytes("another file\n"); }},
        {"replace", &large, [](const Bytes&) { return Bytes("another file\n"); }},
    };
    for (const Case& c : cases) {
        for (const int cpus : {1, 0}) {
            SCOPED_TRACE(std::string(c.how) + (c.input == &small ? ", small" : ", large") +
                         (cpus == 1 ? ", one CPU" : ", all CPUs"));
            ScratchDir dir;
            dir.write("in", *c.input);
            dir.write("later", "foo later\n");
            dir.write("seam_change", std::string(c.how) + " in\n");
            RunOptions options;
            options.cpus = cpus;
            options.binary = BREPL_CHANGING_BINARY;
            const RunResult r = dir.run({"-o", "-sfoo", "-rbar", "in", "later"}, options);
            EXPECT_EQ(r.out, "brepl: error reading input file 'in' - cleaning up\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(dir.files(), (Files{{"in", c.after(*c.input)}, {"later", "foo later\n"}}));
        }
    }
}
