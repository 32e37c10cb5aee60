// The huge-page rule of the mapped paths: a mapping's addresses agree with
// the file's offsets modulo a huge page, every chunk edge lies on a huge-page
// boundary of the file but where data starts or ends, and every release takes
// whole huge pages of the file only.
#include "engine/io/mapped_input.h"
#include "engine/io/mapped_pages.h"
#include "engine/split/chunks.h"
#include "engine/split/workers.h"
#include "support/cli.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t MiB = 1 << 20;

bool on_huge_page(std::uint64_t file_offset) {
    return file_offset % HUGE_PAGE == 0;
}

// The chunks a search of the mapped file takes, checked against the rule:
// an edge off a huge-page boundary is where a stretch of starts begins or
// ends (the input's ends, a data extent's ends, a pattern's reach before
// one), and what each chunk releases is whole huge pages inside it.
void check_chunks(const MappedInput& mapped, int descriptor, std::size_t pattern_length,
                  const std::vector<std::uint64_t>& data_edges) {
    const auto file_offset = static_cast<std::uint64_t>(mapped.offset);
    const std::size_t reach = pattern_length - 1;
    auto at_data_edge = [&](std::uint64_t at) {
        for (const std::uint64_t edge : data_edges)
            if (at == edge || at + reach == edge)
                return true;
        return at == file_offset || at == file_offset + mapped.size - reach;
    };
    ChunkSource source;
    start_chunks(source, mapped.data, mapped.size, pattern_length, SPLIT_CHUNK_SIZE, descriptor,
                 file_offset);
    std::size_t chunks = 0;
    std::size_t released = 0;
    for (StartChunk chunk; next_chunk(source, chunk); ++chunks) {
        SCOPED_TRACE(testing::Message() << "chunk " << chunk.from << " to " << chunk.to);
        for (const std::size_t edge : {chunk.from, chunk.to}) {
            const std::uint64_t at = file_offset + edge;
            EXPECT_TRUE(on_huge_page(at) || at_data_edge(at)) << at;
        }
        EXPECT_LE(chunk.to - chunk.from, SPLIT_CHUNK_SIZE);
        const AddressRange range = released_range(mapped.data, chunk.from, chunk.to);
        if (range.begin == range.end)
            continue;
        const auto base = reinterpret_cast<std::uintptr_t>(mapped.data);
        EXPECT_GE(range.begin, base + chunk.from);
        EXPECT_LE(range.end, base + chunk.to);
        EXPECT_TRUE(on_huge_page(range.begin - base + file_offset));
        EXPECT_TRUE(on_huge_page(range.end - base + file_offset));
        released += range.end - range.begin;
    }
    EXPECT_GT(chunks, 0u);
    EXPECT_GT(released, 0u);
}

TEST(MappedPages, ChunksAndReleasesFallOnHugePagesOfTheFile) {
    ScratchDir dir;
    const std::size_t size = 21 * MiB + 777;
    // A file of data, and one with two extents of data between holes.
    const int plain = open(dir.at("plain").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(plain, 0);
    const std::string bytes(size, 'x');
    ASSERT_EQ(write(plain, bytes.data(), size), static_cast<ssize_t>(size));
    const int sparse = open(dir.at("sparse").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(sparse, 0);
    ASSERT_EQ(ftruncate(sparse, static_cast<off_t>(size)), 0);
    const std::uint64_t extents[][2] = {{MiB + 12288, 9 * MiB + 4096}, {13 * MiB, size}};
    for (const auto& e : extents) {
        ASSERT_EQ(pwrite(sparse, bytes.data(), e[1] - e[0], static_cast<off_t>(e[0])),
                  static_cast<ssize_t>(e[1] - e[0]));
    }
    struct stat st;
    ASSERT_EQ(fstat(sparse, &st), 0);
    const bool holes = static_cast<std::uint64_t>(st.st_blocks) * 512 < size;

    // Mapped from offsets on a huge page, on a page and on neither.
    for (const off_t offset : {off_t{0}, off_t{3 * 4096}, off_t{5 * MiB + 1234}}) {
        for (const int descriptor : {plain, sparse}) {
            SCOPED_TRACE(testing::Message()
                         << "offset " << offset << (descriptor == sparse ? " sparse" : ""));
            ASSERT_EQ(lseek(descriptor, offset, SEEK_SET), offset);
            MappedInput mapped;
            ASSERT_TRUE(map_input(descriptor, mapped));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mapped.data) % HUGE_PAGE,
                      static_cast<std::uintptr_t>(offset) % HUGE_PAGE);
            std::vector<std::uint64_t> edges;
            if (descriptor == sparse && holes) {
                for (const auto& e : extents)
                    edges.insert(edges.end(), {e[0], e[1]});
            }
            for (const std::size_t pattern_length : {std::size_t{1}, std::size_t{6}}) {
                SCOPED_TRACE(pattern_length);
                check_chunks(mapped, descriptor == sparse && holes ? sparse : -1, pattern_length,
                             edges);
            }
            unmap_input(mapped, descriptor);
        }
    }
    close(plain);
    close(sparse);
}

// The end of a chunk is the next multiple of its size in file offsets, and
// never past the limit.
TEST(MappedPages, ChunkEndsAreMultiplesOfTheirSizeInTheFile) {
    EXPECT_EQ(aligned_chunk_end(0, 0, HUGE_PAGE, 100 * MiB), HUGE_PAGE);
    EXPECT_EQ(aligned_chunk_end(0, HUGE_PAGE, HUGE_PAGE, 100 * MiB), 2 * HUGE_PAGE);
    EXPECT_EQ(aligned_chunk_end(4096, 0, HUGE_PAGE, 100 * MiB), HUGE_PAGE - 4096);
    EXPECT_EQ(aligned_chunk_end(HUGE_PAGE + 10, 5, HUGE_PAGE, 100 * MiB), HUGE_PAGE - 10);
    EXPECT_EQ(aligned_chunk_end(0, 0, HUGE_PAGE, 77), 77u);
    EXPECT_EQ(aligned_chunk_end(3, 4, 7, 1000), 11u); // 7 is an edge: the next is 14
}

} // namespace
