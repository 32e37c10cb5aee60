// The block scanner and the dispatching scanner against a brute-force count
// of occurrence positions, over inputs that put occurrences on every kind of
// block boundary.
#include "engine/block/block_scan.h"
#include "engine/dispatch.h"
#include "engine/scan.h"
#include "engine/search_tables.h"
#include "support/memory_sink.h"
#include "support/reference.h"
#include "support/tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace {

using Engine = std::int64_t (*)(Scan&, const SearchTables&);

struct NamedEngine {
    const char* name;
    Engine run;
};

// Both must count and report exactly alike; the dispatcher may take a
// different path when no per-match record is wanted, so every check runs with
// records on and off.
const NamedEngine kEngines[] = {{"block", block_scan_stream}, {"dispatch", scan_stream}};

using reference::occurrences;

std::string offset_records(const std::vector<std::int64_t>& positions) {
    std::string out;
    char line[32];
    for (std::int64_t p : positions) {
        std::snprintf(line, sizeof line, "0x%llx\n", static_cast<unsigned long long>(p));
        out += line;
    }
    return out;
}

enum class Source { pipe, file };

// An input the engines read: a file holding the data, or a pipe that a
// thread feeds in pieces of 1 to 7 bytes, so that reads come back short.
struct Input {
    int descriptor = -1;
    std::thread writer;
    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input() {
        if (writer.joinable()) {
            writer.join();
        }
        if (descriptor >= 0) {
            close(descriptor);
        }
    }
};

void open_input(Input& input, const std::string& data, Source source) {
    if (source == Source::file) {
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        ASSERT_EQ(std::fflush(f), 0);
        input.descriptor = dup(fileno(f));
        std::fclose(f);
        ASSERT_EQ(lseek(input.descriptor, 0, SEEK_SET), 0);
        return;
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    input.descriptor = fds[0];
    input.writer = std::thread([fd = fds[1], data] {
        std::size_t piece = 1;
        for (std::size_t at = 0; at < data.size();) {
            const ssize_t w = ::write(fd, data.data() + at, std::min(piece, data.size() - at));
            if (w <= 0) {
                break;
            }
            at += static_cast<std::size_t>(w);
            piece = piece % 7 + 1;
        }
        ::close(fd);
    });
}

struct ScanResult {
    std::int64_t count = -1;
    std::string records;
    bool read_failed = false;
};

// Scans input with records of offsets only (no file name), so that every
// reported match is one "0x<offset>\n" line.
ScanResult scan(Engine engine, SearchTables& tables, int input, bool report) {
    ScanResult result;
    Scan context;
    context.records.show_location = report;
    context.records.show_offset = report;
    context.records.show_file_name = false;
    context.file_name = "input";
    context.input = input;
    context.sink = memory_sink(result.records);
    result.count = engine(context, tables);
    result.read_failed = context.read_failed;
    return result;
}

// Runs every engine over data, with and without records, and compares with
// the brute-force positions.
void expect_scans_match(SearchTables& tables, const std::string& data, const std::string& pattern,
                        bool ignore_case, Source source) {
    const std::vector<std::int64_t> expected = occurrences(data, pattern, ignore_case);
    const std::string expected_records = offset_records(expected);
    for (const NamedEngine& engine : kEngines) {
        for (bool report : {false, true}) {
            SCOPED_TRACE(std::string(engine.name) + (report ? " with records" : " count only"));
            Input input;
            open_input(input, data, source);
            ScanResult result = scan(engine.run, tables, input.descriptor, report);
            EXPECT_EQ(result.count, static_cast<std::int64_t>(expected.size()));
            EXPECT_EQ(result.records, report ? expected_records : "");
            EXPECT_FALSE(result.read_failed);
        }
    }
}

std::string to_bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) {
        s.push_back(static_cast<char>(v));
    }
    return s;
}

TEST(SearchTablesTest, ExactTablesKeepTheRightmostShiftAndMarkTheLastByte) {
    auto tables = tables_for("abcab", false);
    EXPECT_EQ(tables->pattern_length, 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tables->pattern), 5), "abcab");
    EXPECT_FALSE(tables->ignore_case);
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        int expected = 5;
        if (byte == 'a') {
            expected = 1;
        } else if (byte == 'c') {
            expected = 2;
        } else if (byte == 'b') {
            expected = MATCH_SHIFT;
        }
        EXPECT_EQ(tables->skip_table[byte], expected);
        EXPECT_EQ(tables->fold_table[byte], byte);
    }
}

