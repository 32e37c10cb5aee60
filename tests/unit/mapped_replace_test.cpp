// Replacement of an input held whole in memory, on one thread and on
// several, against the plain left-to-right replacement: occurrences dense
// and overlapping at many chunk edges, sparse files whose holes must stay
// holes, the kernel's copy refused, a file cut short while it is replaced
// and an output that takes no more.
#include "engine/io/mapped_input.h"
#include "engine/split/mapped_replace.h"
#include "support/cli.h"
#include "support/reference.h"
#include "support/sparse_file.h"
#include "support/tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::string;

struct Outcome {
    std::int64_t count = 0;
    bool read_failed = false;
    Bytes output;
    struct stat written = {}; // the output file afterwards
};

Bytes contents_of(const std::string& path) {
    Bytes bytes;
    const int fd = open(path.c_str(), O_RDONLY);
    char chunk[65536];
    for (ssize_t got; fd >= 0 && (got = read(fd, chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, static_cast<std::size_t>(got));
    close(fd);
    return bytes;
}

// Replaces [data, data + size) into a new file at output_path.
Outcome replace_into(const std::string& output_path, const std::uint8_t* data, std::size_t size,
                     const Bytes& pattern, const Bytes& replacement, bool ignore_case,
                     int input_descriptor, std::int64_t input_offset, bool owned_output,
                     int threads, std::size_t chunk_size, bool release_pages = false,
                     bool early_write_back = false) {
    Outcome outcome;
    const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(out, 0) << output_path;
    const auto tables = tables_for(pattern, ignore_case);
    Scan scan;
    // The kernel's copy is taken wherever it may be, whatever the file system.
    const ReplaceTarget target{out,
                               input_descriptor,
                               input_offset,
                               owned_output,
                               owned_output && input_descriptor >= 0,
                               false,
                               release_pages,
                               early_write_back};
    outcome.count = mapped_replace(
        scan, *tables, reinterpret_cast<const std::uint8_t*>(replacement.data()),
        static_cast<std::uint16_t>(replacement.size()), data, size, target, threads, chunk_size);
    outcome.read_failed = scan.read_failed;
    fstat(out, &outcome.written);
    close(out);
    outcome.output = contents_of(output_path);
    return outcome;
}

void expect_reference(const Outcome& got, const Bytes& input, const Bytes& pattern,
                      const Bytes& replacement, bool ignore_case) {
    const std::vector<std::int64_t> taken = reference::replaced(input, pattern, ignore_case);
    EXPECT_FALSE(got.read_failed);
    EXPECT_EQ(got.count, static_cast<std::int64_t>(taken.size()));
    const Bytes expected = reference::replace(input, pattern, replacement, taken);
    ASSERT_EQ(got.output.size(), expected.size());
    EXPECT_TRUE(got.output == expected);
}

struct DenseCase {
    const char* alphabet;
    Bytes pattern;
    Bytes replacement;
    bool ignore_case;
};

// Small alphabets make occurrences dense and overlapping; chunk edges every
// few starts put them across edges in every possible way, including a
// replacement that ends inside the next chunk past its own first occurrence
// (aa in aaaa..., a pattern whose prefix is its suffix).
TEST(MappedReplace, MatchesReferenceAcrossManyChunkEdgesOnSeveralThreads) {
    const DenseCase cases[] = {
        {"a", "aa", "X", false},
        {"a", "aaa", "", false},
        {"ab", "aba", "Q", false},
        {"ab", "abab", "xyzxyzxyz", false},
        {"aab", "aab", "", false},
        {"ab", "a", Bytes(128, 'R'), false},
        {"aAbB", "Ab", "!", true},
        {"ab\n", "\n", "\r\n", false},
        {"abcdefgh", "abc", "ABCD", false},
    };
    const std::size_t chunk_sizes[] = {1, 2, 7, 64, 1000, 0};
    const int thread_counts[] = {1, 3, 8};
    std::mt19937 random(20261226);
    ScratchDir dir;
    for (const DenseCase& c : cases) {
        for (std::size_t chunk_size : chunk_sizes) {
            // Fewer bytes where the chunks are tiny: each chunk is a hand-over.
            const std::size_t most = chunk_size != 0 && chunk_size < 64 ? 6000 : 60000;
            Bytes input(most / 3 + random() % most, '\0');
            // Runs of one byte now and then, where periodic patterns overlap.
            const std::size_t letters = std::strlen(c.alphabet);
            for (std::size_t i = 0; i < input.size();) {
                const char b = c.alphabet[random() % letters];
                std::size_t run = random() % 8 == 0 ? 1 + random() % 40 : 1;
                for (; run > 0 && i < input.size(); --run)
                    input[i++] = b;
            }
            for (int threads : thread_counts) {
                SCOPED_TRACE(testing::Message() << "pattern " << c.pattern << " replacement length "
                                                << c.replacement.size() << " chunk " << chunk_size
                                                << " threads " << threads);
                const Outcome got =
                    replace_into(dir.at("out"), reinterpret_cast<const std::uint8_t*>(input.data()),
                                 input.size(), c.pattern, c.replacement, c.ignore_case, -1, 0,
                                 false, threads, chunk_size);
                expect_reference(got, input, c.pattern, c.replacement, c.ignore_case);
            }
        }
    }
}

TEST(MappedReplace, InputShorterThanThePatternIsCopied) {
    ScratchDir dir;
    const Bytes input = "abc";
    for (int threads : {1, 4}) {
        const Outcome got =
            replace_into(dir.at("out"), reinterpret_cast<const std::uint8_t*>(input.data()),
                         input.size(), "abcd", "X", false, -1, 0, false, threads, 0);
        expect_reference(got, input, "abcd", "X", false);
    }
}

using sparse_file::Extent;
using sparse_file::FS_BLOCK;

// Maps path from offset on and replaces it into output_path, holes kept.
Outcome replace_file(const std::string& path, std::int64_t offset, const std::string& output_path,
                     const Bytes& pattern, const Bytes& replacement, int threads,
                     std::size_t chunk_size) {
    const int in = open(path.c_str(), O_RDONLY);
    EXPECT_GE(in, 0);
    lseek(in, offset, SEEK_SET);
    MappedInput mapped;
    EXPECT_TRUE(map_input(in, mapped, 1));
    const Outcome got = replace_into(output_path, mapped.data, mapped.size, pattern, replacement,
                                     false, in, mapped.offset, true, threads, chunk_size);
    unmap_input(mapped, in);
    close(in);
    return got;
}

struct SparseCase {
    Bytes pattern;
    Bytes replacement;
    const char* alphabet;
};

// The bytes are those of a replacement that reads every byte; the holes stay
// holes: what the output allocates is what the input allocates, and at most
// a block more for each changed spot and at each end of each extent (an
// extent moves when the replacement changes the length).
TEST(MappedReplace, SparseFilesKeepTheirHolesAndMatchTheReference) {
    const SparseCase cases[] = {
        {"ab", "XYZ", "ab"},
        {"ab", "", "abc"},
        {"needle", "pin", "neld"},
        {Bytes("\0a", 2), "A", "a\xff"},
        {Bytes("a\0", 2), "", "ab"},
        {Bytes("\0\0\0", 3), "Z", "a\0"},
        {Bytes("\0", 1), Bytes("\0", 1), "ab"},
    };
    std::mt19937 random(7);
    for (const SparseCase& c : cases) {
        for (int round = 0; round < 4; ++round) {
            ScratchDir dir;
            std::vector<Extent> extents;
            const Bytes input =
                sparse_file::write_sparse(dir.at("in"), random, c.pattern, c.alphabet, extents,
                                          {300, 40, 8, MAP_MINIMUM_SIZE});
            struct stat in_st;
            ASSERT_EQ(stat(dir.at("in").c_str(), &in_st), 0);
            for (int threads : {1, 4}) {
                for (std::size_t chunk_size : {std::size_t{0}, std::size_t{1000}}) {
                    SCOPED_TRACE(testing::Message()
                                 << "pattern length " << c.pattern.size() << " round " << round
                                 << " threads " << threads << " chunk " << chunk_size);
                    const Outcome got = replace_file(dir.at("in"), 0, dir.at("out"), c.pattern,
                                                     c.replacement, threads, chunk_size);
                    expect_reference(got, input, c.pattern, c.replacement, false);
                    const bool zeros_only = c.pattern.find_first_not_of('\0') == Bytes::npos;
                    if (zeros_only)
                        continue; // replaced throughout the holes
                    const auto changed = static_cast<std::int64_t>(got.count) *
                                         static_cast<std::int64_t>(c.replacement.size() + FS_BLOCK);
                    const auto bound = static_cast<std::int64_t>(in_st.st_blocks) * 512 + changed +
                                       static_cast<std::int64_t>(2 * extents.size() + 2) *
                                           static_cast<std::int64_t>(FS_BLOCK);
                    EXPECT_LE(static_cast<std::int64_t>(got.written.st_blocks) * 512, bound);
                }
            }
        }
    }
}

// Into another file system the kernel refuses to copy (EXDEV): the same
// bytes, through memory. The input also starts past its file's first byte,
// where standard input has been read from before.
TEST(MappedReplace, KernelCopyRefusedOrOffsetInputGivesTheSameBytes) {
    ScratchDir dir;
    std::mt19937 random(11);
    Bytes file(3 << 20, '\0');
    for (char& b : file)
        b = static_cast<char>('a' + random() % 26);
    // Rare occurrences, so that long unchanged stretches lie between them.
    for (std::size_t at = 1000; at + 6 < file.size(); at += 300000 + random() % 100000)
        file.replace(at, 6, "needle");
    dir.write("in", file);
    std::vector<std::string> outputs = {dir.at("out")};
    struct stat tmp_st, shm_st;
    if (stat("/dev/shm", &shm_st) == 0 && stat(dir.path.c_str(), &tmp_st) == 0 &&
        shm_st.st_dev != tmp_st.st_dev && access("/dev/shm", W_OK) == 0)
        outputs.push_back("/dev/shm/brepl_mapped_replace_" + std::to_string(getpid()));
    for (const std::string& output : outputs) {
        for (std::int64_t offset : {std::int64_t{0}, std::int64_t{12345}}) {
            for (int threads : {1, 4}) {
                SCOPED_TRACE(testing::Message()
                             << output << " offset " << offset << " threads " << threads);
                const Outcome got =
                    replace_file(dir.at("in"), offset, output, "needle", "pin", threads, 100000);
                expect_reference(got, file.substr(static_cast<std::size_t>(offset)), "needle",
                                 "pin", false);
            }
        }
    }
    unlink(outputs.back().c_str());
}

// A file cut short after it was mapped: whether the missing bytes were to be
// copied by the kernel (rare matches) or through memory (dense ones), the
// replacement ends as a read error.
TEST(MappedReplace, FileCutShortWhileReplacedIsAReadError) {
    for (const char* pattern : {"needle", "a"}) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << pattern << " threads " << threads);
            ScratchDir dir;
            Bytes file(4 << 20, 'a');
            file.replace(100, 6, "needle");
            dir.write("in", file);
            const int in = open(dir.at("in").c_str(), O_RDONLY);
            ASSERT_GE(in, 0);
            MappedInput mapped;
            ASSERT_TRUE(map_input(in, mapped));
            ASSERT_EQ(truncate(dir.at("in").c_str(), 1 << 20), 0);
            const Outcome got = replace_into(dir.at("out"), mapped.data, mapped.size, pattern, "b",
                                             false, in, 0, true, threads, 0);
            unmap_input(mapped, in);
            close(in);
            EXPECT_TRUE(got.read_failed);
        }
    }
}

