// When the system pushes back on a run with several workers (few
// descriptors, a full file system, threads refused), the run must still give
// exactly what one file after the other gives: the same output, messages,
// status and files. Each case is compared with the same run on one CPU.
#include "common/sanitizers.h"
#include "support/cli.h"
#include "support/other_user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Under AddressSanitizer the program's own runtime needs what these tests
// take away: descriptors (it checks memory through a pipe) and a thread of
// its own (the leak check at exit). Those runs would fail for that alone.
constexpr bool kSanitizerRuntime = BUILT_WITH_ADDRESS_SANITIZER;

int usable_cpus() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Files f000 to f<count - 1>, every third without a match; the arguments
// after the options.
std::vector<std::string> write_tree(const ScratchDir& dir, int count, int mode = 0644) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d", i);
        dir.write(name, i % 3 == 0 ? "nothing here\n" : "a needle and a needle\n", mode);
        names.push_back(name);
    }
    return names;
}

Args with_files(Args args, const std::vector<std::string>& names) {
    args.insert(args.end(), names.begin(), names.end());
    return args;
}

struct Mode {
    const char* name;
    Args options;
};
const Mode kModes[] = {
    {"search", {"-sneedle"}},
    {"in place", {"-sneedle", "-rNEEDLE!", "-o"}},
};

void expect_same_run(const RunResult& got, const RunResult& want) {
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.signal, 0);
}

// A search under `ulimit -n 8` lost files to "unable to open input file"
// while workers held the other descriptors; in place under `ulimit -n 10`
// stopped with "unable to open output file", and under `ulimit -n 5` it
// still did once a file was handed back, while an abandoned file ahead held
// its temporary file open.
TEST(Limits, FewDescriptorsChangeNothing) {
    if (usable_cpus() < 2) {
        GTEST_SKIP() << "one CPU: no workers";
    }
    if (kSanitizerRuntime) {
        GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
    }
    for (const Mode& mode : kModes) {
        for (long limit : {5L, 8L, 10L}) {
            SCOPED_TRACE(std::string(mode.name) + ", " + std::to_string(limit) + " descriptors");
            ScratchDir one;
            ScratchDir many;
            const Args args = with_files(mode.options, write_tree(one, 200));
            write_tree(many, 200);
            RunOptions sequential;
            sequential.cpus = 1;
            sequential.open_files_limit = limit;
            const RunResult want = one.run(args, sequential);
            ASSERT_EQ(want.status, 0) << want.err;
            RunOptions limited;
            limited.open_files_limit = limit;
            expect_same_run(many.run(args, limited), want);
            EXPECT_EQ(many.files(), one.files());
        }
    }
}

// A file handed back is prepared again on the sequential path, and the
// temporary names its first preparation drew must be drawn anew there: the
// name a later failure reports is the one a run on one CPU reports. The last
// file outgrows the file-size limit, so its write fails and names its
// temporary file, after the hand-backs the few descriptors force.
TEST(Limits, TemporaryNamesAfterAHandBackAreTheOneCpuRunsNames) {
    if (usable_cpus() < 2) {
        GTEST_SKIP() << "one CPU: no workers";
    }
    if (kSanitizerRuntime) {
        GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
    }
    const std::string large = "needle" + std::string(64 * 1024, 'x');
    for (long limit : {5L, 8L, 10L}) {
        SCOPED_TRACE(std::to_string(limit) + " descriptors");
        ScratchDir one;
        ScratchDir many;
        std::vector<std::string> names = write_tree(one, 200);
        write_tree(many, 200);
        one.write("zlast", large);
        many.write("zlast", large);
        names.push_back("zlast");
        const Args args = with_files({"-sneedle", "-rNEEDLE!", "-o"}, names);
        RunOptions sequential;
        sequential.cpus = 1;
        sequential.open_files_limit = limit;
        sequential.file_size_limit = 32 * 1024;
        const RunResult want = one.run(args, sequential);
        // 133 files before it change (every third of the 200 has no match).
        ASSERT_EQ(want.status, 1);
        ASSERT_NE(want.out.find("brepl: error in writing file 'brp_0085.tmp' - cleaning up\n"),
                  std::string::npos)
            << want.out;
        RunOptions limited = sequential;
        limited.cpus = 0;
        expect_same_run(many.run(args, limited), want);
        EXPECT_EQ(many.files(), one.files());
    }
}

