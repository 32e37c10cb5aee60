// Searching sparse files: a hole reads as zero bytes and is left unread
// where no match can lie in it, and a pattern of zeros matches throughout
// it. The counts and records are the reference's over every byte, whatever
// the holes, the offset the input starts at, the threads, the chunk edges,
// and whether the file system can tell where the holes are.
#include "engine/dispatch.h"
#include "engine/io/mapped_input.h"
#include "engine/split/mapped_scan.h"
#include "support/cli.h"
#include "support/memory_sink.h"
#include "support/reference.h"
#include "support/scan_fixtures.h"
#include "support/tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::string;

constexpr std::size_t FS_BLOCK = 4096; // extents start and end on such edges

// A sparse file in a scratch directory, open for reading, and every byte a
// read of it gives.
struct SparseFile {
    ScratchDir dir;
    std::string path = dir.at("sparse");
    Bytes bytes;
    int descriptor = -1;
    ~SparseFile() {
        close(descriptor);
    }
};

struct Extent {
    std::size_t start;
    std::size_t end;
};

// Writes a file of size bytes that holds data only where pieces says (all
// else is left a hole) and opens it.
struct Piece {
    std::size_t at;
    Bytes bytes;
};
void write_sparse(SparseFile& file, std::size_t size, const std::vector<Piece>& pieces) {
    const int out = open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(out, 0);
    ASSERT_EQ(ftruncate(out, static_cast<off_t>(size)), 0);
    for (const Piece& p : pieces) {
        ASSERT_EQ(pwrite(out, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.at)),
                  static_cast<ssize_t>(p.bytes.size()));
    }
    ASSERT_EQ(close(out), 0);
    file.descriptor = open(file.path.c_str(), O_RDONLY);
    ASSERT_GE(file.descriptor, 0);
}

// Copies pattern into bytes at at, where it fits, when the bytes it would
// cover outside [start, end) (holes) are zeros in the pattern too.
void plant(Bytes& bytes, std::int64_t at, const Bytes& pattern, const Extent& extent) {
    if (at < 0 || static_cast<std::size_t>(at) + pattern.size() > bytes.size())
        return;
    for (std::size_t j = 0; j < pattern.size(); ++j) {
        const std::size_t p = static_cast<std::size_t>(at) + j;
        if ((p < extent.start || p >= extent.end) && pattern[j] != '\0')
            return;
    }
    for (std::size_t j = 0; j < pattern.size(); ++j) {
        const std::size_t p = static_cast<std::size_t>(at) + j;
        if (p >= extent.start && p < extent.end)
            bytes[p] = pattern[j];
    }
}

// Holes of random sizes (at the start, between every pair of extents and at
// the end, or not), extents of random data, and the pattern planted across
// both edges of every extent wherever its bytes allow.
void make_sparse(SparseFile& file, std::mt19937& random, const Bytes& pattern) {
    static const std::size_t hole_sizes[] = {FS_BLOCK,      4 * FS_BLOCK,  15 * FS_BLOCK,
                                             16 * FS_BLOCK, 17 * FS_BLOCK, 49 * FS_BLOCK,
                                             256 * FS_BLOCK};
    static const char alphabet[] = {'a', 'b', 'B', 'x', '\0', '\xff'};
    auto hole = [&] { return hole_sizes[random() % std::size(hole_sizes)]; };
    std::vector<Extent> extents;
    std::size_t pos = random() % 2 == 0 ? hole() : 0;
    const int count = 1 + static_cast<int>(random() % 6);
    for (int k = 0; k < count; ++k) {
        const std::size_t length =
            random() % 3 == 0 ? 1 + random() % FS_BLOCK : FS_BLOCK * (1 + random() % 8);
        // A short last extent ends the file inside its block.
        const bool last = k + 1 == count;
        const std::size_t end = last && random() % 2 == 0
                                    ? pos + length
                                    : (pos + length + FS_BLOCK - 1) / FS_BLOCK * FS_BLOCK;
        extents.push_back({pos, end});
        pos = end + (last && random() % 2 == 0 ? 0 : hole());
    }
    // Enough to be mapped.
    if (pos < MAP_MINIMUM_SIZE)
        pos = MAP_MINIMUM_SIZE + random() % FS_BLOCK;
    file.bytes.assign(pos, '\0');
    const auto length = static_cast<std::int64_t>(pattern.size());
    for (const Extent& e : extents) {
        for (std::size_t i = e.start; i < e.end; ++i)
            file.bytes[i] = alphabet[random() % std::size(alphabet)];
        const auto start = static_cast<std::int64_t>(e.start);
        const auto end = static_cast<std::int64_t>(e.end);
        for (std::int64_t k = 0; k < length; ++k) {
            plant(file.bytes, start - k, pattern, e);
            plant(file.bytes, end - length + k, pattern, e);
        }
        plant(file.bytes, start + 1 + static_cast<std::int64_t>(random() % (e.end - e.start)),
              pattern, e);
    }
    std::vector<Piece> pieces;
    for (const Extent& e : extents)
        pieces.push_back({e.start, file.bytes.substr(e.start, e.end - e.start)});
    write_sparse(file, file.bytes.size(), pieces);
}

