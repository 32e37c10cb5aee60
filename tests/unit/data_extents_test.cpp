// The data extents of a sparse file, walked from any offset: every data byte
// inside an extent, the holes outside them where the file system keeps them,
// and "cannot tell" where it has no extents to give. And the walk that the
// engines share: holes too short to skip joined with the data around them,
// positions counted from a file offset.
#include "engine/io/data_extents.h"
#include "engine/io/extent_walk.h"
#include "support/cli.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint64_t BLOCK = 64 << 10; // a multiple of any file system's block

struct Written {
    std::uint64_t at;
    std::uint64_t size;
};

// A new file at path of the given size, holes but for the bytes written, left
// open for reading and writing in descriptor.
void make_sparse(const std::string& path, std::uint64_t size,
                 std::initializer_list<Written> written, int& descriptor) {
    descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(ftruncate(descriptor, static_cast<off_t>(size)), 0);
    for (const Written& w : written) {
        const std::string bytes(w.size, 'd');
        ASSERT_EQ(pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(w.at)),
                  static_cast<ssize_t>(w.size));
    }
    ASSERT_EQ(fsync(descriptor), 0);
}

// The extents from offset to size, walked as a caller walks them.
std::vector<DataExtent> walk(int descriptor, std::uint64_t offset, std::uint64_t size) {
    std::vector<DataExtent> extents;
    DataExtent extent;
    while (next_data_extent(descriptor, offset, size, extent) && extent.start < size) {
        EXPECT_GE(extent.start, offset);
        EXPECT_LT(extent.start, extent.end);
        EXPECT_LE(extent.end, size);
        extents.push_back(extent);
        offset = extent.end;
    }
    EXPECT_EQ(extent.start, size);
    return extents;
}

TEST(DataExtents, SparseFileWalkedFromAnyOffset) {
    ScratchDir dir;
    // A hole at the start, between the extents and at the end.
    const std::uint64_t size = 12 * BLOCK;
    int descriptor = -1;
    ASSERT_NO_FATAL_FAILURE(
        make_sparse(dir.at("sparse"), size,
                    {{2 * BLOCK, BLOCK}, {5 * BLOCK, 2 * BLOCK}, {9 * BLOCK, BLOCK}}, descriptor));
    struct stat st;
    ASSERT_EQ(fstat(descriptor, &st), 0);
    if (static_cast<std::uint64_t>(st.st_blocks) * 512 >= size) {
        GTEST_SKIP() << "this file system keeps no holes";
    }
    ASSERT_EQ(lseek(descriptor, 77, SEEK_SET), 77);

    struct Case {
        std::uint64_t offset;
        std::uint64_t size;
        std::vector<DataExtent> want;
    };
    const Case cases[] = {
        {0, size, {{2 * BLOCK, 3 * BLOCK}, {5 * BLOCK, 7 * BLOCK}, {9 * BLOCK, 10 * BLOCK}}},
        // From inside an extent, and clipped by a size inside another.
        {5 * BLOCK + 3, 9 * BLOCK + 5, {{5 * BLOCK + 3, 7 * BLOCK}, {9 * BLOCK, 9 * BLOCK + 5}}},
        // Only a hole remains, or nothing at all.
        {10 * BLOCK, size, {}},
        {size, size, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.offset << " to " << c.size);
        const std::vector<DataExtent> got = walk(descriptor, c.offset, c.size);
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, c.want[i].start);
            EXPECT_EQ(got[i].end, c.want[i].end);
        }
    }
    // Asking moves nothing a reader relies on.
    EXPECT_EQ(lseek(descriptor, 0, SEEK_CUR), 77);

    // A file cut shorter than the size asked about: the missing tail is no
    // hole, so the caller reads it (and finds it gone).
    ASSERT_EQ(ftruncate(descriptor, static_cast<off_t>(10 * BLOCK)), 0);
    DataExtent extent;
    EXPECT_FALSE(next_data_extent(descriptor, 10 * BLOCK, size, extent));
    close(descriptor);
}

