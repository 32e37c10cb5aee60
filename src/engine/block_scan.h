// The skip loop and candidate check shared by the block scanner and the
// block replacement.
#pragma once

#include "common/constants.h"
#include "engine/search_tables.h"

#include <cstdint>

// Moves position on through buffer[0, data_end) and returns the first byte
// index of the next occurrence whose last byte lies at or after position, or
// -1 when the block holds no more. position is left one past that last byte
// (overlapping occurrences are found next), or at or past data_end.
inline std::int32_t next_block_match(const SearchTables& tables, const std::uint8_t* buffer,
                                     std::int32_t data_end, std::int32_t& position) {
    const std::int32_t length = tables.pattern_length;
    const std::int32_t* const skip = tables.skip_table;
    for (;;) {
        // One load, one lookup, one add and one bound test per step. Only
        // the marker shift of the last search byte carries the position to
        // MATCH_SHIFT or beyond: an ordinary step from at most 511 by at most
        // 128 ends below it.
        while (position < data_end) {
            position += skip[buffer[position]];
        }
        if (position < MATCH_SHIFT) {
            return -1;
        }
        const std::int32_t candidate = position - MATCH_SHIFT;
        position = candidate + 1;
        std::int32_t j = 0;
        while (j <= length - 2 &&
               tables.fold_table[buffer[candidate - 1 - j]] == tables.pattern[length - 2 - j]) {
            ++j;
        }
        if (j > length - 2) {
            return candidate - (length - 1);
        }
    }
}
