// Counting and reporting from an input held whole in memory, split across
// workers: the same counts and records as the block engine, whatever the
// thread count and the chunk edges; a mapped file cut short is a read error.
#include "engine/block/block_scan.h"
#include "engine/io/mapped_input.h"
#include "engine/search_tables.h"
#include "engine/split/mapped_scan.h"
#include "engine/split/workers.h"
#include "support/cli.h"
#include "support/memory_sink.h"
#include "support/scan_fixtures.h"
#include "support/tables.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::string;

const std::uint8_t* bytes_of(const Bytes& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

ScanOutcome block_engine(const SearchTables& tables, const Bytes& data, Records records) {
    return with_scan(records, [&](Scan& scan) {
        FILE* const input = file_holding(data);
        scan.input = fileno(input);
        const std::int64_t count = block_scan_stream(scan, tables);
        std::fclose(input);
        return count;
    });
}

ScanOutcome from_memory(const SearchTables& tables, const Bytes& data, Records records, int threads,
                        std::size_t chunk_size) {
    return with_scan(records, [&](Scan& scan) {
        MappedScanOptions options;
        options.threads = threads;
        options.chunk_size = chunk_size;
        return mapped_scan(scan, tables, bytes_of(data), data.size(), options);
    });
}

// A file mapping scanned by threads in chunks of chunk_size starts, each
// one's pages released once read.
MappedScanOptions released_in_chunks(int threads, std::size_t chunk_size) {
    MappedScanOptions options;
    options.threads = threads;
    options.chunk_size = chunk_size;
    options.release_pages = true;
    return options;
}

// Random inputs with the pattern planted across every chunk edge and across
// block edges (where the windows of neighbouring blocks differ), split over
// several workers in chunks from one start up.
TEST(MappedScan, SplitCountsAndRecordsAreTheBlockEngines) {
    std::mt19937 rng(1414);
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const unsigned char alphabet[] = {'a', 'A', 'b', 'B', 0x00, 0xff, 0xc9, 0xe9};
    const std::size_t lengths[] = {1, 2, 3, 5, 8, 16, 31, 64, 127, 128};
    const std::size_t chunk_sizes[] = {1, 7, 509, 4096, 10000};
    const int thread_counts[] = {1, 2, 3, 8};
    for (int round = 0; round < 120; ++round) {
        const bool ignore_case = below(2) == 0;
        const std::size_t letters = 2 + below(std::size(alphabet) - 1);
        const std::size_t length = lengths[below(std::size(lengths))];
        Bytes pattern;
        for (std::size_t i = 0; i < length; ++i)
            pattern += static_cast<char>(alphabet[below(letters)]);
        const std::size_t chunk_size = chunk_sizes[below(std::size(chunk_sizes))];
        const std::size_t size = below(2) == 0 ? below(3000) : 20000 + below(40000);
        Bytes data(size, '\0');
        for (char& byte : data)
            byte = static_cast<char>(alphabet[below(letters)]);
        auto plant = [&](std::size_t at) {
            if (at + length > size)
                return;
            for (std::size_t j = 0; j < length; ++j) {
                char c = pattern[j];
                if (ignore_case && std::isalpha(static_cast<unsigned char>(c)) && below(2) == 0)
                    c = static_cast<char>(c ^ 0x20);
                data[at + j] = c;
            }
        };
        // Across the edge (from its first to its last byte before it) of
        // every chunk, and of blocks here and there.
        for (std::size_t edge = chunk_size; edge < size && chunk_size > 64; edge += chunk_size)
            plant(edge - 1 - below(length));
        const std::size_t stride = BLOCK_SIZE + 1 - length;
        for (std::size_t edge = stride; edge < size; edge += stride * (1 + below(4)))
            plant(edge - below(length + 1));
        plant(0);
        if (size >= length)
            plant(size - length);
        const Records records = record_kinds[below(std::size(record_kinds))];
        const int threads = thread_counts[below(std::size(thread_counts))];
        SCOPED_TRACE(testing::Message()
                     << "round " << round << ", pattern of " << length << " bytes, input of "
                     << size << ", chunks of " << chunk_size << ", " << threads << " threads");
        auto tables = tables_for(pattern, ignore_case);
        const ScanOutcome want = block_engine(*tables, data, records);
        const ScanOutcome got = from_memory(*tables, data, records, threads, chunk_size);
        EXPECT_EQ(got.count, want.count);
        EXPECT_FALSE(got.read_failed);
        EXPECT_TRUE(got.records == want.records) << "block engine:\n"
                                                 << want.records.substr(0, 1500) << "\nsplit:\n"
                                                 << got.records.substr(0, 1500);
        if (HasFailure())
            return;
    }
}

// Chunks whose records fill many batches each, handed on while the writer
// drains the chunks before them.
TEST(MappedScan, DenseRecordsComeOutInOrder) {
    Bytes data(200000, 'a');
    for (std::size_t i = 0; i < data.size(); i += 7)
        data[i] = 'b';
    for (const Records& records :
         {Records{true, false, false, 0}, Records{false, false, true, 16}}) {
        auto tables = tables_for("a", false);
        const ScanOutcome want = block_engine(*tables, data, records);
        const ScanOutcome got = from_memory(*tables, data, records, 3, 30000);
        EXPECT_EQ(got.count, want.count);
        EXPECT_TRUE(got.records == want.records);
    }
}

// A file of the given bytes open for reading, and its name.
struct TempFile {
    ScratchDir dir;
    std::string path = dir.at("input");
    int descriptor = -1;
    explicit TempFile(const Bytes& bytes) {
        dir.write("input", bytes);
        descriptor = open(path.c_str(), O_RDONLY);
    }
    ~TempFile() {
        close(descriptor);
    }
};

TEST(MappedInput, MapsWhatRemainsOfARegularFileFromItsOffset) {
    Bytes data(3 * 4096 + 100, 'x');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 23);
    TempFile file(data);
    ASSERT_EQ(lseek(file.descriptor, 4099, SEEK_SET), 4099);
    MappedInput mapped;
    ASSERT_TRUE(map_input(file.descriptor, mapped, 0));
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(mapped.data), mapped.size), data.substr(4099));
    unmap_input(mapped, file.descriptor);
    // Where reading to the end would have left it.
    EXPECT_EQ(lseek(file.descriptor, 0, SEEK_CUR), static_cast<off_t>(data.size()));

    // Too small, nothing left, or not a regular file: read instead.
    EXPECT_FALSE(map_input(file.descriptor, mapped, 0));
    ASSERT_EQ(lseek(file.descriptor, 0, SEEK_SET), 0);
    EXPECT_FALSE(map_input(file.descriptor, mapped, static_cast<std::int64_t>(data.size()) + 1));
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    EXPECT_FALSE(map_input(pipe_ends[0], mapped, 0));
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

