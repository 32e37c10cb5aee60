// What every context window must be, whatever the match, the pattern, the
// context size and the block: the properties that follow from the rule
// "centred on the middle of the match, then kept inside the block", for
// the tests and the fuzzer to check the engine's report_window against. The
// exact windows at the edges are pinned by worked cases instead.
#pragma once

#include <cstdint>

struct WindowShape {
    std::int64_t match_index;
    std::int64_t pattern_length;
    std::int64_t context_size;
    std::int64_t data_length; // the block's bytes; the match lies wholly inside
};

// The first property the window [start, end) breaks, or nullptr.
inline const char* broken_window_rule(const WindowShape& s, std::int64_t start, std::int64_t end) {
    const std::int64_t middle = s.match_index + s.pattern_length / 2;
    const std::int64_t centred = middle - s.context_size / 2;
    if (start < 0 || start > end || end > s.data_length) {
        return "outside the block";
    }
    if (s.data_length > s.context_size ? end - start != s.context_size : end != s.data_length) {
        return "not context_size bytes, or not cut at the data end of a block no longer than that";
    }
    if (centred >= 0 && centred + s.context_size <= s.data_length && start != centred) {
        return "not centred on the middle of the match although the block has room";
    }
    if (start > (centred > 0 ? centred : 0)) {
        return "moved forward past its centred start";
    }
    if (middle < start || middle >= end) {
        return "does not hold the middle of the match";
    }
    return nullptr;
}