// The workers give back the pages of the input written out while the writer
// still works: a rewrite at a chunk edge, or a copy through memory, that
// reads below them maps them again. They also start the write-back of the
// output written so far, into a file this run owns. Runs of the pattern's
// byte lie across every chunk edge and huge page of a 16 MiB file mapping.
TEST(MappedReplace, PagesGivenBackAndWriteBackStartedWhileReplacedGiveTheSameBytes) {
    ScratchDir dir;
    Bytes file(16 << 20, 'x');
    std::mt19937 random(20270104);
    for (std::size_t edge = 256 << 10; edge < file.size(); edge += 256 << 10) {
        const std::size_t run = 1 + random() % 300;
        file.replace(edge - run / 2, run, run, 'a');
    }
    dir.write("in", file);
    struct Case {
        Bytes pattern;
        Bytes replacement;
    };
    const Case cases[] = {{"aa", "X"}, {"aaa", "aaaa"}, {"a", "bc"}, {"xa", ""}};
    for (const Case& c : cases) {
        for (bool owned_output : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.pattern << " -> " << c.replacement
                                            << " owned output " << owned_output);
            const int in = open(dir.at("in").c_str(), O_RDONLY);
            ASSERT_GE(in, 0);
            MappedInput mapped;
            ASSERT_TRUE(map_input(in, mapped));
            const Outcome got =
                replace_into(dir.at("out"), mapped.data, mapped.size, c.pattern, c.replacement,
                             false, in, 0, owned_output, 6, 0, true, owned_output);
            unmap_input(mapped, in);
            close(in);
            expect_reference(got, file, c.pattern, c.replacement, false);
        }
    }
}

