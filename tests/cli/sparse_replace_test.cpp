// Sparse files replaced through the program, with per-match records and
// without, large enough to be mapped and smaller than that: the output's
// bytes, the records and the summary are those of a reference that reads
// every byte, and the holes of the input stay holes in a named output and in
// place. Into a pipe or a FIFO the same bytes are written plainly.
#include "engine/io/mapped_input.h"
#include "support/cli.h"
#include "support/reference.h"
#include "support/sparse_file.h"
#include "support/tmpfs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::string;
using sparse_file::FS_BLOCK;

std::string summary(const char* name, std::size_t count) {
    if (count == 0)
        return "";
    return std::string(name) + ": " + std::to_string(count) + " occurrence" +
           (count == 1 ? "" : "s") + " changed\n";
}

struct Form {
    Args options; // the record form and the pattern
    Bytes pattern;
    Bytes replacement;
    const char* alphabet;
    reference::RecordFlags flags;
    bool records;
};

std::int64_t allocated(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return static_cast<std::int64_t>(st.st_blocks) * 512;
}

// Random sparse files in scratch directories under parent, replaced in
// every mode, with the pages of their holes dropped from the page cache
// before each run: the bytes, records and summaries are the reference's,
// the output is given no more blocks than the input's and the changed ones,
// and the run reads no hole (the input's cached pages stay its data's, and
// its allocation does not change: on tmpfs a hole read through a mapping
// would be given a page).
void check_replacements(const std::string& parent, std::mt19937& random, int rounds) {
    const Form forms[] = {
        {{"-b", "-sab", "-rXYZ"}, "ab", "XYZ", "ab", {true, true, false, false, 0}, true},
        {{"-c16", "-sneedle", "-rpin"},
         "needle",
         "pin",
         "neld",
         {true, false, true, false, 16},
         true},
        {{"-b", "-x32", "-s:000a", "-rA"},
         Bytes("\0a", 2),
         "A",
         "a\xff",
         {true, true, false, true, 32},
         true},
        {{"-c20", "-sa:000", "-r"},
         Bytes("a\0", 2),
         "",
         "ab",
         {true, false, true, false, 20},
         true},
        {{"-sneedle", "-rpin"}, "needle", "pin", "neld", {}, false},
        // Of the same length: the data stays where it was, and the output
        // is given exactly the input's blocks.
        {{"-sneedle", "-rPINPIN"}, "needle", "PINPIN", "neld", {}, false},
        {{"-b", "-sneedle", "-rPINPIN"},
         "needle",
         "PINPIN",
         "neld",
         {true, true, false, false, 0},
         true},
    };
    // Mapped and split across the CPUs, and too small to be mapped.
    const sparse_file::Shape shapes[] = {{300, 40, 8, MAP_MINIMUM_SIZE}, {14, 2, 2, 0}};
    for (const Form& form : forms) {
        for (const sparse_file::Shape& shape : shapes) {
            for (int round = 0; round < rounds; ++round) {
                SCOPED_TRACE(testing::Message()
                             << testing::PrintToString(form.options) << " at least "
                             << shape.min_size << " bytes, round " << round);
                ScratchDir dir(parent);
                std::vector<sparse_file::Extent> extents;
                const Bytes input = sparse_file::write_sparse(dir.at("in"), random, form.pattern,
                                                              form.alphabet, extents, shape);
                if (shape.min_size == 0) {
                    ASSERT_LT(input.size(), static_cast<std::size_t>(MAP_MINIMUM_SIZE));
                }
                const std::vector<std::int64_t> taken =
                    reference::replaced(input, form.pattern, false);
                const Bytes expected =
                    reference::replace(input, form.pattern, form.replacement, taken);
                auto printed = [&](const char* name) {
                    return (form.records ? reference::replace_records(form.flags, name, input,
                                                                      form.pattern, taken)
                                         : "") +
                           summary(name, taken.size());
                };
                // The data grows by what the replacements add, and an
                // occurrence that reaches into a hole may take a block on
                // either side. Where the lengths differ, the data moves, and
                // each extent may then take a block more at either end.
                std::int64_t changed = 0;
                const auto length = static_cast<std::int64_t>(form.pattern.size());
                const auto grown = static_cast<std::int64_t>(form.replacement.size()) - length;
                for (const std::int64_t at : taken) {
                    changed += grown > 0 ? grown : 0;
                    bool in_data = false;
                    for (const sparse_file::Extent& e : extents)
                        in_data = in_data || (static_cast<std::int64_t>(e.start) <= at &&
                                              at + length <= static_cast<std::int64_t>(e.end));
                    changed += in_data ? 0 : 2 * static_cast<std::int64_t>(FS_BLOCK);
                }
                // The input as it was, also once an in-place run has
                // replaced it; written to the disk first, so that its blocks
                // are counted as an output's are once written there (an
                // extent tree's own block with them).
                const int original = open(dir.at("in").c_str(), O_RDONLY);
                ASSERT_GE(original, 0);
                ASSERT_EQ(fsync(original), 0);
                const std::size_t moved = grown == 0 ? 0 : 2 * extents.size() + 2;
                const std::int64_t bound =
                    allocated(dir.at("in")) + changed + static_cast<std::int64_t>(moved * FS_BLOCK);
                const std::int64_t input_blocks = sparse_file::allocated(original);
                auto cold = [&] { sparse_file::drop_holes(original, extents, input.size()); };
                auto no_hole_read = [&] {
                    EXPECT_LE(sparse_file::cached_bytes(original),
                              sparse_file::cached_at_most(extents));
                    EXPECT_EQ(sparse_file::allocated(original), input_blocks);
                };

                Args filter = form.options;
                filter.insert(filter.begin(), "-F");
                RunOptions from_file;
                from_file.stdin_path = dir.at("in");
                cold();
                RunResult r = dir.run(filter, from_file);
                EXPECT_TRUE(r.out == expected);
                EXPECT_EQ(r.err, printed("stdin"));
                EXPECT_EQ(r.status, 0);
                no_hole_read();

                // On all CPUs, and on one (one thread, from the mapping).
                for (const int cpus : {0, 1}) {
                    SCOPED_TRACE(cpus);
                    Args named = form.options;
                    named.insert(named.end(), {"in", "out"});
                    RunOptions on;
                    on.cpus = cpus;
                    cold();
                    r = dir.run(named, on);
                    EXPECT_EQ(r.out, printed("in"));
                    EXPECT_EQ(r.err, "");
                    EXPECT_EQ(r.status, 0);
                    EXPECT_TRUE(dir.read("out") == expected);
                    EXPECT_LE(allocated(dir.at("out")), bound);
                    no_hole_read();
                    unlink(dir.at("out").c_str());
                }

                Args in_place = form.options;
                in_place.insert(in_place.end(), {"-o", "in"});
                cold();
                r = dir.run(in_place);
                EXPECT_EQ(r.out, printed("in"));
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.status, 0);
                EXPECT_TRUE(dir.read("in") == expected);
                if (!taken.empty()) {
                    EXPECT_LE(allocated(dir.at("in")), bound);
                }
                no_hole_read();
                close(original);
            }
        }
    }
}