// On one CPU each file the renames replaced is closed at its commit, so a
// file never needs a descriptor an old one holds. The closing seam keeps a
// close made on any other thread back until the main thread meets a limit:
// were the old files closed there, the next file would meet it, and would
// have to be taken up again rather than fail with "unable to open output
// file".
TEST(Limits, OneCpuTakesAFileUpAgainOnceTheOldFilesAreClosed) {
    if (kSanitizerRuntime) {
        GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
    }
    ScratchDir dir;
    Args args = {"-sneedle", "-rNEEDLE!", "-o"};
    std::string want;
    for (const char* name : {"f1", "f2", "f3", "f4"}) {
        dir.write(name, "a needle and a needle\n");
        args.push_back(name);
        want += std::string(name) + ": 2 occurrences changed\n";
    }
    RunOptions options;
    options.cpus = 1;
    options.open_files_limit = 5;
    options.binary = BREPL_CLOSING_BINARY;
    const RunResult got = dir.run(args, options);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, want);
    const Files left = dir.files();
    EXPECT_EQ(left.size(), 4u) << "no temporary file is left";
    for (const auto& [name, bytes] : left) {
        EXPECT_EQ(bytes, "a NEEDLE! and a NEEDLE!\n") << name;
    }
}

// The program aborted (status 134) when a worker thread was refused. Run as
// a user who may start no thread at all, one (in place: the closing thread,
// and no worker), or only a few. The process limit
// counts every process of that user, so the user is one nothing else uses.
TEST(Limits, RefusedThreadsChangeNothing) {
    if (usable_cpus() < 2) {
        GTEST_SKIP() << "one CPU: no workers";
    }
    if (kSanitizerRuntime) {
        GTEST_SKIP() << "the sanitizer's leak check needs a thread of its own";
    }
    const OtherUser user;
    if (!user.available()) {
        GTEST_SKIP() << user.why_not;
    }
    for (const Mode& mode : kModes) {
        for (long processes : {1L, 2L, 3L}) {
            SCOPED_TRACE(std::string(mode.name) + ", " + std::to_string(processes) + " processes");
            ScratchDir one;
            ScratchDir many;
            const Args args = with_files(mode.options, write_tree(one, 50, 0666));
            write_tree(many, 50, 0666);
            for (const ScratchDir* dir : {&one, &many}) {
                chmod(dir->path.c_str(), 0777);
            }
            RunOptions sequential = user.options();
            sequential.cpus = 1;
            const RunResult want = one.run(args, sequential);
            ASSERT_EQ(want.status, 0) << want.err;
            RunOptions limited = user.options();
            limited.process_limit = processes;
            expect_same_run(many.run(args, limited), want);
            EXPECT_EQ(many.files(), one.files());
        }
    }
}

// A file system of a given size mounted on a directory of the scratch
// directory for as long as the object lives; mounted is false (and the test
// skips) where mounting is not allowed.
struct SmallFileSystem {
    std::string path;
    bool mounted = false;
    SmallFileSystem(const ScratchDir& dir, const std::string& size) : path(dir.at("fs")) {
        mkdir(path.c_str(), 0755);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted) {
            umount2(path.c_str(), MNT_DETACH);
        }
    }
};

// Runs with workers on a 64 MiB file system mounted in the scratch directory.
class FullFileSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        if (usable_cpus() < 2) {
            GTEST_SKIP() << "one CPU: no workers";
        }
        if (!fs.mounted) {
            GTEST_SKIP() << "cannot mount a small file system here";
        }
    }
    ScratchDir dir;
    SmallFileSystem fs{dir, "64m"};
};

