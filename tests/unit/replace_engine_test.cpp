// The streaming replacement engines against a plain left-to-right,
// non-overlapping replacement written here, over fixed examples, sweeps of
// occurrences across block boundaries, seeded random inputs, failing output
// streams and failing input streams.
#include "engine/block/block_replace.h"
#include "engine/block/block_scan.h"
#include "engine/dispatch.h"
#include "engine/search_tables.h"
#include "support/memory_sink.h"
#include "support/reference.h"
#include "support/scan_fixtures.h"
#include "support/tables.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Engine = std::int64_t (*)(Scan&, const SearchTables&, const std::uint8_t*, std::uint16_t);

struct NamedEngine {
    const char* name;
    Engine run;
};

const NamedEngine engines[] = {
    {"block_replace_stream", block_replace_stream},
    {"replace_stream", replace_stream},
};

struct Expected {
    std::string output;
    std::int64_t count = 0;
    std::vector<std::int64_t> offsets; // input offsets of the replaced occurrences
};

// The rule itself, without blocks: take occurrences from left to right and
// resume the search right after each replaced one.
Expected oracle(const std::string& input, const std::string& pattern,
                const std::string& replacement, bool ignore_case) {
    Expected e;
    e.offsets = reference::replaced(input, pattern, ignore_case);
    e.output = reference::replace(input, pattern, replacement, e.offsets);
    e.count = static_cast<std::int64_t>(e.offsets.size());
    return e;
}

// Where the input comes from and where the output goes: memory, an output
// stream without a descriptor (the input then comes from a file); a file;
// a pipe, which delivers short reads.
enum class Plumbing { memory, file, pipe };
const Plumbing all_plumbing[] = {Plumbing::memory, Plumbing::file, Plumbing::pipe};

const char* plumbing_name(Plumbing p) {
    return p == Plumbing::memory ? "memory" : p == Plumbing::file ? "file" : "pipe";
}

std::string contents_of(FILE* f) {
    std::string s;
    std::rewind(f);
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        s.append(chunk, got);
    }
    return s;
}

struct Outcome {
    std::int64_t count = 0;
    std::string output;
    std::string reports;
    bool read_failed = false;
};

struct Reporting {
    bool report = false;       // per-match records with offsets
    std::uint16_t context = 0; // and an ASCII context window of this size
    bool hex = false;          // a hex dump of that size instead
};

Outcome run_engine(Engine engine, SearchTables& tables, const std::string& input,
                   const std::string& replacement, Plumbing plumbing, Reporting reporting = {}) {
    Scan context;
    context.file_name = "f";
    context.records.show_file_name = true;

    std::thread writer;
    FILE* in = nullptr;
    if (plumbing == Plumbing::pipe) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        in = fdopen(fds[0], "rb");
        // Uneven pieces, so that reads come back short at varied places.
        writer = std::thread([fd = fds[1], &input] {
            std::mt19937 rng(static_cast<unsigned>(input.size()));
            std::size_t at = 0;
            while (at < input.size()) {
                std::size_t piece = std::min<std::size_t>(input.size() - at, 1 + rng() % 700);
                ssize_t w = ::write(fd, input.data() + at, piece);
                if (w <= 0) {
                    break;
                }
                at += static_cast<std::size_t>(w);
            }
            ::close(fd);
        });
    } else {
        in = file_holding(input);
    }

    char* memory = nullptr;
    std::size_t memory_size = 0;
    FILE* out =
        plumbing == Plumbing::memory ? open_memstream(&memory, &memory_size) : std::tmpfile();
    Outcome o;

    context.input = fileno(in);
    context.output = out;
    context.sink = memory_sink(o.reports);
    if (reporting.report) {
        context.records.show_location = true;
        context.records.show_offset = true;
        if (reporting.context > 0) {
            context.records.show_context = !reporting.hex;
            context.records.show_hex = reporting.hex;
            context.records.context_size = reporting.context;
        }
    }

    o.count = engine(context, tables, reinterpret_cast<const std::uint8_t*>(replacement.data()),
                     static_cast<std::uint16_t>(replacement.size()));
    o.read_failed = context.read_failed;
    if (writer.joinable()) {
        writer.join();
    }
    std::fclose(in);
    if (plumbing == Plumbing::memory) {
        std::fclose(out);
        o.output.assign(memory, memory_size);
        std::free(memory);
    } else {
        std::fflush(out);
        o.output = contents_of(out);
        std::fclose(out);
    }
    return o;
}