void raise_bus_error_without_core() {
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    raise(SIGBUS);
}

// A mapped file whose pages are released chunk by chunk: the windows of the
// records near a chunk's start reach back into pages already released, which
// are mapped again.
TEST(MappedScan, ReleasedPagesAreReadAgainForTheWindows) {
    Bytes data(300000, '.');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i * 7 % 26);
    for (std::size_t edge = 4096; edge < data.size(); edge += 4096)
        data.replace(edge - 2, 5, "NEEDL");
    TempFile file(data);
    MappedInput mapped;
    ASSERT_TRUE(map_input(file.descriptor, mapped, 0));
    auto tables = tables_for("needl", true);
    const Records records{true, true, false, 200};
    const ScanOutcome want = block_engine(*tables, data, records);
    for (const int threads : {1, 3}) {
        const ScanOutcome got = with_scan(records, [&](Scan& scan) {
            return mapped_scan(scan, *tables, mapped.data, mapped.size,
                               released_in_chunks(threads, 4096));
        });
        EXPECT_EQ(got.count, want.count);
        EXPECT_TRUE(got.records == want.records) << threads << " threads";
    }
    unmap_input(mapped, file.descriptor);
}

// The file is cut after it was mapped, so that every page past the new end
// raises a bus error when the scan reaches it: the scan ends as a failed
// read does, on one thread or several, counting or reporting.
TEST(MappedScan, FileCutShortWhileMappedIsAReadError) {
    const std::size_t size = 64 * 4096 + 123;
    Bytes data(size, 'a');
    for (std::size_t i = 0; i < size; i += 97)
        data[i] = 'b';
    for (const int threads : {1, 4}) {
        for (const Records& records : {Records{}, Records{true, true, false, 40}}) {
            for (const Bytes pattern : {"a", "ab", "bzz"}) {
                SCOPED_TRACE(testing::Message() << threads << " threads, pattern " << pattern
                                                << (records.offset ? ", records" : ""));
                TempFile file(data);
                MappedInput mapped;
                ASSERT_TRUE(map_input(file.descriptor, mapped, 0));
                ASSERT_EQ(truncate(file.path.c_str(), 5 * 4096 + 7), 0);
                auto tables = tables_for(pattern, false);
                const ScanOutcome got = with_scan(records, [&](Scan& scan) {
                    return mapped_scan(scan, *tables, mapped.data, mapped.size,
                                       released_in_chunks(threads, 4096));
                });
                EXPECT_TRUE(got.read_failed);
                unmap_input(mapped, file.descriptor);
            }
        }
    }
    // A bus error outside a scan still ends the program.
    EXPECT_DEATH(raise_bus_error_without_core(), "");
}

