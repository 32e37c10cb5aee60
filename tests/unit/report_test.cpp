// Per-match records: offsets, ASCII context and hex dumps, byte for byte,
// through the program and through the report functions themselves.
#include "common/constants.h"
#include "engine/report.h"
#include "engine/scan.h"
#include "engine/search_tables.h"
#include "support/cli.h"
#include "support/memory_sink.h"
#include "support/window_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kNotes = "Line one of the file.\r\nThe needle sits here.\r\nLast line.\r\n";

const std::string kNotesDump =
    "0x00000000: 4c 69 6e 65 20 6f 6e 65 20 6f 66 20 74 68 65 20 Line one of the \n"
    "0x00000010: 66 69 6c 65 2e 0d 0a 54 68 65 20 6e 65 65 64 6c file...The needl\n"
    "0x00000020: 65 20 73 69 74 73 20 68 65 72 65 2e 0d 0a 4c 61 e sits here...La\n"
    "0x00000030: 73 74 20 6c 69 6e 65 2e 0d 0a " +
    std::string(18, ' ') + "st line...\n";

struct CliCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
};

// Runs each case over its own copy of the fixture and checks the whole run:
// the records, the summary after them, no error output, status 0 and the
// input left alone.
void expect_runs(const std::string& file, const std::string& content,
                 const std::vector<CliCase>& cases) {
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.write(file, content);
        const auto before = dir.files();
        RunResult r = dir.run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(dir.files(), before);
    }
}

TEST(MatchReportCliTest, NeedleInNotes) {
    const std::string summary = "notes.txt: 1 match found\n";
    const std::string all = "Line one of the file...The needle sits here...Last line...";
    expect_runs(
        "notes.txt", kNotes,
        {
            {"-b", {"-sneedle", "-b", "notes.txt"}, "notes.txt: 0x1b\n" + summary},
            {"-c", {"-sneedle", "-c", "notes.txt"}, "notes.txt: " + all + "\n" + summary},
            {"-b -c",
             {"-sneedle", "-b", "-c", "notes.txt"},
             "notes.txt: 0x1b: " + all + "\n" + summary},
            {"-h -b", {"-sneedle", "-h", "-b", "notes.txt"}, "0x1b\n" + summary},
            {"-c16", {"-sneedle", "-c16", "notes.txt"}, "notes.txt: .The needle sits\n" + summary},
            {"-x", {"-sneedle", "-x", "notes.txt"}, "notes.txt: \n" + kNotesDump + summary},
            {"-b -x20",
             {"-sneedle", "-b", "-x20", "notes.txt"},
             "notes.txt: 0x1b\n"
             "0x00000014: 2e 0d 0a 54 68 65 20 6e 65 65 64 6c 65 20 73 69 ...The needle si\n"
             "0x00000024: 74 73 20 68 " +
                 std::string(36, ' ') + "ts h\n" + summary},
            {"-h -x", {"-sneedle", "-h", "-x", "notes.txt"}, "\n" + kNotesDump + summary},
            // Odd size: 17 bytes, starting 8 before the middle of the match.
            {"-c17", {"-sneedle", "-c17", "notes.txt"}, "notes.txt: .The needle sits \n" + summary},
            // A window of exactly 16 bytes is one full dump line.
            {"-x16",
             {"-sneedle", "-h", "-x16", "notes.txt"},
             "\n0x00000016: 0a 54 68 65 20 6e 65 65 64 6c 65 20 73 69 74 73 .The needle sits\n" +
                 summary},
        });
}

TEST(MatchReportCliTest, LineInNotesNearTheDataEnd) {
    const std::string summary = "notes.txt: 1 match found\n";
    expect_runs("notes.txt", kNotes,
                {
                    // Longer data than the window: moved back to end at the data end.
                    {"-b -c16",
                     {"-sline", "-b", "-c16", "notes.txt"},
                     "notes.txt: 0x33: e...Last line...\n" + summary},
                    // Data no longer than the window: only cut, not moved back.
                    {"-c",
                     {"-sline", "-c", "notes.txt"},
                     "notes.txt: he file...The needle sits here...Last line...\n" + summary},
                });
}