// Offsets out of records of the form "f: 0x<hex>[: context]\n".
std::vector<std::int64_t> reported_offsets(const std::string& reports) {
    std::vector<std::int64_t> offsets;
    std::size_t at = 0;
    while (at < reports.size()) {
        std::size_t end = reports.find('\n', at);
        std::string line = reports.substr(at, end - at);
        at = end == std::string::npos ? reports.size() : end + 1;
        if (line.rfind("f: 0x", 0) != 0) {
            ADD_FAILURE() << "unexpected record: " << line;
            continue;
        }
        offsets.push_back(std::stoll(line.substr(5), nullptr, 16));
    }
    return offsets;
}

std::string printable(const std::string& s) {
    std::string r;
    char hex[8];
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            r += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            r += hex;
        }
    }
    return r;
}

void check_case(const std::string& pattern, const std::string& replacement,
                const std::string& input, bool ignore_case, Plumbing plumbing) {
    auto tables = tables_for(pattern, ignore_case);
    Expected want = oracle(input, pattern, replacement, ignore_case);
    for (const auto& engine : engines) {
        SCOPED_TRACE(std::string(engine.name) + " over " + plumbing_name(plumbing));
        Outcome got = run_engine(engine.run, *tables, input, replacement, plumbing);
        EXPECT_EQ(got.count, want.count);
        ASSERT_EQ(got.output.size(), want.output.size());
        ASSERT_TRUE(got.output == want.output) << "pattern " << printable(pattern);
        EXPECT_FALSE(got.read_failed);
    }
}

struct Example {
    std::string pattern, replacement, input, output;
    std::int64_t count;
    bool ignore_case = false;
};

TEST(ReplaceEngine, WorkedExamples) {
    std::string plain600(600, '.');
    std::string with_wxyz = plain600;
    with_wxyz.replace(510, 4, "WXYZ");
    std::string with_wxyz_out = with_wxyz;
    with_wxyz_out.replace(510, 4, "ab");
    const Example examples[] = {
        {"aa", "X", "aaaa", "XX", 2},
        {"aa", "X", "aaa", "Xa", 1},
        {"aa", "X", "aaaaa", "XXa", 2},
        {"aba", "Q", "ababa", "Qba", 1},
        {"ab", "", "xabyab", "xy", 2},
        {"WXYZ", "ab", plain600, plain600, 0},
        {"WXYZ", "ab", with_wxyz, with_wxyz_out, 1},
        {"abc", "Z", "", "", 0},
        {"abc", "Z", "ab", "ab", 0},
        {"abc", "Z", "abc", "Z", 1},
        {"a", "bb", "aXa", "bbXbb", 2},
        // Case-blind matching: replacement bytes as given, other bytes as they were.
        {"aB", "Zz", "AbxabXAB", "ZzxZzXZz", 3, true},
        {"Ab", "q", "aBAbab", "qqq", 3, true},
        // Only A to Z have a case.
        {"\xc9", "-", "\xe9\xc9", "\xe9-", 1, true},
        {"a", "-", "aA", "-A", 1, false},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE("pattern " + printable(ex.pattern) + " input " +
                     printable(ex.input.substr(0, 16)));
        auto tables = tables_for(ex.pattern, ex.ignore_case);
        for (const auto& engine : engines) {
            for (Plumbing p : all_plumbing) {
                SCOPED_TRACE(std::string(engine.name) + " over " + plumbing_name(p));
                Outcome got = run_engine(engine.run, *tables, ex.input, ex.replacement, p);
                EXPECT_EQ(got.count, ex.count);
                EXPECT_EQ(printable(got.output), printable(ex.output));
            }
        }
        EXPECT_EQ(oracle(ex.input, ex.pattern, ex.replacement, ex.ignore_case).output, ex.output)
            << "the reference rule itself disagrees";
    }
}

