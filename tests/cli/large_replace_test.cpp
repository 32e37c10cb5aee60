// A large regular file replaced through the program on several CPUs, into
// a named output, in place and in filter mode with the file as standard
// input: the bytes and summaries of the plain replacement, holes kept in
// the files this run writes, and a file cut short never committed.
#include "engine/io/mapped_input.h"
#include "engine/split/workers.h"
#include "support/cli.h"
#include "support/reference.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = std::string;

// Enough input for several workers: runs of a (where aa overlaps itself
// across every chunk edge), words and line ends.
Bytes dense_input() {
    std::mt19937 random(5);
    static const char* pieces[] = {"a", "aa", "aaaaaaa", "b", "needle ", "\n", "xyz"};
    Bytes bytes;
    while (bytes.size() < 3 * WORKER_SHARE_SIZE + 12345)
        bytes += pieces[random() % std::size(pieces)];
    return bytes;
}

std::string summary(const char* name, std::size_t count) {
    return std::string(name) + ": " + std::to_string(count) + " occurrence" +
           (count == 1 ? "" : "s") + " changed\n";
}

TEST(LargeReplaceCli, NamedOutputInPlaceAndFilterOnSeveralCpusGiveThePlainReplacement) {
    const Bytes input = dense_input();
    struct Case {
        Args pattern;
        Bytes search;
        Bytes replacement;
    };
    const Case cases[] = {
        {{"-saa", "-rX"}, "aa", "X"},
        {{"-saa", "-r"}, "aa", ""},
        {{"-ud"}, "\n", "\r\n"},
    };
    for (const Case& c : cases) {
        const std::vector<std::int64_t> taken = reference::replaced(input, c.search, false);
        const Bytes expected = reference::replace(input, c.search, c.replacement, taken);
        for (int cpus : {1, 4}) {
            SCOPED_TRACE(testing::Message() << c.pattern[0] << " on " << cpus << " CPUs");
            RunOptions options;
            options.cpus = cpus;
            ScratchDir dir;
            dir.write("in", input);

            Args named = c.pattern;
            named.insert(named.end(), {"in", "out"});
            RunResult r = dir.run(named, options);
            EXPECT_EQ(r.out, summary("in", taken.size()));
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(dir.read("out") == expected);

            options.stdin_path = dir.at("in");
            Args filter = c.pattern;
            filter.insert(filter.begin(), "-F");
            r = dir.run(filter, options);
            EXPECT_EQ(r.err, summary("stdin", taken.size()));
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(r.out == expected);
            options.stdin_path.clear();

            Args in_place = c.pattern;
            in_place.insert(in_place.end(), {"-o", "in"});
            r = dir.run(in_place, options);
            EXPECT_EQ(r.out, summary("in", taken.size()));
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(dir.read("in") == expected);
        }
    }
}

