/*
 * Prepares a skip search: copies the search bytes, lowered when case is ignored, then derives from
 * that copy a shift for each byte value and the fold for data bytes. Later loops overwrite entries
 * set by earlier ones, so their order matters.
 */
#include "engine/search_tables.h"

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
    tables.zeros_only = true;
    for (int i = 0; i < length; ++i) {
        std::uint8_t b = bytes[i];
        tables.pattern[i] = ignore_case && is_upper(b) ? to_lower(b) : b;
        tables.zeros_only = tables.zeros_only && b == 0;
    }
    for (int v = 0; v < 256; ++v) {
        tables.skip_table[v] = length;
        tables.fold_table[v] = static_cast<std::uint8_t>(v);
    }
    // Rightmost occurrence wins: the smallest safe shift.
    for (int i = 0; i <= length - 2; ++i) {
        // For "abcab", a gets 4 and then 1, b gets 3, c gets 2.
        tables.skip_table[tables.pattern[i]] = length - 1 - i;
    }
    // Must follow the loop, to replace a shift left by an earlier occurrence; length must be at
    // least 1.
    tables.skip_table[tables.pattern[length - 1]] = MATCH_SHIFT;
    if (ignore_case) {
        for (int i = 0; i <= length - 2; ++i) {
            if (is_lower(tables.pattern[i])) {
                // The stored pattern holds no capitals, so without this a capital in the data
                // would shift by the full length, past possible matches.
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