// Two touching occurrences followed by an overlapping one, placed at every
// offset across the first three block boundaries.
TEST(ReplaceEngine, OccurrencesAtEveryOffsetAcrossBlockBoundaries) {
    const std::size_t lengths[] = {1, 2, 3, 4, 5, 64, 127, 128};
    for (std::size_t length : lengths) {
        std::string pattern;
        for (std::size_t i = 0; i < length; ++i) {
            pattern += static_cast<char>(i % 3 == 2 ? '\0' : 'a' + i % 2);
        }
        pattern.back() = '\xff';
        const std::string replacements[] = {"", "R", std::string(128, '\x80')};
        for (const auto& replacement : replacements) {
            for (std::size_t offset = 0; offset < 1700; offset += (length > 5 ? 3 : 1)) {
                std::string input(offset, '-');
                input += pattern + pattern;
                input += pattern.substr(0, length / 2) + pattern;
                input += std::string(offset % 7, '+');
                SCOPED_TRACE("length " + std::to_string(length) + " offset " +
                             std::to_string(offset) + " replacement length " +
                             std::to_string(replacement.size()));
                check_case(pattern, replacement, input, false, all_plumbing[offset % 3]);
                if (HasFailure()) {
                    return;
                }
            }
        }
    }
}

// Inputs assembled from whole, partial and case-flipped copies of the pattern
// and bytes of a small alphabet, so that occurrences touch, overlap and fall
// across block boundaries often.
TEST(ReplaceEngine, MatchesReferenceOnSeededRandomInputs) {
    const std::vector<std::string> alphabets = {
        "ab", std::string("\0\x01", 2), std::string("\x80\xff\0", 3), "aAbB\xc9\xe9",
        "", // every byte value
    };
    std::mt19937 rng(20261222);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int round = 0; round < 600; ++round) {
        const std::string& alphabet = alphabets[pick(alphabets.size())];
        auto random_byte = [&]() -> char {
            return alphabet.empty() ? static_cast<char>(pick(256))
                                    : alphabet[pick(alphabet.size())];
        };
        const std::size_t short_lengths[] = {1, 2, 3, 4, 5, 7, 8, 16};
        std::size_t length = pick(4) == 0 ? 1 + pick(128) : short_lengths[pick(8)];
        std::string pattern;
        for (std::size_t i = 0; i < length; ++i) {
            pattern += random_byte();
        }
        bool ignore_case = pick(3) == 0;
        std::size_t replacement_lengths[] = {
            0, length > 0 ? length - 1 : 0, length, length + 1, 128, pick(129)};
        std::size_t replacement_length = std::min<std::size_t>(128, replacement_lengths[pick(6)]);
        std::string replacement;
        for (std::size_t i = 0; i < replacement_length; ++i) {
            // Upper-case letters show a replacement that was wrongly folded.
            replacement +=
                pick(2) ? static_cast<char>('A' + pick(26)) : static_cast<char>(pick(256));
        }
        std::size_t target = pick(5) == 0 ? pick(40) : pick(4000);
        std::string input;
        while (input.size() < target) {
            switch (pick(6)) {
            case 0:
            case 1: {
                std::string copy = pattern;
                if (ignore_case) {
                    for (char& c : copy) {
                        if (std::isalpha(static_cast<unsigned char>(c)) && pick(2)) {
                            c = static_cast<char>(c ^ 0x20);
                        }
                    }
                }
                input += copy;
                break;
            }
            case 2:
                input += pattern.substr(0, pick(length + 1));
                break;
            case 3:
                input += pattern.substr(pick(length + 1));
                break;
            default:
                for (std::size_t k = pick(12); k > 0; --k) {
                    input += random_byte();
                }
            }
        }
        SCOPED_TRACE("round " + std::to_string(round) + " length " + std::to_string(length) +
                     " ignore_case " + std::to_string(ignore_case) + " input size " +
                     std::to_string(input.size()));
        check_case(pattern, replacement, input, ignore_case, all_plumbing[round % 3]);
        if (HasFailure()) {
            return;
        }
    }
}