// Through the program, with the workers it takes from the CPUs: a file large
// enough to be split, with a needle across every chunk edge.
TEST(MappedScanCli, LargeFileCountsAndOffsetsAcrossChunkEdges) {
    const std::size_t size = 3 * WORKER_SHARE_SIZE + 5 * SPLIT_CHUNK_SIZE + 77;
    Bytes data(size, 'x');
    std::string offsets;
    std::size_t planted = 0;
    for (std::size_t edge = SPLIT_CHUNK_SIZE; edge < size; edge += SPLIT_CHUNK_SIZE) {
        data.replace(edge - 3, 6, "NeEdLe");
        char line[64];
        std::snprintf(line, sizeof line, "big: 0x%zx\n", edge - 3);
        offsets += line;
        ++planted;
    }
    ScratchDir dir;
    dir.write("big", data);
    const std::string summary = "big: " + std::to_string(planted) + " matches found\n";
    RunResult count = dir.run({"-i", "-sneedle", "big"});
    EXPECT_EQ(count.out, summary);
    EXPECT_EQ(count.status, 0);
    RunResult located = dir.run({"-i", "-b", "-sneedle", "big"});
    EXPECT_EQ(located.out, offsets + summary);
    EXPECT_EQ(located.err, "");
}

// Through the program, with every file it maps cut to nothing as soon as it
// is mapped: a read error for that file, no summary, status 1, no signal;
// the files after it are searched as usual.
TEST(MappedScanCli, FileCutWhileSearchedIsAReadError) {
    ScratchDir dir;
    dir.write("small", "a needle");
    RunOptions cutting;
    cutting.binary = BREPL_TRUNCATING_BINARY;
    for (const std::int64_t size : {MAP_MINIMUM_SIZE, std::int64_t{3 * WORKER_SHARE_SIZE + 99}}) {
        for (const char* records : {"-h", "-b"}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, " << records);
            dir.write("big", Bytes(static_cast<std::size_t>(size), 'x') + "needle");
            RunResult r = dir.run({records, "-sneedle", "big", "small"}, cutting);
            const std::string small =
                std::string(records[1] == 'b' ? "small: 0x2\n" : "") + "small: 1 match found\n";
            EXPECT_EQ(r.out, "brepl: error reading input file 'big'\n" + small);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.signal, 0);
        }
    }
}

// A mapped file read on one thread after a file that had records: its
// records are its own, with nothing left over from the file before it.
TEST(MappedScanCli, MappedFileAfterAnotherStartsWithItsOwnRecords) {
    ScratchDir dir;
    dir.write("a", "foo\n");
    dir.write("b", Bytes(300000, '\0') + "foo");
    struct Case {
        Args options;
        std::string a_record;
        std::string b_record;
    };
    const Case cases[] = {
        {{"-b"}, "a: 0x0\n", "b: 0x493e0\n"},
        {{"-c16"}, "a: foo.\n", "b: " + std::string(13, '.') + "foo\n"},
        {{"-b", "-x16"},
         "a: 0x0\n0x00000000: 66 6f 6f 0a " + std::string(36, ' ') + "foo.\n",
         "b: 0x493e0\n0x000493d3: " + repeat("00 ", 13) + "66 6f 6f " + std::string(13, '.') +
             "foo\n"},
    };
    for (const Case& c : cases) {
        for (const int cpus : {1, 0}) {
            SCOPED_TRACE(c.options[0] + (cpus == 1 ? ", one CPU" : ", all CPUs"));
            RunOptions run;
            run.cpus = cpus;
            Args args = c.options;
            args.insert(args.end(), {"-sfoo", "a", "b"});
            const RunResult r = dir.run(args, run);
            EXPECT_EQ(r.out, c.a_record + "a: 1 match found\n" + c.b_record + "b: 1 match found\n");
            EXPECT_EQ(r.status, 0);
        }
    }
}

} // namespace