TEST(SparseScan, CountsAndRecordsAreThoseOfEveryByteRead) {
    struct Pattern {
        Bytes bytes;
        bool ignore_case;
    };
    const Pattern patterns[] = {
        {"ab", false},
        {"aB", true},
        {"b", false},
        {Bytes(1, '\0'), false},
        {Bytes(3, '\0'), false},
        {Bytes(100, '\0'), false},
        {Bytes(2, '\0') + "ab", false},
        {"Ab" + Bytes(3, '\0'), true},
        {Bytes("\0a\0\0", 4), false},
        {Bytes(20, '\0') + "abxab" + Bytes(15, '\0'), false},
    };
    const std::size_t chunk_sizes[] = {509, FS_BLOCK, 65543, 1 << 20};
    std::mt19937 random(2027);
    for (int round = 0; round < 40; ++round) {
        const Pattern& pattern = patterns[round % std::size(patterns)];
        SparseFile file;
        make_sparse(file, random, pattern.bytes);
        if (HasFatalFailure())
            return;
        const bool zeros = pattern.bytes.find_first_not_of('\0') == Bytes::npos;
        // A pattern of zeros has a record for nearly every byte: only the
        // smaller files show them, by offset.
        Records records = record_kinds[random() % std::size(record_kinds)];
        if (zeros)
            records = file.bytes.size() < (1 << 20) && round % 3 == 0
                          ? Records{true, false, false, 0}
                          : Records{};
        const std::size_t offset =
            random() % 2 == 0 ? 0 : random() % (file.bytes.size() - MAP_MINIMUM_SIZE / 2);
        const Bytes input = file.bytes.substr(offset);
        const reference::RecordFlags flags{true, records.offset, records.context, records.hex,
                                           records.context_size};
        const bool shown = records.offset || records.context || records.hex;
        const std::int64_t want_count = static_cast<std::int64_t>(
            reference::occurrences(input, pattern.bytes, pattern.ignore_case).size());
        const Bytes want_records =
            shown ? reference::search_records(flags, "f", input, pattern.bytes, pattern.ignore_case)
                  : "";
        auto tables = tables_for(pattern.bytes, pattern.ignore_case);
        auto expect_reference = [&](const ScanOutcome& got, const char* how) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", " << how << ", pattern of "
                                            << pattern.bytes.size() << " bytes, "
                                            << file.bytes.size() << " bytes from " << offset);
            EXPECT_EQ(got.count, want_count);
            EXPECT_FALSE(got.read_failed);
            EXPECT_TRUE(got.records == want_records) << "want:\n"
                                                     << want_records.substr(0, 800) << "\ngot:\n"
                                                     << got.records.substr(0, 800);
        };

        // As the search and the filter search read it, from its offset.
        ASSERT_EQ(lseek(file.descriptor, static_cast<off_t>(offset), SEEK_SET),
                  static_cast<off_t>(offset));
        expect_reference(with_scan(records,
                                   [&](Scan& scan) {
                                       scan.input = file.descriptor;
                                       return scan_stream(scan, *tables);
                                   }),
                         "as searched");

        // Mapped and split in small chunks; then with a descriptor that has
        // no extents to give (every byte read).
        ASSERT_EQ(lseek(file.descriptor, static_cast<off_t>(offset), SEEK_SET),
                  static_cast<off_t>(offset));
        MappedInput mapped;
        ASSERT_TRUE(map_input(file.descriptor, mapped, 0));
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        MappedScanOptions options;
        options.threads = 3;
        options.chunk_size = chunk_sizes[random() % std::size(chunk_sizes)];
        options.descriptor = file.descriptor;
        options.file_offset = static_cast<std::uint64_t>(mapped.offset);
        expect_reference(with_scan(records,
                                   [&](Scan& scan) {
                                       return mapped_scan(scan, *tables, mapped.data, mapped.size,
                                                          options);
                                   }),
                         "split");
        options.descriptor = pipe_ends[0];
        expect_reference(with_scan(records,
                                   [&](Scan& scan) {
                                       return mapped_scan(scan, *tables, mapped.data, mapped.size,
                                                          options);
                                   }),
                         "without extents");
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        unmap_input(mapped, file.descriptor);
        if (HasFailure())
            return;
    }
}