// Inputs of several hundred kilobytes, dense with occurrences, so that the
// dispatcher's larger reads and writes also end inside occurrences.
TEST(ReplaceEngine, MatchesReferenceOnInputsLargerThanAnyBuffer) {
    struct Row {
        std::string pattern, replacement;
        bool ignore_case;
    };
    std::mt19937 rng(99);
    std::string long_pattern;
    for (int i = 0; i < 128; ++i) {
        long_pattern += static_cast<char>("aAb\0"[rng() % 4]);
    }
    const Row rows[] = {
        {"a", "XY", false},
        {"ab", "", false},
        {"aab", "Q", true},
        {long_pattern, std::string(128, 'R'), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("pattern length " + std::to_string(row.pattern.size()));
        std::string input;
        while (input.size() < 800 * 1024) {
            if (rng() % 4 == 0) {
                input += row.pattern;
            } else {
                input += "aAb\0"[rng() % 4];
            }
        }
        for (Plumbing p : {Plumbing::file, Plumbing::pipe}) {
            SCOPED_TRACE(plumbing_name(p));
            auto tables = tables_for(row.pattern, row.ignore_case);
            Expected want = oracle(input, row.pattern, row.replacement, row.ignore_case);
            Outcome got = run_engine(replace_stream, *tables, input, row.replacement, p);
            EXPECT_EQ(got.count, want.count);
            EXPECT_TRUE(got.output == want.output)
                << "output of " << got.output.size() << " bytes, expected " << want.output.size();
        }
    }
}

// Long inputs whose byte mix changes on the way: bytes that were rare in the
// first megabytes turn common later, or the other way round, so that a
// searcher tuned to the start of the data meets different data later on.
TEST(ReplaceEngine, MatchesReferenceWhenTheByteMixChangesPartway) {
    std::mt19937 rng(4242);
    auto stretch = [&](const std::string& alphabet, std::size_t size, unsigned every) {
        std::string s;
        while (s.size() < size) {
            if (rng() % every == 0) {
                s += rng() % 2 ? "needle" : "NeEdLe";
            } else {
                s += alphabet[rng() % alphabet.size()];
            }
        }
        return s;
    };
    const std::size_t half = 5u << 20;
    const std::string sparse_then_dense =
        stretch("xyz.", half, 5000) + stretch("needlNEDL", half, 7);
    const std::string dense_then_sparse =
        stretch("needlNEDL", half, 7) + stretch("xyz.", half, 5000);
    for (const std::string* input : {&sparse_then_dense, &dense_then_sparse}) {
        for (bool ignore_case : {false, true}) {
            SCOPED_TRACE(std::string(input == &sparse_then_dense ? "sparse then dense"
                                                                 : "dense then sparse") +
                         (ignore_case ? ", ignoring case" : ""));
            auto tables = tables_for("needle", ignore_case);
            Expected want = oracle(*input, "needle", "pin", ignore_case);
            Outcome got = run_engine(replace_stream, *tables, *input, "pin", Plumbing::file);
            EXPECT_EQ(got.count, want.count);
            EXPECT_TRUE(got.output == want.output)
                << "output of " << got.output.size() << " bytes, expected " << want.output.size();
        }
    }
}

// The same tables serve many inputs in a run: a short input after a long one
// must not see what the long one left in the block buffer.
TEST(ReplaceEngine, ShortInputAfterLongOneSeesNothingLeftOver) {
    const std::string pattern = "needle";
    auto tables = tables_for(pattern, false);
    std::string long_input = std::string(1000, '.') + "needl";
    for (const auto& engine : engines) {
        SCOPED_TRACE(engine.name);
        Outcome first = run_engine(engine.run, *tables, long_input, "#", Plumbing::file);
        EXPECT_EQ(first.count, 0);
        EXPECT_EQ(first.output, long_input);
        Outcome second = run_engine(engine.run, *tables, "e", "#", Plumbing::file);
        EXPECT_EQ(second.count, 0);
        EXPECT_EQ(second.output, "e");
    }
}

// Reports name input offsets, never output ones, and skip overlapped
// occurrences; the dispatcher's records are the block engine's byte for byte.
TEST(ReplaceEngine, ReportsCarryInputOffsetsAndMatchTheBlockEngine) {
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        std::string pattern = round % 2 ? "aa" : "abcab";
        std::string input;
        std::size_t target = 200 + rng() % 3000;
        while (input.size() < target) {
            input +=
                rng() % 3 ? pattern.substr(rng() % pattern.size()) : std::string(rng() % 9, 'x');
        }
        const std::string replacement = round % 3 ? "LONGER-REPLACEMENT" : "";
        std::uint16_t context_size = static_cast<std::uint16_t>(16 + rng() % 497);
        auto tables = tables_for(pattern, false);
        Expected want = oracle(input, pattern, replacement, false);
        SCOPED_TRACE("round " + std::to_string(round));

        Outcome block = run_engine(block_replace_stream, *tables, input, replacement,
                                   Plumbing::file, {true, 0});
        EXPECT_EQ(reported_offsets(block.reports), want.offsets);
        EXPECT_EQ(block.output, want.output);

        Outcome block_context = run_engine(block_replace_stream, *tables, input, replacement,
                                           Plumbing::memory, {true, context_size});
        EXPECT_EQ(block_context.reports,
                  reference::replace_records({true, true, true, false, context_size}, "f", input,
                                             pattern, want.offsets));
        Outcome block_hex = run_engine(block_replace_stream, *tables, input, replacement,
                                       Plumbing::memory, {true, context_size, true});
        EXPECT_EQ(block_hex.reports,
                  reference::replace_records({true, true, false, true, context_size}, "f", input,
                                             pattern, want.offsets));
        for (Plumbing p : all_plumbing) {
            SCOPED_TRACE(plumbing_name(p));
            Outcome fast =
                run_engine(replace_stream, *tables, input, replacement, p, {true, context_size});
            EXPECT_EQ(fast.reports, block_context.reports);
            EXPECT_EQ(fast.output, want.output);
        }
    }
}

