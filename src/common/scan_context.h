// The one record that the modes fill per file and the engine and the match
// report read, plus the settings and buffers that the option loop writes.
#pragma once

#include "common/constants.h"
#include "engine/record_sink.h"

#include <cstdint>
#include <cstdio>
#include <string>

struct ScanContext {
    bool show_location = false;      // some per-match record is printed
    bool show_offset = false;        // -b
    bool show_context = false;       // -c
    bool show_file_name = false;     // on by default in main; -h clears it
    bool show_hex = false;           // -x
    const char* file_name = nullptr; // current input, as typed, or "stdin"
    FILE* input = nullptr;
    FILE* output = nullptr;
    FILE* messages = nullptr;
    std::uint16_t context_size = 0; // 16 to 512 once -c or -x was given
    char** file_list = nullptr;     // null-terminated; walked as a cursor
    // Set by the engine when the input stream reported an error, so that the
    // modes can tell a read error from the end of the input.
    bool read_failed = false;
    RecordSink sink;    // where per-match records go
    std::string record; // the record being formatted, kept to reuse its room
};

// Settings flags: all off at start, written only by the option loop.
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

// The program-wide instances. Unit tests build their own and pass them in.
extern ScanContext scan_context;
extern Settings settings;
extern PatternBuffers patterns;