// Bytes of the file in the page cache: a hole that is read gets pages of
// zeros there, one left unread none.
std::size_t cached_bytes(int descriptor, std::size_t size) {
    void* const mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, 0);
    EXPECT_NE(mapping, MAP_FAILED);
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size + page - 1) / page);
    EXPECT_EQ(mincore(mapping, size, resident.data()), 0);
    munmap(mapping, size);
    std::size_t cached = 0;
    for (const unsigned char r : resident)
        cached += (r & 1) != 0 ? page : 0;
    return cached;
}

// A large sparse file with a little data: the searches that need no hole's
// bytes leave the holes unread, and count what lies in them exactly.
TEST(SparseScan, HolesAreNotRead) {
    SparseFile file;
    const std::size_t size = std::size_t{1} << 30;
    std::vector<Piece> pieces = {{300 << 20, Bytes(FS_BLOCK, 'x')},
                                 {(700 << 20) + 5 * FS_BLOCK, Bytes(2 * FS_BLOCK, 'x')}};
    pieces[1].bytes.replace(0, 6, "needle");
    write_sparse(file, size, pieces);
    struct stat st;
    ASSERT_EQ(fstat(file.descriptor, &st), 0);
    if (static_cast<std::size_t>(st.st_blocks) * 512 >= size)
        GTEST_SKIP() << "this file system keeps no holes";

    struct Case {
        Bytes pattern;
        Records records;
        std::int64_t count;
        Bytes records_shown;
    };
    // Zero runs of 300 MiB, 400 MiB + 16 KiB and 324 MiB - 28 KiB.
    const std::int64_t zero_pairs =
        (300 << 20) - 1 + (400 << 20) + 4 * 4096 - 1 + (324 << 20) - 7 * 4096 - 1;
    const Case cases[] = {
        {"needle", {}, 1, ""},
        {"needle", {true, false, false, 0}, 1, "f: 0x2bc05000\n"},
        {Bytes(2, '\0'), {}, zero_pairs, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern.size());
        auto tables = tables_for(c.pattern, false);
        ASSERT_EQ(lseek(file.descriptor, 0, SEEK_SET), 0);
        const ScanOutcome got = with_scan(c.records, [&](Scan& scan) {
            scan.input = file.descriptor;
            return scan_stream(scan, *tables);
        });
        EXPECT_EQ(got.count, c.count);
        EXPECT_EQ(got.records, c.records_shown);
        EXPECT_LT(cached_bytes(file.descriptor, size), std::size_t{1} << 20);
    }
    // Replaced with records, by the block engine, into a file the run owns:
    // the holes are neither read nor written.
    {
        auto tables = tables_for("needle", false);
        ASSERT_EQ(lseek(file.descriptor, 0, SEEK_SET), 0);
        const std::string out_path = file.dir.at("owned");
        FILE* const out = std::fopen(out_path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        const ScanOutcome got = with_scan({true, false, false, 0}, [&](Scan& scan) {
            scan.input = file.descriptor;
            scan.output = out;
            scan.owned_output = true;
            const std::uint8_t pin[] = {'p', 'i', 'n', 'p', 'i', 'n'};
            return replace_stream(scan, *tables, pin, 6);
        });
        ASSERT_EQ(std::fclose(out), 0);
        EXPECT_EQ(got.count, 1);
        EXPECT_EQ(got.records, "f: 0x2bc05000\n");
        EXPECT_FALSE(got.read_failed);
        EXPECT_LT(cached_bytes(file.descriptor, size), std::size_t{1} << 20);
        struct stat written;
        ASSERT_EQ(stat(out_path.c_str(), &written), 0);
        EXPECT_EQ(static_cast<std::size_t>(written.st_size), size);
        EXPECT_LE(static_cast<std::size_t>(written.st_blocks) * 512, 4 * FS_BLOCK);
    }
}

} // namespace