// An output that takes no more gives -1, whether the bytes were to be
// written or copied by the kernel.
TEST(MappedReplace, OutputThatTakesNoMoreGivesMinusOne) {
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    ScratchDir dir;
    Bytes file(2 << 20, 'x');
    file.replace(500000, 6, "needle");
    dir.write("in", file);
    for (const char* pattern : {"needle", "x"}) {
        for (bool owned_output : {false, true}) {
            for (int threads : {1, 4}) {
                SCOPED_TRACE(testing::Message() << pattern << " owned output " << owned_output
                                                << " threads " << threads);
                const int in = open(dir.at("in").c_str(), O_RDONLY);
                MappedInput mapped;
                ASSERT_TRUE(map_input(in, mapped));
                const int out = open("/dev/full", O_WRONLY);
                const auto tables = tables_for(pattern, false);
                Scan scan;
                const ReplaceTarget target{out, in, 0, owned_output, owned_output};
                const std::int64_t count =
                    mapped_replace(scan, *tables, reinterpret_cast<const std::uint8_t*>("y"), 1,
                                   mapped.data, mapped.size, target, threads, 0);
                EXPECT_EQ(count, -1);
                EXPECT_FALSE(scan.read_failed);
                close(out);
                unmap_input(mapped, in);
                close(in);
            }
        }
    }
}

} // namespace