TEST(MatchReportCliTest, ControlAndHighBytesInContextAndDump) {
    // NUL, TAB, LF, CR, DEL, 0x1F become "."; 0x80 to 0xFF and the blank and
    // tilde stay as they are. The NUL at offset 0 is reported as 0x0.
    const std::string file = bytes_of(
        {0x00, 0x09, 0x0A, 0x0D, 0x7F, 0x80, 0xFF, 'n', 'e', 'e', 'd', 0xE9, 0x1F, 0x20, 0x7E});
    const std::string ascii = "....." + bytes_of({0x80, 0xFF}) + "need" + bytes_of({0xE9}) + ". ~";
    const std::string dump_line = "0x00000000: 00 09 0a 0d 7f 80 ff 6e 65 65 64 e9 1f 20 7e " +
                                  std::string(3, ' ') + ascii + "\n";
    expect_runs("bytes.bin", file,
                {
                    {"-b -c16 on NUL at offset 0",
                     {"-s:000", "-b", "-c16", "bytes.bin"},
                     "bytes.bin: 0x0: " + ascii + "\nbytes.bin: 1 match found\n"},
                    {"-x16 shorter than one line",
                     {"-s:000", "-x16", "bytes.bin"},
                     "bytes.bin: \n" + dump_line + "bytes.bin: 1 match found\n"},
                    // The window [1, 15) starts the dump at offset 1, not at a multiple of 16.
                    {"-h -x16 on need",
                     {"-sneed", "-h", "-x16", "bytes.bin"},
                     "\n0x00000001: 09 0a 0d 7f 80 ff 6e 65 65 64 e9 1f 20 7e " +
                         std::string(6, ' ') + ascii.substr(1) + "\nbytes.bin: 1 match found\n"},
                    {"-b -x on a high byte",
                     {"-s:xff", "-b", "-x", "bytes.bin"},
                     "bytes.bin: 0x6\n" + dump_line + "bytes.bin: 1 match found\n"},
                });
}

TEST(MatchReportCliTest, RecordsOfOverlappingMatchesPrecedeTheSummary) {
    expect_runs(
        "a", "aaaa",
        {
            {"-b", {"-saa", "-b", "a"}, "a: 0x0\na: 0x1\na: 0x2\na: 3 matches found\n"},
            {"-h -c16", {"-saa", "-h", "-c16", "a"}, "aaaa\naaaa\naaaa\na: 3 matches found\n"},
        });
}

std::string ascii_form(const std::string& bytes) {
    std::string out;
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out.push_back(c < 0x20 || c == 0x7F ? '.' : ch);
    }
    return out;
}

std::string hex_dump(const std::string& window, std::int64_t first_offset) {
    std::string out;
    char text[32];
    for (std::size_t line = 0; line < window.size(); line += 16) {
        std::snprintf(text, sizeof text,
                      "0x%08llx: ", static_cast<unsigned long long>(first_offset) + line);
        out += text;
        for (std::size_t i = line; i < line + 16; ++i) {
            if (i < window.size()) {
                std::snprintf(text, sizeof text, "%02x ", static_cast<unsigned char>(window[i]));
                out += text;
            } else {
                out += "   ";
            }
        }
        out += ascii_form(window.substr(line, 16)) + "\n";
    }
    return out;
}

// The window that the block engine shows for a match at match_offset, from
// the block rule: block k holds input offsets [k*S, k*S + 512) with
// S = 513 - P, and a match lies in the block k = offset / S in which its last
// byte is new.
struct InputWindow {
    std::int64_t start;
    std::int64_t end;
};

InputWindow block_window(std::int64_t file_size, std::int64_t match_offset,
                         std::int64_t pattern_length, std::int64_t context_size) {
    const std::int64_t step = BLOCK_SIZE + 1 - pattern_length;
    const std::int64_t base = match_offset / step * step;
    const std::int64_t data_length = std::min<std::int64_t>(BLOCK_SIZE, file_size - base);
    const std::int64_t index = match_offset - base;
    std::int64_t start = std::max<std::int64_t>(0, index - context_size / 2 + pattern_length / 2);
    std::int64_t end = start + context_size;
    if (end > data_length) {
        end = data_length;
        if (data_length > context_size) {
            start = data_length - context_size;
        }
    }
    return {base + start, base + end};
}