TEST(SparseReplaceCli, RecordsBytesAndHolesAgreeWithTheReference) {
    std::mt19937 random(26);
    check_replacements(std::filesystem::temp_directory_path().string(), random, 3);
}

TEST(SparseReplaceCli, OnTmpfsNoHoleIsReadOrGivenAPage) {
    Tmpfs fs(256 << 20);
    if (!fs.dir)
        GTEST_SKIP() << fs.skipped;
    std::mt19937 random(31);
    check_replacements(fs.dir->path, random, 1);
}

// A full tmpfs: what only reads the input still works, and a replacement
// into a file there fails as the write it is, never as a read of the input.
TEST(SparseReplaceCli, FullTmpfsReadsAndFailsOnlyWrites) {
    Tmpfs fs(4 << 20, true);
    if (!fs.dir)
        GTEST_SKIP() << fs.skipped;
    const ScratchDir& dir = *fs.dir;
    std::mt19937 random(5);
    std::vector<sparse_file::Extent> extents;
    const Bytes input = sparse_file::write_sparse(dir.at("in"), random, "ab", "ab", extents,
                                                  {4000, 20, 4, 32 << 20});
    {
        const int filler = open(dir.at("filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(filler, 0);
        const Bytes block(64 << 10, 'f');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        close(filler);
    }
    const std::int64_t input_blocks = allocated(dir.at("in"));
    const std::vector<std::int64_t> taken = reference::replaced(input, "ab", false);
    ASSERT_FALSE(taken.empty());
    for (const int cpus : {0, 1}) {
        SCOPED_TRACE(cpus);
        RunOptions on;
        on.cpus = cpus;
        for (const bool records : {false, true}) {
            Args search = {"-sab", "in"};
            if (records)
                search.insert(search.begin(), "-b");
            const RunResult r = dir.run(search, on);
            EXPECT_TRUE(r.out == reference::search_output({true, true, false, false, 0}, records,
                                                          "in", input, "ab", false))
                << r.out.substr(0, 200);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        }
        RunOptions from_file = on;
        from_file.stdin_path = dir.at("in");
        RunResult r = dir.run({"-F", "-sab", "-rXYZ"}, from_file);
        EXPECT_TRUE(r.out == reference::replace(input, "ab", "XYZ", taken));
        EXPECT_EQ(r.status, 0);
        // With records, those of the occurrences before the failed write
        // come first.
        const std::string all_records =
            reference::replace_records({true, true, false, false, 0}, "in", input, "ab", taken);
        auto failed_writing = [&](const RunResult& run, const std::string& name, bool records) {
            const std::string message =
                "brepl: error in writing file '" + name + "' - cleaning up\n";
            const std::size_t shown = run.out.size() - std::min(run.out.size(), message.size());
            EXPECT_TRUE(run.out.substr(shown) == message) << run.out.substr(shown);
            EXPECT_TRUE(records ? all_records.compare(0, shown, run.out, 0, shown) == 0
                                : shown == 0);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.status, 1);
        };
        for (const bool records : {false, true}) {
            const char* form = records ? "-b" : "-h";
            failed_writing(dir.run({form, "-sab", "-rXYZ", "in", "out"}, on), "out", records);
            EXPECT_FALSE(dir.exists("out"));
            failed_writing(dir.run({form, "-sab", "-rXYZ", "-o", "in"}, on), "brp_0000.tmp",
                           records);
            EXPECT_TRUE(dir.read("in") == input);
        }
        EXPECT_EQ(allocated(dir.at("in")), input_blocks);
    }
}

// A FIFO given as the output under -f is no file this run owns: the holes
// are written out as zero bytes, which its reader receives.
TEST(SparseReplaceCli, FifoOutputReceivesEveryByte) {
    ScratchDir dir;
    std::mt19937 random(3);
    std::vector<sparse_file::Extent> extents;
    const Bytes input =
        sparse_file::write_sparse(dir.at("in"), random, "ab", "ab", extents, {20, 4, 4, 300000});
    const std::vector<std::int64_t> taken = reference::replaced(input, "ab", false);
    ASSERT_EQ(mkfifo(dir.at("fifo").c_str(), 0600), 0);
    for (const char* form : {"-b", "-c16"}) {
        SCOPED_TRACE(form);
        RunOptions shell;
        shell.binary = "/bin/sh";
        const std::string command =
            std::string("\"$0\" -f ") + form + " -sab -rX in fifo & cat fifo > got; wait $!";
        const RunResult r = dir.run({"-c", command, brepl_binary()}, shell);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const reference::RecordFlags flags =
            form[1] == 'b' ? reference::RecordFlags{true, true, false, false, 0}
                           : reference::RecordFlags{true, false, true, false, 16};
        EXPECT_EQ(r.out, reference::replace_records(flags, "in", input, "ab", taken) +
                             summary("in", taken.size()));
        EXPECT_TRUE(dir.read("got") == reference::replace(input, "ab", "X", taken));
    }
}

} // namespace