// An output stream that takes `limit` bytes and then refuses every write.
struct FailingSink {
    std::string taken;
    std::size_t limit;
};

ssize_t failing_write(void* cookie, const char* data, std::size_t size) {
    auto* sink = static_cast<FailingSink*>(cookie);
    std::size_t room = sink->limit - sink->taken.size();
    if (room == 0) {
        // A short count of zero, not -1: the stream library turns a -1 from a
        // cookie into a reported success of the whole fwrite.
        errno = ENOSPC;
        return 0;
    }
    std::size_t take = std::min(room, size);
    sink->taken.append(data, take);
    return static_cast<ssize_t>(take);
}

// Every write site fails in turn (before a replacement, the replacement, the
// settled stretch of a block, the last carry): the result is -1 and the output
// holds exactly what was taken, in order.
TEST(ReplaceEngine, FailedWriteAtAnyPointGivesMinusOne) {
    std::string input(600, '.');
    input.replace(510, 4, "WXYZ");
    input.replace(3, 4, "WXYZ");
    const std::string replacement = "ab";
    auto tables = tables_for("WXYZ", false);
    const std::string full = oracle(input, "WXYZ", replacement, false).output;
    for (const auto& engine : engines) {
        for (std::size_t limit = 0; limit < full.size(); ++limit) {
            SCOPED_TRACE(std::string(engine.name) + " limit " + std::to_string(limit));
            FailingSink sink{{}, limit};
            cookie_io_functions_t io{};
            io.write = failing_write;
            FILE* out = fopencookie(&sink, "wb", io);
            ASSERT_NE(out, nullptr);
            std::setvbuf(out, nullptr, _IONBF, 0);
            FILE* in = file_holding(input);
            Scan context;
            context.input = fileno(in);
            context.output = out;
            std::int64_t result = engine.run(
                context, *tables, reinterpret_cast<const std::uint8_t*>(replacement.data()), 2);
            std::fclose(in);
            std::fclose(out);
            EXPECT_EQ(result, -1);
            EXPECT_EQ(sink.taken, full.substr(0, limit));
            if (HasFailure()) {
                return;
            }
        }
    }
}