// Two 20 MiB files on a 64 MiB file system: one copy fits beside the inputs,
// two do not. Workers that wrote both copies at once failed with "error in
// writing file ... - cleaning up" where one CPU rewrites both.
TEST_F(FullFileSystem, ChangesNothing) {
    const std::string line = "a needle in a haystack\n";
    const std::size_t lines = 20 * 1024 * 1024 / line.size();
    const std::string input = repeat(line, lines);
    const std::string output = repeat("a NEEDLE! in a haystack\n", lines);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        dir.write("fs/a", input);
        dir.write("fs/b", input);
        const RunResult got = dir.run({"-sneedle", "-rNEEDLE!", "-o", "fs/a", "fs/b"});
        const std::string count = std::to_string(lines);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.out, "fs/a: " + count + " occurrences changed\nfs/b: " + count +
                               " occurrences changed\n");
        EXPECT_TRUE(dir.read("fs/a") == output);
        EXPECT_TRUE(dir.read("fs/b") == output);
        const Files left = dir.files();
        EXPECT_EQ(left.size(), 3u) << "only fs/, fs/a and fs/b are left";
    }
}

// As above on one CPU, through the closing seam: the first file's old
// blocks are freed at its commit, or the second file's copy would run out
// of space, and then be written again once they were.
TEST_F(FullFileSystem, OneCpuTakesAFileUpAgainOnceTheOldFilesAreClosed) {
    const std::string line = "a needle in a haystack\n";
    const std::size_t lines = 20 * 1024 * 1024 / line.size();
    const std::string count = std::to_string(lines);
    dir.write("fs/a", repeat(line, lines));
    dir.write("fs/b", repeat(line, lines));
    RunOptions options;
    options.cpus = 1;
    options.binary = BREPL_CLOSING_BINARY;
    const RunResult got = dir.run({"-sneedle", "-rNEEDLE!", "-o", "fs/a", "fs/b"}, options);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out,
              "fs/a: " + count + " occurrences changed\nfs/b: " + count + " occurrences changed\n");
    const std::string output = repeat("a NEEDLE! in a haystack\n", lines);
    EXPECT_TRUE(dir.read("fs/a") == output);
    EXPECT_TRUE(dir.read("fs/b") == output);
    EXPECT_EQ(dir.files().size(), 3u) << "only fs/, fs/a and fs/b are left";
}

// As above, but one file's records outgrow what a file may hold back, so
// they go out while its copy is written: the first file's, beside the
// second file's copy, or the second file's, once the first file is replaced
// and its old blocks are still held by the run. One CPU rewrites both.
TEST_F(FullFileSystem, StreamedRecordsChangeNothing) {
    const std::string plain = "a haystack without it\n";
    const std::string haystack = repeat(plain, 20 * 1024 * 1024 / plain.size());
    const std::size_t needles = 2000; // records well past what a file holds back
    const std::string many = repeat("needle\n", needles) + haystack;
    const std::string many_replaced = repeat("NEEDLE\n", needles) + haystack;
    auto records = [&](const std::string& name) {
        std::string bytes;
        for (std::size_t i = 0; i < needles; ++i) {
            char record[32];
            std::snprintf(record, sizeof record, ": 0x%zx\n", 7 * i);
            bytes += name + record;
        }
        return bytes + name + ": " + std::to_string(needles) + " occurrences changed\n";
    };
    const std::string one_record_a = "fs/a: 0x0\nfs/a: 1 occurrence changed\n";
    const std::string one_record_b = "fs/b: 0x0\nfs/b: 1 occurrence changed\n";
    struct Case {
        const char* name;
        bool first_streams;
    };
    for (const Case& c : {Case{"first file streams", true}, Case{"second file streams", false}}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            dir.write("fs/a", c.first_streams ? many : "needle\n" + haystack);
            dir.write("fs/b", c.first_streams ? "needle\n" + haystack : many);
            const RunResult got = dir.run({"-sneedle", "-rNEEDLE", "-b", "-o", "fs/a", "fs/b"});
            EXPECT_EQ(got.err, "");
            EXPECT_EQ(got.status, 0);
            const std::string want =
                c.first_streams ? records("fs/a") + one_record_b : one_record_a + records("fs/b");
            EXPECT_TRUE(got.out == want) << got.out.substr(0, 200);
            EXPECT_TRUE(dir.read("fs/a") ==
                        (c.first_streams ? many_replaced : "NEEDLE\n" + haystack));
            EXPECT_TRUE(dir.read("fs/b") ==
                        (c.first_streams ? "NEEDLE\n" + haystack : many_replaced));
            EXPECT_EQ(dir.files().size(), 3u) << "only fs/, fs/a and fs/b are left";
        }
    }
}

