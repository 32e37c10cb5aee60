// What the command line asks for: the mode flags, the parsed search and
// replacement bytes, and the form of the per-match records. The driver fills
// them once; everything after reads them only.
#pragma once

#include "common/constants.h"

#include <cstdint>

// Mode flags: all off at start.
struct Settings {
    bool replace_mode = false;    // -r, -ud, -du
    bool ignore_case = false;     // -i
    bool overwrite_mode = false;  // -o
    bool force_overwrite = false; // -f
    bool buffers_only = false;    // -B
    bool filter_mode = false;     // -F
};

// Parsed search and replacement bytes; any byte value, not terminated.
struct PatternBuffers {
    std::uint8_t search_buffer[MAX_PATTERN] = {};
    std::uint16_t search_length = 0;
    std::uint8_t replace_buffer[MAX_PATTERN] = {};
    std::uint16_t replace_length = 0;
};

// What each per-match record shows.
struct RecordFormat {
    bool show_location = false;     // some per-match record is printed
    bool show_offset = false;       // -b
    bool show_context = false;      // -c
    bool show_file_name = true;     // -h clears it
    bool show_hex = false;          // -x
    std::uint16_t context_size = 0; // 16 to 512 once -c or -x was given
};