// A file size limit makes a descriptor take exactly `limit` bytes and then
// fail, whichever way the engine gathers its writes.
TEST(ReplaceEngine, FailedWriteOnDescriptorGivesMinusOne) {
    std::string input;
    for (int i = 0; input.size() < 1 << 20; ++i) {
        input += std::string(static_cast<std::size_t>(i % 1500), '.') + "WXYZ";
    }
    auto tables = tables_for("WXYZ", false);
    const std::string replacement = "abcdef";
    const Expected want = oracle(input, "WXYZ", replacement, false);
    const std::string& full = want.output;
    const std::size_t limits[] = {0, 1, 4095, 300000, full.size() - 1, full.size()};
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* saved_handler = signal(SIGXFSZ, SIG_IGN);
    for (const auto& engine : engines) {
        for (std::size_t limit : limits) {
            SCOPED_TRACE(std::string(engine.name) + " limit " + std::to_string(limit));
            FILE* in = file_holding(input);
            FILE* out = std::tmpfile();
            ASSERT_NE(out, nullptr);
            // Unbuffered, so that even the last bytes fail inside the engine
            // rather than at a later flush.
            std::setvbuf(out, nullptr, _IONBF, 0);
            Scan context;
            context.input = fileno(in);
            context.output = out;
            struct rlimit limited = saved;
            limited.rlim_cur = static_cast<rlim_t>(limit);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
            std::int64_t result = engine.run(
                context, *tables, reinterpret_cast<const std::uint8_t*>(replacement.data()),
                static_cast<std::uint16_t>(replacement.size()));
            const bool flushed = std::fflush(out) == 0;
            setrlimit(RLIMIT_FSIZE, &saved);
            const off_t read_to = ftello(in);
            // Straight from the descriptor: a seek on the stream could retry
            // a write that failed under the limit.
            std::string output(full.size() + 1, '\0');
            const ssize_t got = pread(fileno(out), output.data(), output.size(), 0);
            output.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            std::fclose(in);
            std::fclose(out);
            if (limit < full.size()) {
                EXPECT_EQ(result, -1);
                if (limit <= 300000) {
                    EXPECT_LT(read_to, static_cast<off_t>(input.size()))
                        << "reading went on after the failed write";
                }
                EXPECT_TRUE(output == full.substr(0, limit)) << "output of " << output.size();
            } else {
                EXPECT_EQ(result, want.count);
                EXPECT_TRUE(flushed);
                EXPECT_TRUE(output == full) << "output of " << output.size();
            }
        }
    }
    signal(SIGXFSZ, saved_handler);
}

