// The fast path against references: every kernel against a brute-force
// search, and the streaming counter and replacement against the block engine
// on random inputs, with read sizes that put the fast path's own buffer
// boundaries next to the engine's block boundaries.
#include "engine/block/block_replace.h"
#include "engine/block/block_scan.h"
#include "engine/dispatch.h"
#include "engine/io/raw_io.h"
#include "engine/kernel/kernel.h"
#include "engine/scan.h"
#include "engine/search_tables.h"
#include "engine/stream/stream_replace.h"
#include "engine/stream/stream_scan.h"
#include "support/cli.h"
#include "support/memory_sink.h"
#include "support/reference.h"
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
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::string;

// The pointer borrows the string's storage, so it holds only while the string lives unchanged. A
// temporary, as in bytes_of("o"), lasts until the end of the full expression, which covers the
// call it is passed to. The length has to travel separately, because the bytes may contain NUL.
const std::uint8_t* bytes_of(const Bytes& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Starts are narrowed to 32 bits so that they compare directly with the batches a kernel's find
// fills. The inputs built here are far too short for that to lose anything.
std::vector<std::uint32_t> brute_force_starts(const Bytes& data, const Bytes& pattern,
                                              bool ignore_case) {
    std::vector<std::uint32_t> starts;
    for (std::int64_t start : reference::occurrences(data, pattern, ignore_case))
        starts.push_back(static_cast<std::uint32_t>(start));
    return starts;
}

// Random cases biased towards what breaks searchers: few distinct bytes (so
// occurrences are dense and overlap), NUL, high bytes, letters in both cases,
// periodic patterns, and copies of the pattern planted with random case.
struct CaseMaker {
    // Every draw advances this one generator, so adding, removing or reordering a call changes all
    // the cases after it. The fixed seeds of the tests make a failing round number reproducible.
    std::mt19937 rng;
    explicit CaseMaker(unsigned seed) : rng(seed) {}

    // Gives a number from 0 to n - 1, and 0 for n of 0, where the modulo would be undefined.
    std::size_t below(std::size_t n) {
        return n == 0 ? 0 : rng() % n;
    }

    // An alphabet of 0 means any of the 256 byte values; 1 to 10 means that many entries from the
    // front of the table, so 3 gives 'a', 'A' or 'b'. Callers must not pass more than 10, the
    // table's length.
    unsigned char random_byte(int alphabet) {
        static const unsigned char small[] = {'a', 'A', 'b', 'B', 0x00, 0xff, 0xc9, 0xe9, 'z', '@'};
        if (alphabet == 0)
            return static_cast<unsigned char>(rng());
        return small[below(static_cast<std::size_t>(alphabet))];
    }

    // Picks a period of 1 to 4, then makes about one byte in three a copy of the byte one period
    // back, so the result is only loosely periodic. The test on i keeps the index from going below
    // zero for the first period bytes. A length of 0 gives an empty string, which the replacement
    // tests use.
    Bytes pattern(std::size_t length, int alphabet) {
        Bytes p;
        const std::size_t period = 1 + below(4);
        for (std::size_t i = 0; i < length; ++i)
            p += static_cast<char>(below(3) == 0 && i >= period ? p[i - period]
                                                                : random_byte(alphabet));
        return p;
    }

    // Fills the string at random, then writes between 0 and 1 + length / 64 copies of the pattern
    // over it: up to 7 for 400 bytes. Copies may overwrite one another and the random bytes may
    // match too, so the number planted is no expected count. A pattern longer than the data is not
    // planted at all.
    Bytes data(std::size_t length, const Bytes& pattern, int alphabet, bool flip_case) {
        Bytes d;
        for (std::size_t i = 0; i < length; ++i)
            d += static_cast<char>(random_byte(alphabet));
        const std::size_t plants = below(2 + length / 64);
        for (std::size_t n = 0; n < plants && pattern.size() <= length; ++n) {
            // The + 1 allows a plant that ends exactly on the last byte, and the only possible
            // position when pattern and data are equally long.
            const std::size_t at = below(length - pattern.size() + 1);
            for (std::size_t j = 0; j < pattern.size(); ++j) {
                char c = pattern[j];
                // Flipping bit 0x20 switches the case of an ASCII letter, 'A' (0x41) to 'a'
                // (0x61). The test for a letter keeps other bytes as they are, and the cast is
                // needed because isalpha is undefined for negative char values.
                if (flip_case && std::isalpha(static_cast<unsigned char>(c)) && below(2) == 0)
                    c = static_cast<char>(c ^ 0x20);
                d[at + j] = c;
            }
        }
        return d;
    }
};

std::vector<const FastKernel*> kernels() {
    const FastKernel* list[8];
    const int n = available_fast_kernels(list, 8);
    return {list, list + n};
}

// Collects all starts from the given position by calling find until no whole pattern fits: with 10
// bytes of data and a pattern of 3, the last position tried is 7. The small batch makes dense data
// take many calls, so resuming after a full batch is tested too.
std::vector<std::uint32_t> kernel_starts(const FastKernel& kernel, const FastPattern& fast,
                                         const Bytes& data, std::size_t from) {
    std::vector<std::uint32_t> all;
    std::uint32_t batch[FAST_FIND_MIN_CAPACITY];
    const std::size_t length = static_cast<std::size_t>(fast.length);
    while (from + length <= data.size()) {
        // The position goes in by value and comes back through the last argument as the place to
        // resume. A kernel has to move it forward even when it finds nothing, or this loop would
        // not end.
        const std::size_t found = kernel.find(fast, bytes_of(data), data.size(), from, batch,
                                              FAST_FIND_MIN_CAPACITY, &from);
        all.insert(all.end(), batch, batch + found);
    }
    return all;
}

// Computes the expected starts once, then holds each kernel to them in four ways: counting with
// two filter bytes, counting with three, finding from the beginning, and finding from a third of
// the way in.
void expect_kernels_agree(const Bytes& data, const Bytes& pattern, bool ignore_case) {
    auto tables = tables_for(pattern, ignore_case);
    FastPattern fast;
    build_fast_pattern(fast, *tables);
    const std::vector<std::uint32_t> want = brute_force_starts(data, pattern, ignore_case);
    for (const FastKernel* kernel : kernels()) {
        SCOPED_TRACE(kernel->name);
        EXPECT_EQ(kernel->count(fast, bytes_of(data), data.size()),
                  static_cast<std::int64_t>(want.size()));
        // The third byte is added to a copy, so that the find checks below still run with the pair
        // alone.
        FastPattern three = fast;
        add_third_filter_byte(three);
        EXPECT_EQ(kernel->count(three, bytes_of(data), data.size()),
                  static_cast<std::int64_t>(want.size()))
            << "three filter bytes";
        EXPECT_EQ(kernel_starts(*kernel, fast, data, 0), want);
        // Starting part-way must skip exactly the starts before it.
        const std::size_t from = data.size() / 3;
        // The cut goes by where an occurrence starts, not where it ends: with starts 0, 1, 2, 3
        // and from 2, the tail is 2, 3, even if the occurrence at 1 reaches past position 2.
        std::vector<std::uint32_t> tail;
        for (std::uint32_t s : want)
            if (s >= from)
                tail.push_back(s);
        EXPECT_EQ(kernel_starts(*kernel, fast, data, from), tail);
    }
}

TEST(FastKernel, SeedCasesAtEveryAlignment) {
    struct Seed {
        Bytes pattern;
        Bytes data;
        bool ignore_case;
    };
    // Strings holding NUL are given an explicit length, since construction from a literal alone
    // would stop at the first NUL. The bytes 0xc9 and 0xe9, like '[' (0x5b) and '{' (0x7b), differ
    // by 0x20 just as the two cases of a letter do, so a kernel that folds case by that bit alone
    // would confuse them.
    const Seed seeds[] = {
        {"a", "aaaa", false},
        {"aa", "aaaaa", false},
        {"aba", "ababa", false},
        {"e", "eeEeexe", true},
        {"Ab", "ab aB AB Ab", true},
        {Bytes("\xc9", 1), "\xc9\xe9\xc9", true},
        {Bytes("\0\xff", 2), Bytes("\0\xff\xff\0\0\xff", 6), false},
        {Bytes("x\0", 2), Bytes("x\0x\0", 4), false},
        {"[\\]^_`{", "[\\]^_`{ {[\\]^_`{", true}, // bytes next to the letters
        {Bytes(17, 'q'), Bytes(40, 'q'), false},
        {Bytes(32, 'Q') + "r", Bytes(70, 'q') + "R", true},
        {Bytes(128, 'z'), Bytes(300, 'z'), false},
    };
    for (const Seed& seed : seeds) {
        // Paddings from 0 to 70 put the data at every offset modulo 64 from the start of the
        // buffer. The padding after it varies from 0 to 6 bytes, so the distance from the last
        // match to the end changes as well.
        for (std::size_t pad = 0; pad <= 70; ++pad) {
            SCOPED_TRACE(testing::Message()
                         << "pattern of " << seed.pattern.size() << " bytes, padding " << pad);
            expect_kernels_agree(Bytes(pad, '-') + seed.data + Bytes(pad % 7, '-'), seed.pattern,
                                 seed.ignore_case);
        }
    }
}

TEST(FastKernel, RandomCasesMatchBruteForce) {
    CaseMaker make(12345);
    for (int round = 0; round < 3000; ++round) {
        const int alphabet = static_cast<int>(make.below(11));
        const bool ignore_case = make.below(2) == 0;
        // A quarter of the patterns are 1 to 128 bytes long, the others 1 to 10, since short ones
        // match far more often in random data.
        const std::size_t length = 1 + (make.below(4) == 0 ? make.below(128) : make.below(10));
        const Bytes pattern = make.pattern(length, alphabet);
        // The data is 0 to 399 bytes long, so it can be empty or shorter than the pattern, where a
        // kernel must report nothing without reading past the end.
        const Bytes data = make.data(make.below(400), pattern, alphabet, ignore_case);
        SCOPED_TRACE(testing::Message() << "round " << round);
        expect_kernels_agree(data, pattern, ignore_case);
        // Stopping at the first bad round keeps one kernel error from printing thousands of
        // failures; the trace above names the round.
        if (HasFailure())
            return;
    }
}

// Choosing the filter bytes on the data must pick a pair that passes fewer
// starts, and any pair must still give the exact count.
TEST(FastKernel, FilterChosenOnTheDataPassesFewerStartsAndCountsAlike) {
    // "ul" is everywhere, "s" and "t" are rare: the table's first choice
    // (u and l) is the worst pair for this data.
    Bytes data;
    while (data.size() < 3 * FILTER_SAMPLE_SIZE)
        data += "null full pull; ";
    // The filler repeats every 16 bytes and 997 leaves a remainder of 5, so the plants fall at
    // changing places in it. Eight bytes replace eight, and the loop's bound keeps them inside, so
    // the size does not change.
    for (std::size_t at = 100; at + 8 < data.size(); at += 997)
        data.replace(at, 8, "strtoull");
    auto tables = tables_for("strtoull", false);
    for (const FastKernel* kernel : kernels()) {
        SCOPED_TRACE(kernel->name);
        FastPattern fast;
        build_fast_pattern(fast, *tables);
        const std::size_t before = kernel->filter_hits(fast, bytes_of(data), data.size());
        tune_filter(fast, *kernel, bytes_of(data), data.size());
        // The filter only preselects starts, so fewer hits mean less checking but must not change
        // the count tested below. The division is in whole numbers: the untuned pair has to pass
        // at least 10 starts for this to be able to hold.
        EXPECT_LT(kernel->filter_hits(fast, bytes_of(data), data.size()), before / 10);
        const auto want =
            static_cast<std::int64_t>(brute_force_starts(data, "strtoull", false).size());
        EXPECT_EQ(kernel->count(fast, bytes_of(data), data.size()), want);
        // A third byte chosen on the data passes no more starts than the pair.
        FastPattern three = fast;
        add_third_filter_byte(three);
        tune_filter(three, *kernel, bytes_of(data), data.size());
        // A value of -1 stands for no third byte, so here one must have been kept. It must differ
        // from both of the pair, since repeating either would reject no further start.
        EXPECT_GE(three.rare_third, 0);
        EXPECT_NE(three.rare_third, three.rare_first);
        EXPECT_NE(three.rare_third, three.rare_second);
        EXPECT_LE(kernel->filter_hits(three, bytes_of(data), data.size()),
                  kernel->filter_hits(fast, bytes_of(data), data.size()));
        EXPECT_EQ(kernel->count(three, bytes_of(data), data.size()), want);
        // Where the pair alone is rare enough, the third byte is dropped.
        Bytes rare_pair;
        while (rare_pair.size() < FILTER_SAMPLE_SIZE)
            rare_pair += "null full pull; ";
        rare_pair.replace(100, 8, "strtoull");
        // A newly built pattern is needed here, as the tuning above has already changed the
        // earlier ones in place.
        FastPattern dropped;
        build_fast_pattern(dropped, *tables);
        add_third_filter_byte(dropped);
        tune_filter(dropped, *kernel, bytes_of(rare_pair), rare_pair.size());
        EXPECT_EQ(dropped.rare_third, -1);
        EXPECT_EQ(kernel->count(dropped, bytes_of(rare_pair), rare_pair.size()), 1);
    }
}

// Rewinds first, because a descriptor just written to stands at its end. Output written through a
// FILE must be flushed before this call, since only the descriptor is read. A read error ends the
// loop like the end of the file, and the caller then sees a short string.
Bytes contents_of(int descriptor) {
    Bytes s;
    char chunk[65536];
    ssize_t got;
    lseek(descriptor, 0, SEEK_SET);
    while ((got = read(descriptor, chunk, sizeof chunk)) > 0)
        s.append(chunk, static_cast<std::size_t>(got));
    return s;
}

// read_size 0 runs the block engine.
ScanOutcome run_scan(SearchTables& tables, const Bytes& data, Records records,
                     std::size_t read_size, std::int64_t expected_size = -1) {
    Scan context;
    show_records(context, records);
    // Each run opens and closes its own input, so the reading of one engine cannot move the file
    // position the other starts from.
    FILE* const input = file_holding(data);
    context.input = fileno(input);
    ScanOutcome outcome;
    context.sink = memory_sink(outcome.records);
    // The block engine takes its input from the context, while the fast path is given the
    // descriptor, the read size and the expected size as arguments. The expected size therefore
    // has no effect when read_size is 0.
    outcome.count =
        read_size == 0 ? block_scan_stream(context, tables)
                       : fast_scan_stream(context, tables, context.input, read_size, expected_size);
    std::fclose(input);
    return outcome;
}

// Runs both engines on the same tables and data, and takes the block engine's result as the right
// one. The records are compared as one string inside EXPECT_TRUE, so that a failure prints at most
// 2000 bytes of each.
void expect_scans_agree(const Bytes& data, const Bytes& pattern, bool ignore_case, Records records,
                        std::size_t read_size) {
    auto tables = tables_for(pattern, ignore_case);
    const ScanOutcome block = run_scan(*tables, data, records, 0);
    const ScanOutcome fast = run_scan(*tables, data, records, read_size);
    EXPECT_EQ(fast.count, block.count);
    EXPECT_TRUE(fast.records == block.records) << "records differ; block engine:\n"
                                               << block.records.substr(0, 2000) << "\nfast path:\n"
                                               << fast.records.substr(0, 2000);
}

// Reads of one byte split every occurrence of a longer pattern, so nothing is found unless bytes
// are carried from read to read. FAST_READ_SIZE has to stay last: the expected-size test leaves
// out the last entry by its index.
const std::size_t read_sizes[] = {1, 7, 300, 509, 4096, FAST_READ_SIZE};

TEST(FastScan, RandomInputsGiveTheBlockEnginesCountAndRecords) {
    CaseMaker make(777);
    for (int round = 0; round < 400; ++round) {
        const int alphabet = static_cast<int>(make.below(11));
        const bool ignore_case = make.below(2) == 0;
        const std::size_t length = 1 + (make.below(3) == 0 ? make.below(128) : make.below(8));
        const Bytes pattern = make.pattern(length, alphabet);
        // Lengths near multiples of the block stride, where the windows of
        // neighbouring blocks differ.
        const std::size_t stride = BLOCK_SIZE + 1 - length;
        // The size is 0 to 3 strides plus 0 to 2 * length + 2 bytes. For a pattern of 8 that is up
        // to 18 bytes past a stride, so the input ends before, on or just after an occurrence
        // lying across the edge. Half of the rounds take any size below 3000 instead.
        std::size_t size = make.below(4) * stride + make.below(2 * length + 3);
        if (make.below(2) == 0)
            size = make.below(3000);
        const Bytes data = make.data(size, pattern, alphabet, ignore_case);
        const Records records = record_kinds[make.below(std::size(record_kinds))];
        const std::size_t read_size = read_sizes[make.below(std::size(read_sizes))];
        SCOPED_TRACE(testing::Message()
                     << "round " << round << ", pattern of " << length << " bytes, input of "
                     << size << ", reads of " << read_size);
        expect_scans_agree(data, pattern, ignore_case, records, read_size);
        if (HasFailure())
            return;
    }
}

// The size an input had a moment ago saves only the read that would find
// its end: however wrong it is (the file grew or shrank since), the scan
// still reads to the end.
TEST(FastScan, AnExpectedSizeNeverCutsTheInputShort) {
    CaseMaker make(31337);
    for (int round = 0; round < 300; ++round) {
        // At least 1, so never the alphabet of all byte values. With 1, pattern and data are both
        // runs of 'a', and almost every position starts an occurrence.
        const int alphabet = 1 + static_cast<int>(make.below(5));
        const Bytes pattern = make.pattern(1 + make.below(8), alphabet);
        const Bytes data = make.data(make.below(6000), pattern, alphabet, false);
        // The sizes of the table but the last, which one read takes whole.
        const std::size_t read_size = read_sizes[make.below(std::size(read_sizes) - 1)];
        const auto size = static_cast<std::int64_t>(data.size());
        const auto read = static_cast<std::int64_t>(read_size);
        // An input of 1000 bytes read 300 at a time is tried with 1000, 0, 500, 999, 1001, 3000,
        // 299, 300, 601 and -1: right, too small, too large, and next to the edges of a read. The
        // -1 is what run_scan passes when no size is given; an empty input also reaches it through
        // size - 1.
        const std::int64_t expected_sizes[] = {size,     0,        size / 2, size - 1,     size + 1,
                                               size * 3, read - 1, read,     read * 2 + 1, -1};
        const std::int64_t expected = expected_sizes[make.below(std::size(expected_sizes))];
        const Records records = record_kinds[make.below(std::size(record_kinds))];
        SCOPED_TRACE(testing::Message() << "round " << round << ", input of " << size
                                        << ", reads of " << read_size << ", expected " << expected);
        auto tables = tables_for(pattern, false);
        const ScanOutcome fast = run_scan(*tables, data, records, read_size, expected);
        EXPECT_EQ(fast.count,
                  static_cast<std::int64_t>(brute_force_starts(data, pattern, false).size()));
        // Without offsets, context or hex, the scan only counts and must write nothing, so the
        // expected text is empty. Otherwise the whole text is compared, including the name "f",
        // which must be the one run_scan's records carry.
        const bool shown = records.offset || records.context || records.hex;
        const reference::RecordFlags flags{true, records.offset, records.context, records.hex,
                                           records.context_size};
        EXPECT_TRUE(fast.records ==
                    (shown ? reference::search_records(flags, "f", data, pattern, false) : ""));
        if (HasFailure())
            return;
    }
}

// Inputs larger than one raw read, so that matches and their blocks lie
// across the fast path's buffer refills.
TEST(FastScan, InputsSpanningSeveralRawReads) {
    CaseMaker make(99);
    const Bytes patterns[] = {"e", "ee", Bytes("\0\xff\0", 3), make.pattern(128, 2)};
    for (const Bytes& pattern : patterns) {
        for (const Records& records : {Records{}, Records{true, true, false, 40}}) {
            SCOPED_TRACE(testing::Message() << "pattern of " << pattern.size() << " bytes");
            // The alphabet of 4 gives only 'a', 'A', 'b' and 'B', so the first three patterns
            // occur just where they are planted. The extra 1000 bytes make the last read a short
            // one.
            Bytes data = make.data(FAST_READ_SIZE * 2 + 1000, pattern, 4, false);
            // Plants every 37 bytes from 300 before the first refill to 292 after it. Copies of
            // the 128-byte pattern partly overwrite the one before, so the expected result comes
            // from the block engine, not from the number of plants.
            for (std::size_t at = FAST_READ_SIZE - 300; at < FAST_READ_SIZE + 300; at += 37)
                data.replace(at, pattern.size(), pattern);
            expect_scans_agree(data, pattern, false, records, FAST_READ_SIZE);
        }
    }
}

// Inputs past the filter trial, so that the count's third filter byte is
// chosen (or dropped) on the data and then used across many reads.
TEST(FastScan, CountsPastTheFilterTrialAgree) {
    CaseMaker make(4242);
    const Bytes patterns[] = {"strtoull", "Sentinel", Bytes("\0\xff\0", 3), make.pattern(128, 4)};
    for (const Bytes& pattern : patterns) {
        for (const bool ignore_case : {false, true}) {
            SCOPED_TRACE(testing::Message() << "pattern of " << pattern.size() << " bytes");
            const std::size_t size = FILTER_TRIAL_AFTER + 3 * FAST_READ_SIZE + 1000;
            // The alphabet of 6 includes NUL and 0xff, so the three-byte pattern turns up by
            // chance about once in 216 positions, while "strtoull" and "Sentinel" appear only
            // where planted. The filter is thus tried on both dense and sparse data.
            Bytes data = make.data(size, pattern, 6, ignore_case);
            // The first plant lies 200 bytes before the point given by FILTER_TRIAL_AFTER and the
            // others follow it. A step of 100003 moves each plant on by 3 modulo 32, so their
            // alignment varies. Stopping 300 bytes early keeps even the 128-byte pattern inside
            // the data.
            for (std::size_t at = FILTER_TRIAL_AFTER - 200; at < size - 300; at += 100003)
                data.replace(at, pattern.size(), pattern);
            // One occurrence ends on the very last byte, where a scan that drops the remainder of
            // its final read would count one too few.
            data.replace(size - pattern.size(), pattern.size(), pattern);
            expect_scans_agree(data, pattern, ignore_case, Records{}, FAST_READ_SIZE);
        }
    }
}

struct ReplaceOutcome {
    std::int64_t count = 0;
    Bytes output;
};

// Runs one engine on temporary files and reads back what it wrote; as in run_scan, a read_size of
// 0 means the block engine. The length is passed on as 16 bits, far more than the 128 bytes the
// tests use at most.
ReplaceOutcome run_replace(SearchTables& tables, const Bytes& data, const Bytes& replacement,
                           std::size_t read_size) {
    FILE* input = file_holding(data);
    FILE* output = std::tmpfile();
    ReplaceOutcome outcome;
    if (read_size == 0) {
        Scan context;
        context.input = fileno(input);
        context.output = output;
        outcome.count = block_replace_stream(context, tables, bytes_of(replacement),
                                             static_cast<std::uint16_t>(replacement.size()));
        // The block engine writes through stdio, so its last bytes may still be in the FILE
        // buffer, and contents_of would miss them. The fast path is given the descriptor itself
        // and needs no flush.
        std::fflush(output);
    } else {
        Scan scan;
        outcome.count = fast_replace_stream(scan, tables, bytes_of(replacement),
                                            static_cast<std::uint16_t>(replacement.size()),
                                            fileno(input), fileno(output), read_size);
        EXPECT_FALSE(scan.read_failed);
    }
    outcome.output = contents_of(fileno(output));
    std::fclose(input);
    std::fclose(output);
    return outcome;
}

void expect_replacements_agree(const Bytes& data, const Bytes& pattern, bool ignore_case,
                               const Bytes& replacement, std::size_t read_size) {
    auto tables = tables_for(pattern, ignore_case);
    const ReplaceOutcome block = run_replace(*tables, data, replacement, 0);
    const ReplaceOutcome fast = run_replace(*tables, data, replacement, read_size);
    EXPECT_EQ(fast.count, block.count);
    // Only the sizes are printed on a failure, as the outputs can be large and hold any byte.
    EXPECT_TRUE(fast.output == block.output)
        << "outputs of " << fast.output.size() << " and " << block.output.size() << " bytes";
}

TEST(FastReplace, RandomInputsGiveTheBlockEnginesOutput) {
    CaseMaker make(4242);
    for (int round = 0; round < 500; ++round) {
        const int alphabet = static_cast<int>(make.below(11));
        const bool ignore_case = make.below(2) == 0;
        const std::size_t length = 1 + (make.below(3) == 0 ? make.below(128) : make.below(8));
        const Bytes pattern = make.pattern(length, alphabet);
        // Every replacement length from empty to the longest comes up.
        const Bytes replacement = make.pattern(static_cast<std::size_t>(round) % 129, 0);
        // Blocks this far apart share length - 1 bytes: enough to hold an occurrence that crosses
        // the edge whole in one of them, and one byte too few for any occurrence to lie in both.
        const std::size_t stride = BLOCK_SIZE + 1 - length;
        std::size_t size = make.below(4) * stride + make.below(2 * length + 3);
        if (make.below(2) == 0)
            size = make.below(3000);
        const Bytes data = make.data(size, pattern, alphabet, ignore_case);
        const std::size_t read_size = read_sizes[make.below(std::size(read_sizes))];
        SCOPED_TRACE(testing::Message()
                     << "round " << round << ", pattern of " << length << " bytes, input of "
                     << size << ", reads of " << read_size);
        expect_replacements_agree(data, pattern, ignore_case, replacement, read_size);
        if (HasFailure())
            return;
    }
}

TEST(FastReplace, DenseOccurrencesAcrossRawReads) {
    // Touching and overlapping occurrences over several refills, for line
    // ending conversion in both directions and a deletion.
    Bytes lines;
    // Each 10-byte unit holds three "\n" and two "\r\n". Converting to "\r\n" grows it to 13 bytes
    // and converting to "\n" shrinks it to 8, so input and output positions drift steadily apart
    // over the refills.
    while (lines.size() < FAST_READ_SIZE * 2 + 100)
        lines += "line\r\n\n\r\r\n";
    expect_replacements_agree(lines, "\n", false, "\r\n", FAST_READ_SIZE);
    expect_replacements_agree(lines, "\r\n", false, "\n", FAST_READ_SIZE);
    // In a run of one byte, occurrences overlap at every position, so which of them is replaced
    // depends on the one taken before. That state has to survive each refill, or the rest of the
    // run would be cut differently from the block engine's.
    expect_replacements_agree(Bytes(FAST_READ_SIZE + 5, 'a'), "aa", false, "", 4096);
    expect_replacements_agree(Bytes(FAST_READ_SIZE + 5, 'a'), "aaa", false, "XY", FAST_READ_SIZE);
}

// Each window is rewritten in chunks whose output fits the write buffer,
// fewer starts the longer the replacement, and unchanged stretches of 64 KiB
// or more are written from the window: occurrences that overlap a chunk's
// edge (a run of one byte, replaced by long bytes), and long stretches that
// end at a window's edge with an occurrence across it.
TEST(FastReplace, ChunkEdgesAndLongStretchesInAndAcrossWindows) {
    const Bytes run(3 * FAST_READ_SIZE + 77, 'a');
    for (const std::size_t read_size : {FAST_READ_SIZE, std::size_t{100000}}) {
        SCOPED_TRACE(testing::Message() << "reads of " << read_size);
        expect_replacements_agree(run, "aa", false, Bytes(128, 'L'), read_size);
        expect_replacements_agree(run, "aaa", false, Bytes(100, 'L'), read_size);
        expect_replacements_agree(run, "a", false, Bytes(3, 'L'), read_size);
        Bytes sparse(4 * FAST_READ_SIZE, '.');
        // Each plant has 3 bytes before a window's edge and 5 after it. The next one, 70000 bytes
        // on, leaves 69995 unchanged bytes between them, more than the 65536 from which a stretch
        // is written from the window.
        for (std::size_t edge = read_size; edge < sparse.size() - 10; edge += read_size) {
            sparse.replace(edge - 3, 8, "strtoull");
            // Near the end this position can lie beyond the string, where replace would throw.
            if (edge + 70000 < sparse.size())
                sparse.replace(edge + 70000, 8, "strtoull");
        }
        sparse.replace(sparse.size() - 8, 8, "strtoull");
        // The three replacements make the output shorter than, as long as and longer than the
        // input.
        for (const Bytes& replacement : {Bytes(), Bytes("STRTOULL"), Bytes(128, 'L')})
            expect_replacements_agree(sparse, "strtoull", false, replacement, read_size);
    }
}

// Linux opens /dev/full normally but fails every write to it with ENOSPC. The input is only six
// bytes, so the error must be reported even if the sole write comes at the end of the input.
TEST(FastReplace, FailedWriteGivesMinusOne) {
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    auto tables = tables_for("a", false);
    FILE* input = file_holding("banana");
    Scan scan;
    EXPECT_EQ(fast_replace_stream(scan, *tables, bytes_of("o"), 1, fileno(input), full), -1);
    std::fclose(input);
    close(full);
}

// A file size limit makes the kernel take the first write only in part and
// refuse the next: the writer must go on after the partial write, fail on
// the refusal, and leave exactly the bytes the limit allows.
TEST(FastReplace, PartialWriteThenFailureGivesMinusOne) {
    Bytes data;
    while (data.size() < 300000)
        data += "one two three\n";
    auto tables = tables_for("two", false);
    // The expected output is made here in the parent, which has no size limit. Each 14-byte line
    // becomes 12, so the 21429 lines give 257148 bytes, well past the limit of 100000.
    const ReplaceOutcome full = run_replace(*tables, data, "2", 0);
    ScratchDir dir;
    const std::string path = dir.at("limited");
    const int output = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(output, 0);
    FILE* input = file_holding(data);
    // The limit applies to a whole process, and a lowered hard limit cannot be raised again
    // without privilege, so a child takes it and the test process stays as it was.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exceeding the limit raises SIGXFSZ, which ends the process by default. Once it is
        // ignored, write fails with EFBIG instead, and the function can return its -1.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
        Scan scan;
        const std::int64_t result =
            fast_replace_stream(scan, *tables, bytes_of("2"), 1, fileno(input), output);
        // The exit status carries the verdict, since a failed expectation in the child would be
        // recorded only in its own memory. _exit also skips the exit handlers and destructors
        // copied from the parent, that of ScratchDir among them.
        _exit(result == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The file must hold exactly 100000 bytes: 8333 whole lines of 12 and the first 4 bytes of the
    // next. The child shares this descriptor's file position, which contents_of resets before
    // reading.
    EXPECT_TRUE(contents_of(output) == full.output.substr(0, 100000));
    std::fclose(input);
    close(output);
}

} // namespace
