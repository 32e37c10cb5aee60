// On a file system that shares blocks between files (XFS made with
// reflinks, in a loop-mounted image of the scratch directory), a replacement
// that keeps the length has the kernel share every unchanged block of the
// input with the output: into a named output and in place, the file system
// gives out no more than the changed blocks. Skips where the image cannot be
// made or mounted (no mkfs.xfs, not root, no loop devices).
#include "support/cli.h"
#include "support/reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::string;

// An XFS image with reflinks mounted on dir/mnt while the object lives.
struct ReflinkFs {
    const ScratchDir& dir;
    std::string mnt = dir.at("mnt");
    bool mounted = false;
    std::string skipped;
    explicit ReflinkFs(const ScratchDir& scratch) : dir(scratch) {
        if (geteuid() != 0) {
            skipped = "mounting an image needs root";
            return;
        }
        RunOptions shell;
        shell.binary = "/bin/sh";
        const RunResult made =
            dir.run({"-c", "PATH=$PATH:/sbin:/usr/sbin; command -v mkfs.xfs >/dev/null || exit 3; "
                           "truncate -s 400M img && mkfs.xfs -q -m reflink=1 img && mkdir mnt && "
                           "mount -o loop img mnt"},
                    shell);
        if (made.status != 0) {
            skipped = made.status == 3 ? "no mkfs.xfs here"
                                       : "the XFS image could not be made or mounted: " + made.err;
            return;
        }
        mounted = true;
    }
    ~ReflinkFs() {
        if (mounted)
            umount2(mnt.c_str(), MNT_DETACH);
    }
    ReflinkFs(const ReflinkFs&) = delete;
    ReflinkFs& operator=(const ReflinkFs&) = delete;

    // Bytes the file system has given out, once every write has reached it.
    std::int64_t used() const {
        const int root = open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
        EXPECT_GE(root, 0);
        EXPECT_EQ(syncfs(root), 0);
        close(root);
        struct statvfs fs;
        EXPECT_EQ(statvfs(mnt.c_str(), &fs), 0);
        return static_cast<std::int64_t>(fs.f_blocks - fs.f_bfree) *
               static_cast<std::int64_t>(fs.f_frsize);
    }
};

TEST(ReflinkCli, SameLengthReplacementAllocatesOnlyTheChangedBlocks) {
    ScratchDir dir;
    ReflinkFs fs(dir);
    if (!fs.mounted)
        GTEST_SKIP() << fs.skipped;
    // 64 MiB of text with a rare word every 3 MiB or so.
    Bytes text;
    for (int line = 0; text.size() < (64u << 20); ++line)
        text += "line " + std::to_string(line) + " of the text, nothing to see\n";
    std::vector<std::int64_t> at;
    for (std::size_t k = 1000; k + 6 < text.size(); k += (3 << 20) + 4099) {
        text.replace(k, 6, "needle");
        at.push_back(static_cast<std::int64_t>(k));
    }
    dir.write("mnt/in", text);
    const Bytes expected = reference::replace(text, "needle", "NEEDLE", at);
    // Each occurrence changes a block, two where it lies across an edge, and
    // the file system's own records of the sharing take a little.
    const std::int64_t allowed = static_cast<std::int64_t>(at.size()) * 2 * 4096 + (1 << 20);
    for (const int cpus : {0, 1}) {
        SCOPED_TRACE(cpus);
        RunOptions on;
        on.cpus = cpus;
        std::int64_t before = fs.used();
        RunResult r = dir.run({"-sneedle", "-rNEEDLE", "mnt/in", "mnt/out"}, on);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "mnt/in: " + std::to_string(at.size()) + " occurrences changed\n");
        EXPECT_TRUE(dir.read("mnt/out") == expected);
        EXPECT_LE(fs.used() - before, allowed);
        ASSERT_EQ(unlink(dir.at("mnt/out").c_str()), 0);

        dir.write("mnt/copy", text);
        before = fs.used();
        r = dir.run({"-sneedle", "-rNEEDLE", "-o", "mnt/copy"}, on);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(dir.read("mnt/copy") == expected);
        // The input's blocks are freed but those the output shares.
        EXPECT_LE(fs.used() - before, allowed);
        ASSERT_EQ(unlink(dir.at("mnt/copy").c_str()), 0);
    }
}

// The occurrences are found across the CPUs and taken from left to right
// without overlap, so where they overlap, also across the edges of the 2 MiB
// chunks the finding is cut into and of the blocks written, the output is
// the reference's; where they are dense, many to a chunk, as well; and where
// they change so many blocks early on that the clone is given up for the
// replacement from the start, too.
TEST(ReflinkCli, SameLengthReplacementTakesWhatTheReferenceTakes) {
    ScratchDir dir;
    ReflinkFs fs(dir);
    if (!fs.mounted)
        GTEST_SKIP() << fs.skipped;
    std::mt19937 random(31);
    // 'c' but for overlapping runs "ababa..." placed across chunk and block
    // edges, and 2 MiB of a random mix of 'a' and 'b', where "aba" starts at
    // every eighth byte: after the first 8 MiB (the clone is kept), or
    // from the second (it is given up).
    const std::size_t size = (12 << 20) + 123;
    for (const std::size_t dense_from : {std::size_t{9} << 20, std::size_t{1} << 20}) {
        Bytes text(size, 'c');
        const Bytes runs = "abababababa";
        int k = 0;
        for (const std::size_t chunk_edge : {4, 6, 7}) {
            const std::size_t edge = chunk_edge << 20;
            // Across the chunk's edge, and across block edges after it.
            for (std::size_t before = 1; before < 8; ++before, ++k) {
                const std::size_t at = edge + (before - 1) * 8192 - before;
                text.replace(at, 5 + k % 4 * 2, runs.substr(0, 5 + k % 4 * 2));
            }
        }
        for (std::size_t i = dense_from; i < dense_from + (2 << 20); ++i)
            text[i] = random() % 2 == 0 ? 'a' : 'b';
        text.replace(size - 5, 5, "ababa");
        dir.write("mnt/in", text);
        struct Form {
            Args options;
            bool ignore_case;
        };
        const Form forms[] = {{{"-saba", "-rXYZ"}, false}, {{"-i", "-sABA", "-rXYZ"}, true}};
        for (const Form& form : forms) {
            const std::vector<std::int64_t> taken =
                reference::replaced(text, "aba", form.ignore_case);
            const Bytes expected = reference::replace(text, "aba", "XYZ", taken);
            const std::string summary =
                "mnt/in: " + std::to_string(taken.size()) + " occurrences changed\n";
            for (const int cpus : {0, 1}) {
                SCOPED_TRACE(testing::Message() << form.options.front() << " on " << cpus
                                                << ", dense from " << dense_from);
                RunOptions on;
                on.cpus = cpus;
                Args named = form.options;
                named.insert(named.end(), {"mnt/in", "mnt/out"});
                RunResult r = dir.run(named, on);
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.out, summary);
                EXPECT_TRUE(dir.read("mnt/out") == expected);
                ASSERT_EQ(unlink(dir.at("mnt/out").c_str()), 0);

                Args in_place = form.options;
                in_place.insert(in_place.end(), {"-o", "mnt/in"});
                r = dir.run(in_place, on);
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.out, summary);
                EXPECT_TRUE(dir.read("mnt/in") == expected);
                dir.write("mnt/in", text);
            }
        }
    }
}

} // namespace
