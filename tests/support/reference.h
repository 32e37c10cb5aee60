// Plain reference versions of what the engine computes, written from the
// rules and not from the engine's code: the occurrences of the search bytes,
// the left-to-right replacement, the blocks that the block engine holds and
// the text of a per-match record (around the engine's own context window).
#pragma once

#include "engine/report.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace reference {

using Bytes = std::string;

inline std::uint8_t fold(std::uint8_t b, bool ignore_case) {
    return ignore_case && b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b + 32) : b;
}

inline bool occurs_at(const Bytes& data, std::size_t at, const Bytes& pattern, bool ignore_case) {
    if (at + pattern.size() > data.size()) {
        return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (fold(static_cast<std::uint8_t>(data[at + i]), ignore_case) !=
            fold(static_cast<std::uint8_t>(pattern[i]), ignore_case)) {
            return false;
        }
    }
    return true;
}

// Every start of an occurrence, overlapping ones included.
inline std::vector<std::int64_t> occurrences(const Bytes& data, const Bytes& pattern,
                                             bool ignore_case) {
    std::vector<std::int64_t> starts;
    for (std::size_t at = 0; at + pattern.size() <= data.size(); ++at) {
        if (occurs_at(data, at, pattern, ignore_case)) {
            starts.push_back(static_cast<std::int64_t>(at));
        }
    }
    return starts;
}

// The occurrences taken from left to right, each one that overlaps the last
// one taken left out.
inline std::vector<std::int64_t> replaced(const Bytes& data, const Bytes& pattern,
                                          bool ignore_case) {
    std::vector<std::int64_t> taken;
    std::int64_t free_from = 0;
    for (std::int64_t at : occurrences(data, pattern, ignore_case)) {
        if (at >= free_from) {
            taken.push_back(at);
            free_from = at + static_cast<std::int64_t>(pattern.size());
        }
    }
    return taken;
}

inline Bytes replace(const Bytes& data, const Bytes& pattern, const Bytes& replacement,
                     const std::vector<std::int64_t>& taken) {
    Bytes out;
    std::size_t from = 0;
    for (std::int64_t at : taken) {
        out.append(data, from, static_cast<std::size_t>(at) - from);
        out += replacement;
        from = static_cast<std::size_t>(at) + pattern.size();
    }
    out.append(data, from, Bytes::npos);
    return out;
}

// The block a match is reported from: where it starts in the input and how
// many bytes it holds.
struct Block {
    std::int64_t base;
    std::int64_t length;
};

constexpr std::int64_t BLOCK = 512;

// Counting: every block but the last is full and the next one starts
// pattern_length - 1 bytes before its end, so block k starts at k times
// the stride and holds the matches that start in its first stride bytes.
inline Block scan_block(std::int64_t match, std::int64_t pattern_length, std::int64_t input_size) {
    const std::int64_t stride = BLOCK - (pattern_length - 1);
    const std::int64_t base = match / stride * stride;
    return {base, std::min(BLOCK, input_size - base)};
}

// Replacement: after each full block the next one starts where the
// unwritten bytes kept from it start, at most pattern_length - 1 of them.
// Returns the block of each taken match, in order.
inline std::vector<Block> replace_blocks(const std::vector<std::int64_t>& taken,
                                         std::int64_t pattern_length, std::int64_t input_size) {
    std::vector<Block> blocks;
    std::size_t next = 0;
    std::int64_t base = 0;
    for (;;) {
        const std::int64_t end = std::min(base + BLOCK, input_size);
        std::int64_t written = base;
        while (next < taken.size() && taken[next] + pattern_length <= end) {
            blocks.push_back({base, end - base});
            written = taken[next] + pattern_length;
            ++next;
        }
        if (end - base < BLOCK) {
            return blocks; // a short block is the last one
        }
        const std::int64_t rest = end - written;
        const std::int64_t carry = rest >= pattern_length ? pattern_length - 1 : rest;
        base = end - carry;
    }
}

struct RecordFlags {
    bool file_name;
    bool offset;
    bool context;
    bool hex;
    std::int64_t context_size;
};