std::string offset_text(std::int64_t offset) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(offset));
    return text;
}

// Lower-case letters only, so that upper-case patterns occur only where planted.
std::string letters(std::size_t size) {
    std::string s;
    for (std::size_t i = 0; i < size; ++i) {
        s.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
    }
    return s;
}

TEST(MatchReportCliTest, WindowsAreCutAtTheBlockHoldingTheMatch) {
    struct Placement {
        std::string pattern;
        std::int64_t offset;
    };
    std::string long_pattern;
    for (int i = 0; i < MAX_PATTERN; ++i) {
        long_pattern.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[i % 36]);
    }
    const std::int64_t size = 1400;
    const std::vector<Placement> placements = {
        {"WXYZ", 0},         {"WXYZ", 505},
        {"WXYZ", 508},       {"WXYZ", 509},
        {"WXYZ", 510},       {"WXYZ", 511},
        {"WXYZ", 512},       {"WXYZ", 1017},
        {"WXYZ", 1018},      {"WXYZ", 1396},
        {long_pattern, 100}, {long_pattern, 384},
        {long_pattern, 385}, {long_pattern, size - MAX_PATTERN},
    };
    for (const Placement& p : placements) {
        std::string file = letters(static_cast<std::size_t>(size));
        file.replace(static_cast<std::size_t>(p.offset), p.pattern.size(), p.pattern);
        const auto length = static_cast<std::int64_t>(p.pattern.size());
        const InputWindow c16 = block_window(size, p.offset, length, 16);
        const InputWindow x20 = block_window(size, p.offset, length, 20);
        const InputWindow c512 = block_window(size, p.offset, length, 512);
        auto bytes = [&](InputWindow w) {
            return file.substr(static_cast<std::size_t>(w.start),
                               static_cast<std::size_t>(w.end - w.start));
        };
        const std::string at = offset_text(p.offset);
        const std::string summary = "f: 1 match found\n";
        SCOPED_TRACE("pattern length " + std::to_string(length) + " at " + at);
        expect_runs(
            "f", file,
            {
                {"-b -c16",
                 {"-s" + p.pattern, "-b", "-c16", "f"},
                 "f: " + at + ": " + bytes(c16) + "\n" + summary},
                {"-b -x20",
                 {"-s" + p.pattern, "-b", "-x20", "f"},
                 "f: " + at + "\n" + hex_dump(bytes(x20), x20.start) + summary},
                {"-h -c512", {"-s" + p.pattern, "-h", "-c512", "f"}, bytes(c512) + "\n" + summary},
            });
    }
}

TEST(MatchReportCliTest, LongPatternWithSmallContextShowsItsMiddleOnly) {
    std::string pattern;
    for (int i = 0; i < MAX_PATTERN; ++i) {
        pattern.push_back(static_cast<char>('A' + i % 26));
    }
    const std::string file = "xx" + pattern + "yy";
    expect_runs("f", file,
                {{"-c16",
                  {"-s" + pattern, "-c16", "f"},
                  "f: " + pattern.substr(56, 16) + "\nf: 1 match found\n"}});
}

struct WindowCase {
    std::int64_t match_index, pattern_length, context_size, data_length;
    std::int64_t start, end;
};

