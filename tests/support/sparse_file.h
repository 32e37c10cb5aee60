// Sparse files for the tests: holes of random sizes (or none) at the start,
// between the extents of data and at the end, and a pattern planted across
// each edge of each extent wherever the zeros of the hole beside it allow.
// Tests only (it checks with GoogleTest).
#pragma once

#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sparse_file {

// The unit in which file systems allocate, and so leave holes.
constexpr std::size_t FS_BLOCK = 4096;

struct Extent {
    std::size_t start;
    std::size_t end;
};

// The sizes drawn, in FS_BLOCK units: each hole 1 to max_hole blocks long,
// each extent up to max_extent blocks, 1 to max_extents extents; the file
// holds at least min_size bytes (a hole at the end makes up the rest).
struct Shape {
    std::size_t max_hole = 300;
    std::size_t max_extent = 40;
    int max_extents = 8;
    std::size_t min_size = 0;
};

// Writes the file at path, with extents of random bytes from alphabet, and
// returns every byte a read of it gives; extents receives where its data is.
inline std::string write_sparse(const std::string& path, std::mt19937& random,
                                const std::string& pattern, const char* alphabet,
                                std::vector<Extent>& extents, const Shape& shape = {}) {
    auto hole = [&] { return FS_BLOCK * (1 + random() % shape.max_hole); };
    std::size_t pos = random() % 2 == 0 ? hole() : 0;
    const int count = 1 + static_cast<int>(random() % static_cast<unsigned>(shape.max_extents));
    extents.clear();
    for (int k = 0; k < count; ++k) {
        const std::size_t end =
            (pos + 1 + random() % (shape.max_extent * FS_BLOCK) + FS_BLOCK - 1) / FS_BLOCK *
            FS_BLOCK;
        extents.push_back({pos, end});
        pos = end + (k + 1 == count && random() % 2 == 0 ? 0 : hole());
    }
    if (pos < shape.min_size)
        pos = shape.min_size;
    std::string bytes(pos, '\0');
    const std::size_t letters = std::strlen(alphabet);
    for (const Extent& e : extents) {
        for (std::size_t i = e.start; i < e.end; ++i)
            bytes[i] = alphabet[random() % letters];
        for (std::size_t k = 0; k < pattern.size(); ++k) {
            for (std::size_t at : {e.start - k, e.end - pattern.size() + k}) {
                if (at > bytes.size() || at + pattern.size() > bytes.size())
                    continue;
                bool fits = true;
                for (std::size_t j = 0; j < pattern.size(); ++j) {
                    const std::size_t p = at + j;
                    fits = fits && (pattern[j] == '\0' || (p >= e.start && p < e.end));
                }
                for (std::size_t j = 0; fits && j < pattern.size(); ++j)
                    bytes[at + j] = pattern[j];
            }
        }
    }
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(out, 0);
    EXPECT_EQ(ftruncate(out, static_cast<off_t>(bytes.size())), 0);
    for (const Extent& e : extents) {
        EXPECT_EQ(pwrite(out, bytes.data() + e.start, e.end - e.start, static_cast<off_t>(e.start)),
                  static_cast<ssize_t>(e.end - e.start));
    }
    close(out);
    return bytes;
}

// Bytes of the file at path held in the page cache (on tmpfs: its pages).
// A hole that is read gets pages of zeros there; one left unread none.
inline std::size_t cached_bytes(int descriptor) {
    struct stat st;
    EXPECT_EQ(fstat(descriptor, &st), 0);
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0)
        return 0;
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

// Drops the pages of the holes of the file from the page cache, as a machine
// holds it that has not read them.
inline void drop_holes(int descriptor, const std::vector<Extent>& extents, std::size_t size) {
    auto drop = [&](std::size_t from, std::size_t to) {
        if (to > from) {
            EXPECT_EQ(posix_fadvise(descriptor, static_cast<off_t>(from),
                                    static_cast<off_t>(to - from), POSIX_FADV_DONTNEED),
                      0);
        }
    };
    std::size_t at = 0;
    for (const Extent& e : extents) {
        drop(at, e.start);
        at = e.end;
    }
    drop(at, size);
}

// What a run that reads no hole may leave in the page cache of the file:
// its data, and a few pages at the edges of each extent (a page of a
// larger one, a page the file system rounds to).
inline std::size_t cached_at_most(const std::vector<Extent>& extents) {
    std::size_t data = 0;
    for (const Extent& e : extents)
        data += e.end - e.start;
    return data + (extents.size() + 1) * 4 * FS_BLOCK;
}

inline std::int64_t allocated(int descriptor) {
    struct stat st;
    EXPECT_EQ(fstat(descriptor, &st), 0);
    return static_cast<std::int64_t>(st.st_blocks) * 512;
}

} // namespace sparse_file