TEST(SearchTablesTest, IgnoreCaseLowersThePatternAndGivesUpperCaseTheSameShifts) {
    auto tables = tables_for("Ab", true);
    EXPECT_EQ(tables->pattern_length, 2);
    EXPECT_EQ(tables->pattern[0], 'a');
    EXPECT_EQ(tables->pattern[1], 'b');
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        int expected = 2;
        if (byte == 'a' || byte == 'A') {
            expected = 1;
        } else if (byte == 'b' || byte == 'B') {
            expected = MATCH_SHIFT;
        }
        EXPECT_EQ(tables->skip_table[byte], expected);
        const int folded = (byte >= 'A' && byte <= 'Z') ? byte + 32 : byte;
        EXPECT_EQ(tables->fold_table[byte], folded);
    }
}

TEST(SearchTablesTest, HighBytesAndNulHaveNoCase) {
    // 0xC9 and 0xE9 differ by the case bit, like A and a, yet never fold.
    auto tables = tables_for(to_bytes({0xC9, 0x00, 'Z'}), true);
    EXPECT_EQ(tables->pattern[0], 0xC9);
    EXPECT_EQ(tables->pattern[1], 0x00);
    EXPECT_EQ(tables->pattern[2], 'z');
    EXPECT_EQ(tables->skip_table[0xC9], 2);
    EXPECT_EQ(tables->skip_table[0xE9], 3);
    EXPECT_EQ(tables->skip_table[0x00], 1);
    EXPECT_EQ(tables->skip_table[int{'z'}], MATCH_SHIFT);
    EXPECT_EQ(tables->skip_table[int{'Z'}], MATCH_SHIFT);
    EXPECT_EQ(tables->fold_table[0xC9], 0xC9);
    EXPECT_EQ(tables->fold_table[0xE9], 0xE9);
}

struct FixedCase {
    const char* name;
    std::string pattern;
    std::string data;
    bool ignore_case;
    std::vector<std::int64_t> offsets;
};

TEST(ScanStreamTest, SmallFixturesGiveTheExpectedOffsets) {
    const std::vector<FixedCase> cases = {
        {"empty input", "a", "", false, {}},
        {"input shorter than the pattern", "abc", "ab", false, {}},
        {"input equal to the pattern", "abc", "abc", false, {0}},
        {"overlapping runs", "aa", "aaaa", false, {0, 1, 2}},
        {"overlapping period", "aba", "ababa", false, {0, 2}},
        {"case differs without -i", "Ab", "ab aB AB Ab", false, {9}},
        {"every case with -i", "Ab", "ab aB AB Ab", true, {0, 3, 6, 9}},
        {"high bytes never fold", to_bytes({0xC9}), to_bytes({0xC9, 0xE9, 0xC9}), true, {0, 2}},
        {"lower high byte", to_bytes({0xE9}), to_bytes({0xC9, 0xE9, 0xC9}), true, {1}},
        {"bytes next to the letters do not fold", "a", "@[`{Aa", true, {4, 5}},
        {"pattern ending in NUL", to_bytes({'x', 0}), to_bytes({0, 'x', 0, 'x', 0}), false, {1, 3}},
    };
    for (const FixedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The brute-force count must agree with the hand-made answer first.
        ASSERT_EQ(occurrences(c.data, c.pattern, c.ignore_case), c.offsets);
        auto tables = tables_for(c.pattern, c.ignore_case);
        expect_scans_match(*tables, c.data, c.pattern, c.ignore_case, Source::file);
    }
}

TEST(ScanStreamTest, DenseOccurrencesOverManyBlocks) {
    struct Dense {
        std::string pattern;
        std::string data;
    };
    const std::vector<Dense> cases = {
        {"a", std::string(1537, 'a')},
        {"aa", std::string(2049, 'a')},
        {std::string(128, 'a'), std::string(3000, 'a')},
        {std::string(127, 'a'), std::string(1030, 'a')},
        {std::string(128, '\0'), std::string(2600, '\0')},
        {"abab",
         [] {
             std::string s;
             for (int i = 0; i < 1500; ++i) {
                 s += "ab";
             }
             return s;
         }()},
    };
    for (const Dense& c : cases) {
        SCOPED_TRACE("pattern length " + std::to_string(c.pattern.size()));
        auto tables = tables_for(c.pattern, false);
        expect_scans_match(*tables, c.data, c.pattern, false, Source::pipe);
        expect_scans_match(*tables, c.data, c.pattern, false, Source::file);
    }
}

