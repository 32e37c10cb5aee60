// Sparse files, one large enough to be split across the CPUs and one too
// small to be mapped for speed, searched by name and as a regular standard
// input (from its start and from an offset), and the same bytes through a
// pipe, where there are no holes to ask about: each prints what the
// reference finds in every byte, and none reads a hole. Then a file with
// more holes than a mapping covers, searched, replaced and replaced in place.
#include "support/cli.h"
#include "support/reference.h"
#include "support/sparse_file.h"
#include "support/tmpfs.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::string;

// Extents of data, the needle at and across their edges, with zeros next to
// it on the hole's side; the last one ends the file.
struct Layout {
    std::size_t size;
    std::vector<std::array<std::size_t, 2>> extents;
};

const Layout LARGE = {
    (12 << 20) + 123,
    {{1 << 20, (1 << 20) + 8192}, {(5 << 20) + 4096, 9 << 20}, {12 << 20, (12 << 20) + 123}}};
// Below the size from which a file is mapped for speed, with more of it in
// holes than the slack a run is allowed in the page cache.
const Layout SMALL = {(200 << 10) + 123,
                      {{8 << 10, 16 << 10}, {68 << 10, 100 << 10}, {200 << 10, (200 << 10) + 123}}};

// In a scratch directory under parent. The pages of the holes are dropped
// from the page cache before each run that reads the file itself, and none
// is there after it, nor (on tmpfs) given to the file.
void check_searches(const std::string& parent, const Layout& layout) {
    ScratchDir dir(parent);
    const std::size_t size = layout.size;
    Bytes bytes(size, '\0');
    const auto& extents = layout.extents;
    const int out = open(dir.at("sparse").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(out, 0);
    ASSERT_EQ(ftruncate(out, static_cast<off_t>(size)), 0);
    for (const auto& e : extents) {
        for (std::size_t i = e[0]; i < e[1]; ++i)
            bytes[i] = "needle, a needle\n"[i % 17];
        bytes.replace(e[0], 4, "dle!");
        bytes.replace(e[1] - 4, 4, "need");
        ASSERT_EQ(pwrite(out, bytes.data() + e[0], e[1] - e[0], static_cast<off_t>(e[0])),
                  static_cast<ssize_t>(e[1] - e[0]));
    }
    ASSERT_EQ(close(out), 0);
    const int sparse = open(dir.at("sparse").c_str(), O_RDONLY);
    ASSERT_GE(sparse, 0);
    const std::int64_t blocks = sparse_file::allocated(sparse);
    EXPECT_LT(blocks, static_cast<std::int64_t>(size / 2));
    std::vector<sparse_file::Extent> data;
    for (const auto& e : extents)
        data.push_back({e[0], e[1]});
    auto cold = [&] { sparse_file::drop_holes(sparse, data, size); };
    auto no_hole_read = [&] {
        EXPECT_LE(sparse_file::cached_bytes(sparse), sparse_file::cached_at_most(data));
        EXPECT_EQ(sparse_file::allocated(sparse), blocks);
    };

    struct Form {
        Args options;
        Bytes pattern;
        bool ignore_case;
        reference::RecordFlags flags;
        bool records;
    };
    const Bytes zeros_needle = Bytes(2, '\0') + "need";
    const Form forms[] = {
        {{"-i", "-sNEEDLE"}, "needle", true, {true, false, false, false, 0}, false},
        {{"-b", "-sneedle"}, "needle", false, {true, true, false, false, 0}, true},
        {{"-b", "-x32", "-s:000:000need"},
         zeros_needle,
         false,
         {true, true, false, true, 32},
         true},
        {{"-c16", "-sdle!:000"}, Bytes("dle!\0", 5), false, {true, false, true, false, 16}, true},
        {{"-s:000:000:000"}, Bytes(3, '\0'), false, {true, false, false, false, 0}, false},
    };
    const std::size_t skipped = 5000;
    for (const Form& form : forms) {
        SCOPED_TRACE(form.options.back());
        Args named = form.options;
        named.push_back("sparse");
        cold();
        const RunResult by_name = dir.run(named);
        no_hole_read();
        EXPECT_TRUE(by_name.out == reference::search_output(form.flags, form.records, "sparse",
                                                            bytes, form.pattern, form.ignore_case));
        EXPECT_EQ(by_name.status, 0);

        Args filter = form.options;
        filter.insert(filter.begin(), "-F");
        const Bytes from_start = reference::search_output(form.flags, form.records, "stdin", bytes,
                                                          form.pattern, form.ignore_case);
        RunOptions piped;
        piped.stdin_data = bytes;
        const RunResult through_pipe = dir.run(filter, piped);
        EXPECT_TRUE(through_pipe.err == from_start);
        EXPECT_EQ(through_pipe.status, 0);

        // A regular standard input, from its start and from an offset (a
        // reader before brepl took the first bytes).
        for (const std::size_t offset : {std::size_t{0}, skipped}) {
            SCOPED_TRACE(offset);
            std::string command = "exec < sparse; ";
            if (offset > 0)
                command +=
                    "/bin/dd bs=" + std::to_string(offset) + " count=1 of=/dev/null 2>/dev/null; ";
            command += "exec \"$0\"";
            for (const std::string& option : filter)
                command += " '" + option + "'";
            RunOptions shell;
            shell.binary = "/bin/sh";
            cold();
            const RunResult regular = dir.run({"-c", command, brepl_binary()}, shell);
            no_hole_read();
            EXPECT_TRUE(regular.err ==
                        (offset == 0 ? from_start
                                     : reference::search_output(form.flags, form.records, "stdin",
                                                                bytes.substr(offset), form.pattern,
                                                                form.ignore_case)));
            EXPECT_EQ(regular.status, 0);
        }
    }
    close(sparse);
}

TEST(SparseSearch, ByNameStdinAndPipeAgreeWithTheReference) {
    for (const Layout* layout : {&LARGE, &SMALL}) {
        SCOPED_TRACE(layout->size);
        check_searches(std::filesystem::temp_directory_path().string(), *layout);
    }
}

// tmpfs gives a page to a hole read through a shared mapping.
TEST(SparseSearch, OnTmpfsNoHoleIsReadOrGivenAPage) {
    Tmpfs fs(64 << 20);
    if (!fs.dir)
        GTEST_SKIP() << fs.skipped;
    for (const Layout* layout : {&LARGE, &SMALL}) {
        SCOPED_TRACE(layout->size);
        check_searches(fs.dir->path, *layout);
    }
}

// Files that are holes from end to end, or but for a last byte, past the size
// from which the search tries its filter bytes on a sample of the data: a
// sample of nothing must not be read.
TEST(SparseSearch, FilesWithoutDataBeforeTheirEnd) {
    ScratchDir dir;
    struct Case {
        std::size_t size;
        Bytes tail;
        Args options;
        Bytes out;
    };
    const Case cases[] = {
        {4 << 20, "", {"-sfoo"}, ""},
        {16 << 20, "", {"-b", "-sfoo"}, ""},
        {(16 << 20) + 3, "foo", {"-b", "-sfoo"}, "holes: 0x1000000\nholes: 1 match found\n"},
        {(4 << 20) + 3, "foo", {"-i", "-sFOO"}, "holes: 1 match found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + c.options.back());
        const std::string path = dir.at("holes");
        unlink(path.c_str());
        const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(out, 0);
        ASSERT_EQ(ftruncate(out, static_cast<off_t>(c.size)), 0);
        ASSERT_EQ(
            pwrite(out, c.tail.data(), c.tail.size(), static_cast<off_t>(c.size - c.tail.size())),
            static_cast<ssize_t>(c.tail.size()));
        ASSERT_EQ(close(out), 0);
        for (const int cpus : {0, 1}) {
            RunOptions options;
            options.cpus = cpus;
            Args args = c.options;
            args.push_back("holes");
            const RunResult r = dir.run(args, options);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        }
    }
}

// More holes than a mapping covers: such a file is read with its holes
// given as zeros, by every path, and a match across an edge is still found.
TEST(SparseSearch, MoreHolesThanAMappingCoversAreNotRead) {
    ScratchDir dir;
    constexpr std::size_t EXTENTS = 4600;
    constexpr std::size_t EXTENT = 4096;
    constexpr std::size_t STEP = 5 * EXTENT; // each extent and the hole after it
    const std::size_t size = EXTENTS * STEP;
    Bytes bytes(size, '\0');
    const std::string path = dir.at("holes");
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(out, 0);
    ASSERT_EQ(ftruncate(out, static_cast<off_t>(size)), 0);
    std::vector<sparse_file::Extent> data;
    for (std::size_t k = 0; k < EXTENTS; ++k) {
        const std::size_t start = k * STEP + EXTENT; // a hole first
        for (std::size_t i = 0; i < EXTENT; ++i)
            bytes[start + i] = "needle, a needle\n"[(i + k) % 17];
        bytes.replace(start, 3, "le!");
        bytes.replace(start + EXTENT - 4, 4, "need");
        ASSERT_EQ(pwrite(out, bytes.data() + start, EXTENT, static_cast<off_t>(start)),
                  static_cast<ssize_t>(EXTENT));
        data.push_back({start, start + EXTENT});
    }
    ASSERT_EQ(fsync(out), 0);
    ASSERT_EQ(close(out), 0);
    const int holes = open(path.c_str(), O_RDONLY);
    ASSERT_GE(holes, 0);
    if (sparse_file::allocated(holes) > static_cast<std::int64_t>(size / 2)) {
        close(holes);
        GTEST_SKIP() << "this file system keeps no holes";
    }
    const std::int64_t blocks = sparse_file::allocated(holes);
    // The data and little more: each extent is one page of its own.
    const std::size_t at_most = EXTENTS * EXTENT + (1 << 20);
    auto cold = [&] { sparse_file::drop_holes(holes, data, size); };

    const Bytes needle = Bytes(2, '\0') + "le!";
    const reference::RecordFlags offsets{true, true, false, false, 0};
    cold();
    RunResult r = dir.run({"-b", "-s:000:000le!", "holes"});
    EXPECT_LE(sparse_file::cached_bytes(holes), at_most);
    EXPECT_TRUE(r.out == reference::search_output(offsets, true, "holes", bytes, needle, false));
    EXPECT_EQ(r.status, 0);

    const std::vector<std::int64_t> taken = reference::replaced(bytes, "need", false);
    const Bytes replaced = reference::replace(bytes, "need", "NEED", taken);
    const std::string changed = "holes: " + std::to_string(taken.size()) + " occurrences changed\n";
    cold();
    r = dir.run({"-sneed", "-rNEED", "holes", "out"});
    EXPECT_LE(sparse_file::cached_bytes(holes), at_most);
    EXPECT_EQ(r.out, changed);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(dir.read("out") == replaced);

    cold();
    r = dir.run({"-o", "-sneed", "-rNEED", "holes"});
    EXPECT_LE(sparse_file::cached_bytes(holes), at_most); // the old file, still open here
    EXPECT_EQ(r.out, changed);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(dir.read("holes") == replaced);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_LE(static_cast<std::int64_t>(st.st_blocks) * 512, blocks);
    close(holes);
}

} // namespace