TEST(ReportWindowTest, CentresOnTheMatchAndStaysInsideTheData) {
    const std::vector<WindowCase> cases = {
        {27, 6, 80, 58, 0, 58},     // cut at the data end, start clamped at 0
        {27, 6, 16, 58, 22, 38},    // centred
        {27, 6, 20, 58, 20, 40},    // centred, even size
        {51, 4, 16, 58, 42, 58},    // moved back: data longer than the window
        {51, 4, 80, 58, 13, 58},    // only cut: data shorter than the window
        {1, 4, 16, 512, 0, 16},     // start clamped, still full
        {10, 2, 16, 16, 3, 16},     // data exactly the window size: only cut
        {10, 2, 16, 17, 1, 17},     // one byte more: moved back
        {2, 4, 16, 9, 0, 9},        // data shorter than the window at both ends
        {100, 1, 17, 512, 92, 109}, // odd size: 8 before the middle
        {100, 2, 17, 512, 93, 110}, // middle one byte after the first
        {0, 128, 16, 512, 56, 72},  // long match: its middle only
        {384, 128, 16, 512, 440, 456}, {0, 1, 512, 512, 0, 512}, // largest window, whole block
        {511, 1, 512, 512, 255, 512},                            // largest window, not moved back
        {509, 3, 16, 512, 496, 512},                             // last bytes of a full block
        {0, 4, 16, 3 + 5, 0, 8}, // found after the carry in a short last block
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.match_index) + ", length " +
                     std::to_string(c.pattern_length) + ", context " +
                     std::to_string(c.context_size) + ", data " + std::to_string(c.data_length));
        const ReportWindow w =
            report_window(c.match_index, c.pattern_length, c.context_size, c.data_length);
        EXPECT_EQ(w.start, c.start);
        EXPECT_EQ(w.end, c.end);
    }
}

// Every block length a scanner hands over, every match position in it, with
// short, odd, even and the longest patterns and contexts.
TEST(ReportWindowTest, KeepsTheRulesPropertiesForEveryShape) {
    const std::int64_t pattern_lengths[] = {1, 2, 3, 4, 17, 64, 127, MAX_PATTERN};
    const std::int64_t context_sizes[] = {16, 17, 31, 64, 80, 255, 256, 511, BLOCK_SIZE};
    for (std::int64_t data_length = 1; data_length <= BLOCK_SIZE; ++data_length) {
        for (const std::int64_t length : pattern_lengths) {
            for (std::int64_t index = 0; index + length <= data_length; ++index) {
                for (const std::int64_t context_size : context_sizes) {
                    const WindowShape shape{index, length, context_size, data_length};
                    const ReportWindow w = report_window(index, length, context_size, data_length);
                    if (const char* broken = broken_window_rule(shape, w.start, w.end)) {
                        FAIL() << broken << ": match " << index << ", pattern " << length
                               << ", context " << context_size << ", data " << data_length
                               << " gave [" << w.start << ", " << w.end << ")";
                    }
                }
            }
        }
    }
}

// Calls report_match directly and returns what it wrote.
std::string record(const RecordFormat& records, std::int64_t pattern_length,
                   std::int64_t base_offset, std::int64_t match_index, const std::string& block) {
    auto tables = std::make_unique<SearchTables>();
    tables->pattern_length = static_cast<std::int32_t>(pattern_length);
    std::string out;
    Scan scan;
    scan.file_name = "big";
    scan.records = records;
    scan.records.show_location = true;
    scan.sink = memory_sink(out);
    const auto* start = reinterpret_cast<const std::uint8_t*>(block.data());
    report_match(scan, *tables, base_offset, match_index, start, start + block.size());
    return out;
}

TEST(ReportMatchTest, OffsetsBeyondFourGigabytesAreWrittenInFull) {
    const std::string block = letters(40);
    RecordFormat context;
    context.show_file_name = true;
    context.show_offset = true;
    const std::int64_t base = 0x100000000LL;
    EXPECT_EQ(record(context, 2, base, 20, block), "big: 0x100000014\n");

    context.show_hex = true;
    context.context_size = 16;
    // Window [13, 29): the dump's offset field widens past eight digits.
    EXPECT_EQ(record(context, 2, base, 20, block),
              "big: 0x100000014\n" + hex_dump(block.substr(13, 16), base + 13));
    EXPECT_EQ(hex_dump(block.substr(13, 16), base + 13).substr(0, 13), "0x10000000d: ");

    context.show_hex = false;
    context.show_context = true;
    EXPECT_EQ(record(context, 2, base + 0x7fffffffLL, 20, block),
              "big: 0x180000013: " + block.substr(13, 16) + "\n");
}

} // namespace