// Random inputs over small alphabets that hold NUL, high bytes and letters of
// both cases, with occurrences planted on either side of each block boundary
// and at both ends of the input.
void expect_random_rounds(std::uint32_t seed, int rounds, std::size_t min_size,
                          std::size_t max_size, bool files_only = false) {
    std::mt19937 random(seed);
    const std::string alphabet =
        to_bytes({'a', 'A', 0x00, 0x80, 0xC9, 0xE9, 0xFF, 'b', 'B', '@', '[', '`', '{', 'z', 'Z'});
    const std::vector<int> lengths = {1, 2, 3, 4, 7, 16, 31, 64, 100, 127, 128};
    for (int round = 0; round < rounds; ++round) {
        const bool ignore_case = round % 2 == 1;
        const int pattern_length =
            round % 3 == 0 ? lengths[static_cast<std::size_t>(round / 3) % lengths.size()]
                           : 1 + static_cast<int>(random() % MAX_PATTERN);
        // A small alphabet for short patterns, so that they also occur by chance.
        const std::size_t alphabet_size =
            2 + random() % (pattern_length <= 4 ? 4 : alphabet.size() - 1);
        auto pick = [&] { return alphabet[random() % alphabet_size]; };
        std::string pattern;
        for (int i = 0; i < pattern_length; ++i) {
            pattern.push_back(pick());
        }
        const std::size_t size = min_size + random() % (max_size - min_size + 1);
        std::string data;
        for (std::size_t i = 0; i < size; ++i) {
            data.push_back(pick());
        }
        auto plant = [&](std::size_t at) {
            if (at + pattern.size() > data.size()) {
                return;
            }
            for (std::size_t j = 0; j < pattern.size(); ++j) {
                char c = pattern[j];
                // With -i, plant the letters in a random case.
                const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                if (ignore_case && letter && random() % 2) {
                    c = static_cast<char>(c ^ 0x20);
                }
                data[at + j] = c;
            }
        };
        const std::size_t step = static_cast<std::size_t>(BLOCK_SIZE + 1 - pattern_length);
        for (std::size_t block = 0; block * step + BLOCK_SIZE <= data.size(); ++block) {
            // From "ends on the block's last byte" to "starts just after it".
            const std::size_t first = block * step + BLOCK_SIZE - pattern.size();
            plant(first + random() % (pattern.size() + 1));
        }
        if (data.size() >= pattern.size() && random() % 2) {
            plant(0);
            plant(data.size() - pattern.size());
        }
        SCOPED_TRACE("round " + std::to_string(round) + ", pattern length " +
                     std::to_string(pattern_length) + ", input length " +
                     std::to_string(data.size()));
        auto tables = tables_for(pattern, ignore_case);
        expect_scans_match(*tables, data, pattern, ignore_case,
                           !files_only && round % 4 < 2 ? Source::pipe : Source::file);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(ScanStreamTest, RandomInputsAgreeWithBruteForce) {
    expect_random_rounds(20261222, 240, 0, 3200);
}

// Inputs of many raw reads, and some long enough for the fast path to choose
// its filter bytes again on the data, part-way through the input.
TEST(ScanStreamTest, LongRandomInputsAgreeWithBruteForce) {
    expect_random_rounds(1222, 16, 16 * 1024, 300 * 1024);
    expect_random_rounds(4096, 4, 4 * 1024 * 1024 + 1, 6 * 1024 * 1024, true);
}

// Every boundary position for one pattern length, one occurrence at a time,
// so that a miss points at the exact offset.
TEST(ScanStreamTest, SingleOccurrenceAtEveryOffsetAroundTheFirstBoundaries) {
    for (int pattern_length : {1, 2, 4, 128}) {
        std::string pattern;
        for (int i = 0; i < pattern_length; ++i) {
            pattern.push_back(static_cast<char>(i == pattern_length - 1 ? 0x00 : 0x80 + i % 100));
        }
        auto tables = tables_for(pattern, false);
        const std::size_t step = static_cast<std::size_t>(BLOCK_SIZE + 1 - pattern_length);
        for (std::size_t block = 0; block < 2; ++block) {
            for (int d = 0; d <= pattern_length; d += (pattern_length > 8 ? 7 : 1)) {
                const std::size_t at = block * step + BLOCK_SIZE - pattern.size() + d;
                std::string data(2 * BLOCK_SIZE + 300, 'q');
                data.replace(at, pattern.size(), pattern);
                SCOPED_TRACE("pattern length " + std::to_string(pattern_length) + " at " +
                             std::to_string(at));
                expect_scans_match(*tables, data, pattern, false, Source::file);
                // The same occurrence as the very end of the input.
                expect_scans_match(*tables, data.substr(0, at + pattern.size()), pattern, false,
                                   Source::pipe);
            }
        }
    }
}

TEST(ScanStreamTest, ShortInputAfterALongOneSeesNothingOfIt) {
    // The long input leaves 'd' bytes all over any buffer, up to its end; an
    // engine that looked past the short input's end would complete "abcd"
    // from them.
    for (bool ignore_case : {false, true}) {
        auto tables = tables_for("abcd", ignore_case);
        const std::string long_input = "abcd" + std::string(300000, 'd');
        for (const NamedEngine& engine : kEngines) {
            for (bool report : {false, true}) {
                SCOPED_TRACE(std::string(engine.name) + (report ? " with records" : ""));
                Input first;
                open_input(first, long_input, Source::file);
                ScanResult long_result = scan(engine.run, *tables, first.descriptor, report);
                EXPECT_EQ(long_result.count, 1);
                for (const char* short_input : {"abc", "", "xabc"}) {
                    Input second;
                    open_input(second, short_input, Source::file);
                    ScanResult short_result = scan(engine.run, *tables, second.descriptor, report);
                    EXPECT_EQ(short_result.count, 0) << short_input;
                    EXPECT_EQ(short_result.records, "") << short_input;
                }
            }
        }
    }
}

TEST(ScanStreamTest, ScanStartsAtTheInputsCurrentOffset) {
    // Bytes already taken from the input belong to the caller; offsets count
    // from where the scan began.
    std::string data =
        "needle" + std::string(700, '.') + "needle" + std::string(20000, '.') + "needle";
    auto tables = tables_for("needle", false);
    const std::vector<std::int64_t> expected =
        occurrences(data.substr(3), "needle", false); // the first one is cut
    ASSERT_EQ(expected.size(), 2u);
    for (const NamedEngine& engine : kEngines) {
        for (bool report : {false, true}) {
            SCOPED_TRACE(std::string(engine.name) + (report ? " with records" : ""));
            Input input;
            open_input(input, data, Source::file);
            ASSERT_EQ(lseek(input.descriptor, 3, SEEK_SET), 3);
            ScanResult result = scan(engine.run, *tables, input.descriptor, report);
            EXPECT_EQ(result.count, 2);
            EXPECT_EQ(result.records, report ? offset_records(expected) : "");
        }
    }
}

TEST(ScanStreamTest, ShortUnderlyingReadsChangeNothing) {
    std::string data;
    for (int i = 0; i < 400; ++i) {
        data += "xxWXYZ" + std::string(static_cast<std::size_t>(i % 11), 'W');
    }
    auto tables = tables_for("WXYZ", false);
    const std::string expected = offset_records(occurrences(data, "WXYZ", false));
    for (const NamedEngine& engine : kEngines) {
        for (bool report : {false, true}) {
            SCOPED_TRACE(std::string(engine.name) + (report ? " with records" : ""));
            Input input;
            open_input(input, data, Source::pipe);
            ScanResult result = scan(engine.run, *tables, input.descriptor, report);
            EXPECT_EQ(result.count, 400);
            EXPECT_EQ(result.records, report ? expected : "");
            EXPECT_FALSE(result.read_failed);
        }
    }
}

// /proc/self/mem reads a hole in the address space as an error: the data
// lies at the end of a mapped page, and the read after it fails with EIO.
TEST(ScanStreamTest, ReadErrorIsFlaggedAndTheCountCoversWhatWasRead) {
    std::string data = std::string(1000, '.') + "needle" + std::string(600, '.') + "needle";
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    ASSERT_LE(data.size(), page);
    auto* area = static_cast<char*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    char* const start = area + page - data.size();
    std::memcpy(start, data.data(), data.size());
    ASSERT_EQ(munmap(area + page, page), 0);
    auto tables = tables_for("needle", false);
    for (const NamedEngine& engine : kEngines) {
        for (bool report : {false, true}) {
            SCOPED_TRACE(std::string(engine.name) + (report ? " with records" : ""));
            const int input = open("/proc/self/mem", O_RDONLY);
            if (input < 0) {
                GTEST_SKIP() << "/proc/self/mem cannot be opened here";
            }
            ASSERT_EQ(
                lseek(input, static_cast<off_t>(reinterpret_cast<std::uintptr_t>(start)), SEEK_SET),
                static_cast<off_t>(reinterpret_cast<std::uintptr_t>(start)));
            ScanResult result = scan(engine.run, *tables, input, report);
            close(input);
            EXPECT_EQ(result.count, 2);
            EXPECT_EQ(result.records, report ? "0x3e8\n0x646\n" : "");
            EXPECT_TRUE(result.read_failed);
        }
    }
    munmap(area, page);
}

TEST(ScanStreamTest, ReadErrorOnTheFirstReadOfARealFile) {
    // Reading this process's memory at address 0 fails with EIO.
    auto tables = tables_for("a", false);
    for (const NamedEngine& engine : kEngines) {
        SCOPED_TRACE(engine.name);
        const int input = open("/proc/self/mem", O_RDONLY);
        if (input < 0) {
            GTEST_SKIP() << "/proc/self/mem cannot be opened here";
        }
        ScanResult result = scan(engine.run, *tables, input, true);
        close(input);
        EXPECT_EQ(result.count, 0);
        EXPECT_EQ(result.records, "");
        EXPECT_TRUE(result.read_failed);
    }
}

} // namespace
