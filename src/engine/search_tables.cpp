#include "engine/search_tables.h"

#include "common/progress.h"
#include "engine/block_scan.h"
#include "engine/report.h"

#include <cstdio>
#include <cstring>

SearchTables search_tables;

namespace {
bool is_upper(std::uint8_t b) {
    return b >= 'A' && b <= 'Z';
}
bool is_lower(std::uint8_t b) {
    return b >= 'a' && b <= 'z';
}
std::uint8_t to_upper(std::uint8_t b) {
    return static_cast<std::uint8_t>(b - 'a' + 'A');
}
std::uint8_t to_lower(std::uint8_t b) {
    return static_cast<std::uint8_t>(b - 'A' + 'a');
}
} // namespace

void build_search_tables(SearchTables& tables, const std::uint8_t* bytes, int length,
                         bool ignore_case) {
    tables.pattern_length = length;
    tables.ignore_case = ignore_case;
    for (int i = 0; i < length; ++i) {
        std::uint8_t b = bytes[i];
        tables.pattern[i] = ignore_case && is_upper(b) ? to_lower(b) : b;
    }
    for (int v = 0; v < 256; ++v) {
        tables.skip_table[v] = length;
        tables.fold_table[v] = static_cast<std::uint8_t>(v);
    }
    // Rightmost occurrence wins: the smallest safe shift.
    for (int i = 0; i <= length - 2; ++i) {
        tables.skip_table[tables.pattern[i]] = length - 1 - i;
    }
    tables.skip_table[tables.pattern[length - 1]] = MATCH_SHIFT;
    if (ignore_case) {
        for (int i = 0; i <= length - 2; ++i) {
            if (is_lower(tables.pattern[i])) {
                tables.skip_table[to_upper(tables.pattern[i])] = length - 1 - i;
            }
        }
        if (is_lower(tables.pattern[length - 1])) {
            tables.skip_table[to_upper(tables.pattern[length - 1])] = MATCH_SHIFT;
        }
        for (int v = 'A'; v <= 'Z'; ++v) {
            tables.fold_table[v] = to_lower(static_cast<std::uint8_t>(v));
        }
    }
}

std::int64_t block_scan_stream(ScanContext& context, SearchTables& tables) {
    std::uint8_t* const buffer = tables.block_buffer;
    const std::int32_t length = tables.pattern_length;

    std::int64_t count = 0;
    std::int64_t base_offset = 0;
    std::int32_t carry = 0;
    for (;;) {
        const std::int32_t got = read_block(context, buffer, carry);
        progress_read(base_offset + carry + got, count);
        if (got == 0) {
            return count;
        }
        const std::int32_t data_end = carry + got;
        // The last byte of an occurrence that begins at position 0: carried
        // bytes alone never hold a whole occurrence, so none is counted twice.
        std::int32_t position = length - 1;
        for (std::int32_t match;
             (match = next_block_match(tables, buffer, data_end, position)) >= 0;) {
            ++count;
            if (context.show_location) {
                report_match(context, tables, base_offset, match, buffer, buffer + data_end);
            }
        }
        // Keep the last length - 1 bytes: an occurrence may begin among them
        // and end in the next block. Only an input shorter than that keeps less.
        carry = length - 1 < data_end ? length - 1 : data_end;
        carry_block_end(buffer, data_end, carry, base_offset);
    }
}
