// Sparse files replaced through the program, with per-match records and
// without, large enough to be mapped and smaller than that: the output's
// bytes, the records and the summary are those of a reference that reads
// every byte, and the holes of the input stay holes in a named output and in
// place. Into a pipe or a FIFO the same bytes are written plainly.
#include "engine/mapped_input.h"
#include "support/cli.h"
#include "support/reference.h"
#include "support/sparse_file.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <sys/stat.h>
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

TEST(SparseReplaceCli, RecordsBytesAndHolesAgreeWithTheReference) {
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
    };
    // Mapped and split across the CPUs, and too small to be mapped.
    const sparse_file::Shape shapes[] = {{300, 40, 8, MAP_MINIMUM_SIZE}, {14, 2, 2, 0}};
    std::mt19937 random(26);
    for (const Form& form : forms) {
        for (const sparse_file::Shape& shape : shapes) {
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE(testing::Message()
                             << testing::PrintToString(form.options) << " at least "
                             << shape.min_size << " bytes, round " << round);
                ScratchDir dir;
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
                // The data grows by what the replacements add, an occurrence
                // that reaches into a hole may take a block on either side,
                // and each end of an extent one more where the data moves.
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
                const std::int64_t bound =
                    allocated(dir.at("in")) + changed +
                    static_cast<std::int64_t>((2 * extents.size() + 2) * FS_BLOCK);

                Args filter = form.options;
                filter.insert(filter.begin(), "-F");
                RunOptions from_file;
                from_file.stdin_path = dir.at("in");
                RunResult r = dir.run(filter, from_file);
                EXPECT_TRUE(r.out == expected);
                EXPECT_EQ(r.err, printed("stdin"));
                EXPECT_EQ(r.status, 0);

                Args named = form.options;
                named.insert(named.end(), {"in", "out"});
                r = dir.run(named);
                EXPECT_EQ(r.out, printed("in"));
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.status, 0);
                EXPECT_TRUE(dir.read("out") == expected);
                EXPECT_LE(allocated(dir.at("out")), bound);

                Args in_place = form.options;
                in_place.insert(in_place.end(), {"-o", "in"});
                r = dir.run(in_place);
                EXPECT_EQ(r.out, printed("in"));
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.status, 0);
                EXPECT_TRUE(dir.read("in") == expected);
                if (!taken.empty()) {
                    EXPECT_LE(allocated(dir.at("in")), bound);
                }
            }
        }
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