// The bytes a file system has in use.
std::int64_t used_space(const std::string& path) {
    struct statvfs fs;
    if (statvfs(path.c_str(), &fs) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(fs.f_blocks - fs.f_bfree) *
           static_cast<std::int64_t>(fs.f_frsize);
}

// Runs brepl in dir and samples the space in use on the file system at
// path meanwhile: the most it held beyond what it held before the run.
std::int64_t peak_extra_space(const ScratchDir& dir, const std::string& path, const Args& args,
                              const RunOptions& options, RunResult& result) {
    const std::int64_t before = used_space(path);
    std::atomic<bool> done{false};
    std::int64_t peak = before;
    std::thread sampler([&] {
        while (!done.load()) {
            peak = std::max(peak, used_space(path));
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    result = dir.run(args, options);
    done = true;
    sampler.join();
    return peak - before;
}

// In place, the copies made ahead and the replaced files not closed yet
// hold at most 64 MiB of disk space beyond one file's copy, the space one
// file after the other holds; on one CPU (through the closing seam, which
// would hold closes made on any other thread back) no more than that copy.
// Forty files of 4 MiB held up to +98 MiB on all CPUs, the replaced inputs
// open beside a full 64 MiB of copies ahead, and +96 MiB on one CPU
// through the seam.
TEST(Limits, InPlaceHoldsTheSpaceItSays) {
    constexpr std::int64_t MiB = 1024 * 1024;
    constexpr int kFiles = 40;
    ScratchDir dir;
    SmallFileSystem fs{dir, "256m"};
    if (!fs.mounted) {
        GTEST_SKIP() << "cannot mount a small file system here";
    }
    const std::string line = "a needle in a haystack\n";
    const std::size_t lines = 4 * MiB / line.size();
    const std::string input = repeat(line, lines) + std::string(4 * MiB - lines * line.size(), '.');
    // The same length: the files themselves take no more space.
    const std::string output =
        repeat("a NEEDLE in a haystack\n", lines) + std::string(4 * MiB - lines * line.size(), '.');
    struct Case {
        const char* name;
        int cpus;
        const char* binary;
        std::int64_t most; // beyond one file's copy
    };
    const Case cases[] = {
        {"all CPUs", 0, BREPL_BINARY, 64 * MiB},
        {"one CPU", 1, BREPL_CLOSING_BINARY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args = {"-sneedle", "-rNEEDLE", "-o"};
        std::string want;
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "fs/f" + std::to_string(i);
            dir.write(name, input);
            args.push_back(name);
            want += name + ": " + std::to_string(lines) + " occurrences changed\n";
        }
        RunOptions options;
        options.cpus = c.cpus;
        options.binary = c.binary;
        RunResult got;
        const std::int64_t extra = peak_extra_space(dir, fs.path, args, options, got);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.out, want);
        // Some slack for the file system's own records.
        EXPECT_LE(extra, 4 * MiB + c.most + 64 * 1024) << extra / MiB << " MiB beyond";
        for (int i = 0; i < kFiles; ++i) {
            EXPECT_TRUE(dir.read("fs/f" + std::to_string(i)) == output) << i;
        }
    }
}

} // namespace