// A 64 MiB file holding a few hundred KiB: the output holds as little, in
// a named output and in place, and its bytes are those of a full read.
TEST(LargeReplaceCli, SparseFileStaysSparseInANamedOutputAndInPlace) {
    ScratchDir dir;
    constexpr std::size_t size = 64 << 20;
    Bytes bytes(size, '\0');
    const std::size_t extents[] = {0, 5 << 20, (32 << 20) + 4096, size - 100000};
    const int out = open(dir.at("in").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(out, 0);
    ASSERT_EQ(ftruncate(out, static_cast<off_t>(size)), 0);
    for (std::size_t at : extents) {
        const std::size_t length = std::min<std::size_t>(100000, size - at);
        for (std::size_t i = 0; i < length; ++i)
            bytes[at + i] = "needle haystack\n"[i % 16];
        ASSERT_EQ(pwrite(out, bytes.data() + at, length, static_cast<off_t>(at)),
                  static_cast<ssize_t>(length));
    }
    close(out);
    const std::vector<std::int64_t> taken = reference::replaced(bytes, "needle", false);
    const Bytes expected = reference::replace(bytes, "needle", "pin", taken);
    struct stat in_st;
    ASSERT_EQ(stat(dir.at("in").c_str(), &in_st), 0);
    // The data moves as the replacement is shorter: a block more at each
    // end of each extent at most.
    const auto bound = in_st.st_blocks + static_cast<blkcnt_t>(2 * std::size(extents) * 8);

    RunOptions options;
    options.cpus = 4;
    RunResult r = dir.run({"-sneedle", "-rpin", "in", "out"}, options);
    EXPECT_EQ(r.out, summary("in", taken.size()));
    EXPECT_TRUE(dir.read("out") == expected);
    struct stat st;
    ASSERT_EQ(stat(dir.at("out").c_str(), &st), 0);
    EXPECT_LE(st.st_blocks, bound);

    r = dir.run({"-sneedle", "-rpin", "-o", "in"}, options);
    EXPECT_EQ(r.out, summary("in", taken.size()));
    EXPECT_TRUE(dir.read("in") == expected);
    ASSERT_EQ(stat(dir.at("in").c_str(), &st), 0);
    EXPECT_LE(st.st_blocks, bound);
}

// Every file the program maps is cut to nothing at once: a read error,
// nothing committed, for a file with holes and one without, whether workers
// meet the cut in the mapping or, on one CPU, the file is read after it.
TEST(LargeReplaceCli, FileCutShortWhileReplacedIsNeverCommitted) {
    const Bytes input = dense_input();
    for (const int cpus : {4, 1})
        for (std::size_t hole : {std::size_t{0}, std::size_t{1} << 20}) {
            auto write_with_hole = [&](const std::string& path) {
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(pwrite(fd, input.data(), input.size(), static_cast<off_t>(hole)),
                          static_cast<ssize_t>(input.size()));
                close(fd);
            };
            SCOPED_TRACE(testing::Message() << "hole of " << hole << " bytes");
            SCOPED_TRACE(testing::Message() << cpus << " CPUs");
            ScratchDir dir;
            RunOptions cutting;
            cutting.binary = BREPL_TRUNCATING_BINARY;
            cutting.cpus = cpus;
            write_with_hole(dir.at("in"));
            RunResult r = dir.run({"-saa", "-rX", "in", "out"}, cutting);
            EXPECT_EQ(r.out, "brepl: error reading input file 'in' - cleaning up\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_FALSE(dir.exists("out"));

            write_with_hole(dir.at("big"));
            r = dir.run({"-saa", "-rX", "-o", "big"}, cutting);
            EXPECT_EQ(r.out, "brepl: error reading input file 'big' - cleaning up\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(dir.files().size(), 2u) << "no temporary file is left";
        }
}

// Past the file size limit, whether a write of the data or the size set
// after a final hole meets it: a failed write, cleaned up as any other.
TEST(LargeReplaceCli, FileSizeLimitFailsTheReplacementAndCleansUp) {
    const Bytes input = dense_input();
    struct Case {
        const char* name;
        std::size_t hole_after; // a hole this long ends the file
        long limit;
    };
    const Case cases[] = {
        {"data past the limit", 0, 1 << 20},
        {"final hole past the limit", 64 << 20, 20 << 20},
    };
    for (const Case& c : cases) {
        for (int cpus : {1, 4}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << cpus << " CPUs");
            ScratchDir dir;
            const int fd = open(dir.at("in").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
            ASSERT_EQ(ftruncate(fd, static_cast<off_t>(input.size() + c.hole_after)), 0);
            close(fd);
            RunOptions options;
            options.cpus = cpus;
            options.file_size_limit = c.limit;
            const std::string failed = "brepl: error in writing file 'out' - cleaning up\n";
            RunResult r = dir.run({"-saa", "-rX", "in", "out"}, options);
            EXPECT_EQ(r.out, failed);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.signal, 0);
            EXPECT_FALSE(dir.exists("out"));

            // With records: those of the occurrences before the failed
            // write, all of them when only the final size fails.
            r = dir.run({"-b", "-sneedle", "-rX", "in", "out"}, options);
            const Bytes records = reference::replace_records(
                {true, true, false, false, 0}, "in", input + Bytes(c.hole_after, '\0'), "needle",
                reference::replaced(input, "needle", false));
            ASSERT_GE(r.out.size(), failed.size());
            const Bytes shown = r.out.substr(0, r.out.size() - failed.size());
            EXPECT_EQ(r.out.substr(shown.size()), failed);
            if (c.hole_after > 0) {
                EXPECT_EQ(shown, records);
            } else {
                EXPECT_LT(shown.size(), records.size());
                EXPECT_TRUE(records.compare(0, shown.size(), shown) == 0);
                EXPECT_TRUE(shown.empty() || shown.back() == '\n');
            }
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.signal, 0);
            EXPECT_FALSE(dir.exists("out"));
        }
    }
}

// A file that says it is empty but is not (/proc): read, not mapped, and
// replaced whole.
TEST(LargeReplaceCli, ProcFileIsReadWhole) {
    ScratchDir dir;
    RunOptions from_proc;
    from_proc.stdin_path = "/proc/version";
    RunResult r = dir.run({"-F", "-s ", "-r_"}, from_proc);
    const Bytes version = [] {
        Bytes bytes;
        const int fd = open("/proc/version", O_RDONLY);
        char chunk[4096];
        for (ssize_t got; fd >= 0 && (got = read(fd, chunk, sizeof chunk)) > 0;)
            bytes.append(chunk, static_cast<std::size_t>(got));
        close(fd);
        return bytes;
    }();
    const std::vector<std::int64_t> taken = reference::replaced(version, " ", false);
    EXPECT_EQ(r.out, reference::replace(version, " ", "_", taken));
    EXPECT_EQ(r.err, summary("stdin", taken.size()));
    r = dir.run({"-s ", "-r_", "/proc/version", "out"});
    EXPECT_EQ(r.out, summary("/proc/version", taken.size()));
    EXPECT_TRUE(dir.read("out") == reference::replace(version, " ", "_", taken));
}

} // namespace