inline char shown(std::uint8_t b) {
    return b < 0x20 || b == 0x7F ? '.' : static_cast<char>(b);
}

// One per-match record; block is the block's bytes, index the match's
// position in it. Its context window is the engine's report_window, which
// is pinned on its own by worked cases and by the properties of
// window_rules.h: what is checked here is everything around it (the block,
// the bytes shown, the layout).
inline std::string record(const RecordFlags& flags, const char* name, std::int64_t base,
                          std::int64_t index, const Bytes& block, std::int64_t pattern_length) {
    std::string out;
    char piece[64];
    if (flags.file_name) {
        out += std::string(name) + ": ";
    }
    if (flags.offset) {
        std::snprintf(piece, sizeof piece, "0x%llx", static_cast<unsigned long long>(base + index));
        out += piece;
        if (flags.context) {
            out += ": ";
        }
    }
    if (flags.hex) {
        const ReportWindow w = report_window(index, pattern_length, flags.context_size,
                                             static_cast<std::int64_t>(block.size()));
        out += "\n";
        for (std::int64_t line = w.start; line < w.end; line += 16) {
            std::snprintf(piece, sizeof piece,
                          "0x%08llx: ", static_cast<unsigned long long>(base + line));
            out += piece;
            std::string ascii;
            for (std::int64_t i = line; i < line + 16; ++i) {
                if (i < w.end) {
                    const auto b = static_cast<std::uint8_t>(block[static_cast<std::size_t>(i)]);
                    std::snprintf(piece, sizeof piece, "%02x ", b);
                    out += piece;
                    ascii += shown(b);
                } else {
                    out += "   ";
                }
            }
            out += ascii + "\n";
        }
        return out;
    }
    if (flags.context) {
        const ReportWindow w = report_window(index, pattern_length, flags.context_size,
                                             static_cast<std::int64_t>(block.size()));
        for (std::int64_t i = w.start; i < w.end; ++i) {
            out += shown(static_cast<std::uint8_t>(block[static_cast<std::size_t>(i)]));
        }
    }
    return out + "\n";
}

// The records of every occurrence in an input, each from the block that
// holds it when the input is counted.
inline std::string search_records(const RecordFlags& flags, const char* name, const Bytes& data,
                                  const Bytes& pattern, bool ignore_case) {
    const auto length = static_cast<std::int64_t>(pattern.size());
    const auto size = static_cast<std::int64_t>(data.size());
    std::string out;
    for (std::int64_t match : occurrences(data, pattern, ignore_case)) {
        const Block block = scan_block(match, length, size);
        out += record(flags, name, block.base, match - block.base,
                      data.substr(static_cast<std::size_t>(block.base),
                                  static_cast<std::size_t>(block.length)),
                      length);
    }
    return out;
}

// The records of a replacement: each taken match shown from the block that
// the block engine held when it took it, which after a replacement near a
// block's end starts later than a search's would.
inline std::string replace_records(const RecordFlags& flags, const char* name, const Bytes& data,
                                   const Bytes& pattern, const std::vector<std::int64_t>& taken) {
    const auto length = static_cast<std::int64_t>(pattern.size());
    const std::vector<Block> blocks =
        replace_blocks(taken, length, static_cast<std::int64_t>(data.size()));
    std::string out;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const Block& b = blocks[i];
        out += record(
            flags, name, b.base, taken[i] - b.base,
            data.substr(static_cast<std::size_t>(b.base), static_cast<std::size_t>(b.length)),
            length);
    }
    return out;
}

// What a search prints for one input: its records when it shows them, then
// the summary line when there is a match.
inline std::string search_output(const RecordFlags& flags, bool records, const char* name,
                                 const Bytes& data, const Bytes& pattern, bool ignore_case) {
    const std::size_t count = occurrences(data, pattern, ignore_case).size();
    std::string out = records ? search_records(flags, name, data, pattern, ignore_case) : "";
    if (count > 0) {
        out += std::string(name) + ": " + std::to_string(count) +
               (count == 1 ? " match found\n" : " matches found\n");
    }
    return out;
}

} // namespace reference