TEST(DataExtents, NoExtentsToGiveMeansReadItAll) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    DataExtent extent;
    EXPECT_FALSE(next_data_extent(ends[0], 0, 100, extent));
    close(ends[0]);
    close(ends[1]);
}

// Every extent an ExtentWalk gives, checked to come in order.
std::vector<DataExtent> walk_all(ExtentWalk& walk) {
    std::vector<DataExtent> extents;
    for (DataExtent extent; next_extent(walk, extent);) {
        EXPECT_LT(extent.start, extent.end);
        EXPECT_LE(extent.end, walk.size);
        if (!extents.empty()) {
            EXPECT_GT(extent.start, extents.back().end);
        }
        extents.push_back(extent);
    }
    return extents;
}

TEST(ExtentWalk, HolesShorterThanTheSmallestJoinTheirNeighbours) {
    ScratchDir dir;
    // Holes of one, two and three blocks between the extents, and at both ends.
    const std::uint64_t size = 13 * BLOCK;
    int descriptor = -1;
    ASSERT_NO_FATAL_FAILURE(make_sparse(
        dir.at("sparse"), size,
        {{BLOCK, BLOCK}, {3 * BLOCK, BLOCK}, {6 * BLOCK, BLOCK}, {10 * BLOCK, BLOCK}}, descriptor));
    if (walk(descriptor, 0, size).size() != 4) {
        close(descriptor);
        GTEST_SKIP() << "this file system does not tell these holes apart";
    }

    struct Case {
        std::uint64_t file_offset;
        std::uint64_t from;
        std::uint64_t size;
        std::uint64_t smallest_hole;
        std::vector<DataExtent> want; // in walk positions
    };
    const Case cases[] = {
        // Every hole kept, asked one extent at a time.
        {0,
         0,
         size,
         0,
         {{BLOCK, 2 * BLOCK},
          {3 * BLOCK, 4 * BLOCK},
          {6 * BLOCK, 7 * BLOCK},
          {10 * BLOCK, 11 * BLOCK}}},
        // A hole one byte short of the smallest is joined; one as long is kept.
        {0,
         0,
         size,
         BLOCK + 1,
         {{BLOCK, 4 * BLOCK}, {6 * BLOCK, 7 * BLOCK}, {10 * BLOCK, 11 * BLOCK}}},
        {0, 0, size, 3 * BLOCK, {{BLOCK, 7 * BLOCK}, {10 * BLOCK, 11 * BLOCK}}},
        {0, 0, size, 3 * BLOCK + 1, {{BLOCK, 11 * BLOCK}}},
        // Positions from a file offset, from inside an extent, clipped inside
        // the last one: the holes at the ends are never joined.
        {BLOCK,
         BLOCK / 2,
         10 * BLOCK - 7,
         3 * BLOCK,
         {{BLOCK / 2, 6 * BLOCK}, {9 * BLOCK, 10 * BLOCK - 7}}},
        {3 * BLOCK, 0, BLOCK, 3 * BLOCK, {{0, BLOCK}}},
        // Only a hole.
        {11 * BLOCK, 0, 2 * BLOCK, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "offset " << c.file_offset << " from " << c.from << " to " << c.size
                     << " joining below " << c.smallest_hole);
        ExtentWalk extents;
        start_extent_walk(extents, descriptor, c.file_offset, c.from, c.size, c.smallest_hole);
        const std::vector<DataExtent> got = walk_all(extents);
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, c.want[i].start);
            EXPECT_EQ(got[i].end, c.want[i].end);
        }
        EXPECT_GE(extents.descriptor, 0);
    }
    close(descriptor);
}

TEST(ExtentWalk, WhatCannotBeAskedIsOneExtentOfData) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    for (const int descriptor : {-1, ends[0]}) {
        ExtentWalk extents;
        start_extent_walk(extents, descriptor, 5, 10, 100, 64);
        const std::vector<DataExtent> got = walk_all(extents);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].start, 10u);
        EXPECT_EQ(got[0].end, 100u);
        EXPECT_EQ(extents.descriptor, -1);
    }
    close(ends[0]);
    close(ends[1]);
}

} // namespace
