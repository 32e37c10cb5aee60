// The kernel's copy of unchanged stretches, taken on any file system by the
// copying seam, a few KiB a call: replacements and deletions between
// stretches long enough to be copied give the plain replacement's bytes,
// and an input cut short when the copy begins is a read error.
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

// Data, a hole, data: mapped and copied by the kernel on one CPU as on all.
constexpr std::size_t SIZE = 8 << 20;
constexpr std::size_t HOLE_FROM = 3 << 20;
constexpr std::size_t HOLE_TO = 4 << 20;

// Occurrences of needle 64 KiB to 128 KiB apart, so that each has an
// unchanged stretch long enough for the kernel's copy on both sides, and
// the copies around a deletion meet end to end in the output only.
Bytes spaced_input() {
    std::mt19937 random(32);
    Bytes bytes(SIZE, '\0');
    for (std::size_t i = 0; i < SIZE; ++i)
        bytes[i] = i >= HOLE_FROM && i < HOLE_TO ? '\0' : static_cast<char>('a' + random() % 26);
    for (std::size_t at = 1000; at + 6 < SIZE; at += (64 << 10) + random() % (64 << 10)) {
        if (at + 6 <= HOLE_FROM || at >= HOLE_TO)
            bytes.replace(at, 6, "needle");
    }
    return bytes;
}

void write_with_hole(const std::string& path, const Bytes& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), HOLE_FROM, 0), static_cast<ssize_t>(HOLE_FROM));
    ASSERT_EQ(pwrite(fd, bytes.data() + HOLE_TO, SIZE - HOLE_TO, HOLE_TO),
              static_cast<ssize_t>(SIZE - HOLE_TO));
    close(fd);
}

// Whether the run took the kernel's copy; the seam's mark is removed.
bool copied_by_kernel(const ScratchDir& dir) {
    const bool copied = dir.exists("copied_by_kernel");
    unlink(dir.at("copied_by_kernel").c_str());
    return copied;
}

TEST(KernelCopy, ReplacementsAndDeletionsBetweenCopiedStretchesGiveThePlainReplacement) {
    const Bytes input = spaced_input();
    const std::vector<std::int64_t> taken = reference::replaced(input, "needle", false);
    ASSERT_GT(taken.size(), 50u);
    const std::string summary = "in: " + std::to_string(taken.size()) + " occurrences changed\n";
    for (const char* replacement : {"", "pin"}) {
        const Bytes expected = reference::replace(input, "needle", replacement, taken);
        const Args pattern = {"-sneedle", std::string("-r") + replacement};
        for (const int cpus : {1, 0}) {
            SCOPED_TRACE(testing::Message() << "replacement '" << replacement << "', "
                                            << (cpus == 1 ? "one CPU" : "all CPUs"));
            RunOptions options;
            options.binary = BREPL_COPYING_BINARY;
            options.cpus = cpus;
            ScratchDir dir;
            write_with_hole(dir.at("in"), input);

            Args named = pattern;
            named.insert(named.end(), {"in", "out"});
            RunResult r = dir.run(named, options);
            EXPECT_EQ(r.out, summary);
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(copied_by_kernel(dir));
            EXPECT_TRUE(dir.read("out") == expected);

            Args in_place = pattern;
            in_place.insert(in_place.end(), {"-o", "in"});
            r = dir.run(in_place, options);
            EXPECT_EQ(r.out, summary);
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(copied_by_kernel(dir));
            EXPECT_TRUE(dir.read("in") == expected);
            EXPECT_EQ(dir.files().size(), 2u) << "in and out, no temporary file";
        }
    }
}

// The input cut when the first copy begins: at the page where it starts,
// so that the kernel copies nothing and the copy through the mapping that
// follows meets the cut (a bus error); or inside its last page, so that
// the last copy is short and the mapping shows zeros for the rest, with no
// fault. A read error either way, not a failed write, and nothing
// committed.
TEST(KernelCopy, InputCutWhenTheCopyBeginsIsAReadError) {
    const Bytes input = spaced_input();
    struct Cut {
        const char* name;
        std::string asked; // the size for the seam; empty: the copy's page
    };
    const Cut cuts[] = {{"at the copy's page", ""},
                        {"inside its last page", std::to_string(SIZE - 2000)}};
    for (const Cut& cut : cuts) {
        for (const int cpus : {1, 0}) {
            SCOPED_TRACE(testing::Message()
                         << cut.name << (cpus == 1 ? ", one CPU" : ", all CPUs"));
            RunOptions options;
            options.binary = BREPL_COPYING_BINARY;
            options.cpus = cpus;
            ScratchDir dir;
            dir.write("cut_at_copy", cut.asked);
            auto expect_cut_input = [&] {
                const Bytes left = dir.read("in");
                if (cut.asked.empty()) {
                    EXPECT_LT(left.size(), input.size());
                    EXPECT_EQ(left.size() % 4096, 0u);
                } else {
                    EXPECT_EQ(left.size(), SIZE - 2000);
                }
                EXPECT_TRUE(input.compare(0, left.size(), left) == 0);
            };

            write_with_hole(dir.at("in"), input);
            RunResult r = dir.run({"-sneedle", "-r", "in", "out"}, options);
            EXPECT_EQ(r.out, "brepl: error reading input file 'in' - cleaning up\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.signal, 0);
            EXPECT_TRUE(copied_by_kernel(dir));
            EXPECT_FALSE(dir.exists("out"));
            expect_cut_input();

            write_with_hole(dir.at("in"), input);
            r = dir.run({"-sneedle", "-r", "-o", "in"}, options);
            EXPECT_EQ(r.out, "brepl: error reading input file 'in' - cleaning up\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.signal, 0);
            EXPECT_TRUE(copied_by_kernel(dir));
            EXPECT_EQ(dir.files().size(), 2u) << "in and cut_at_copy, no temporary file";
            expect_cut_input();
        }
    }
}

} // namespace