TEST(ReplaceEngine, FullDeviceGivesMinusOneAndStopsReading) {
    FILE* probe = std::fopen("/dev/full", "wb");
    if (probe == nullptr) {
        GTEST_SKIP() << "no /dev/full";
    }
    std::fclose(probe);
    struct Case {
        std::string input, pattern, replacement;
        std::int64_t result;
    };
    const Case cases[] = {
        {std::string(1 << 20, '.'), "WXYZ", "ab", -1},          // the first settled stretch fails
        {"WXYZ" + std::string(1 << 20, '.'), "WXYZ", "ab", -1}, // the replacement fails
        {"WXYZ" + std::string(1 << 20, '.'), "WXYZ", "", -1},   // after empty writes
        // Writes of no bytes always succeed, even on a full device.
        {"WXYZ", "WXYZ", "", 1},
        {"WXYZWXYZ", "WXYZ", "", 2},
        {"", "WXYZ", "ab", 0},
    };
    for (const auto& engine : engines) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(engine.name) + " input size " +
                         std::to_string(c.input.size()) + " replacement " + c.replacement);
            auto tables = tables_for(c.pattern, false);
            FILE* out = std::fopen("/dev/full", "wb");
            std::setvbuf(out, nullptr, _IONBF, 0);
            FILE* in = file_holding(c.input);
            Scan context;
            context.input = fileno(in);
            context.output = out;
            std::int64_t result = engine.run(
                context, *tables, reinterpret_cast<const std::uint8_t*>(c.replacement.data()),
                static_cast<std::uint16_t>(c.replacement.size()));
            EXPECT_EQ(result, c.result);
            if (c.result < 0) {
                EXPECT_LT(ftello(in), static_cast<off_t>(c.input.size()))
                    << "reading went on after the failed write";
            }
            std::fclose(in);
            std::fclose(out);
        }
    }
}

// /proc/self/mem reads a hole in the address space as an error: first a page
// of known bytes, then EIO. The output holds the rewritten page, the count
// covers it, and the engine tells the caller that the input failed.
TEST(ReplaceEngine, ReadErrorEndsTheCopyAndIsFlagged) {
    const long page = sysconf(_SC_PAGESIZE);
    auto* area =
        static_cast<char*>(mmap(nullptr, static_cast<std::size_t>(page) * 2, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    std::string bytes(static_cast<std::size_t>(page), '.');
    for (std::size_t at = 100; at + 3 < bytes.size(); at += 511) {
        bytes.replace(at, 3, "abc");
    }
    std::memcpy(area, bytes.data(), bytes.size());
    ASSERT_EQ(munmap(area + page, static_cast<std::size_t>(page)), 0);
    const Expected want = oracle(bytes, "abc", "XYZW", false);

    auto tables = tables_for("abc", false);
    for (const auto& engine : engines) {
        for (bool from_start : {true, false}) {
            SCOPED_TRACE(std::string(engine.name) +
                         (from_start ? " at offset 0" : " after a page"));
            FILE* in = std::fopen("/proc/self/mem", "rb");
            ASSERT_NE(in, nullptr);
            if (!from_start) {
                ASSERT_EQ(fseeko(in, static_cast<off_t>(reinterpret_cast<std::uintptr_t>(area)),
                                 SEEK_SET),
                          0);
            }
            // A file, not a memory stream, so that the dispatcher may take
            // its descriptor path.
            FILE* out = std::tmpfile();
            Scan context;
            context.input = fileno(in);
            context.output = out;
            std::int64_t result =
                engine.run(context, *tables, reinterpret_cast<const std::uint8_t*>("XYZW"), 4);
            std::fclose(in);
            std::fflush(out);
            const std::string output = contents_of(out);
            std::fclose(out);
            EXPECT_TRUE(context.read_failed);
            if (from_start) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(output, "");
            } else {
                EXPECT_EQ(result, want.count);
                EXPECT_TRUE(output == want.output) << "output of " << output.size() << " bytes";
            }
        }
    }
    munmap(area, static_cast<std::size_t>(page));
}

} // namespace
