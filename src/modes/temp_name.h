// Temporary file names for in-place replacement: the input's directory part,
// a prefix, the hexadecimal digits of a run-wide counter, and ".tmp".
#pragma once

#include <cstdint>
#include <string>

struct TempNameState {
    bool started = false;
    std::int16_t counter = 0;
    std::string name;     // the last name formed; valid until the next call
    std::size_t stem = 0; // length of the directory part and prefix in name
    int tries_left = 0;   // names the current file may still try
};

// The directory part of path: cut right after its last '/', '\\' or ':'.
std::string directory_prefix(const char* path);

// Starts the names for one file and returns the first that did not exist
// when examined (lstat: a dangling link counts as taken), or null after
// 32768 tries. directory and prefix may be null.
const char* make_temp_name(TempNameState& state, const char* directory, const char* prefix);

// The next free name of the same file, after another process took the last
// one first; the 32768 tries are shared with make_temp_name.
const char* next_temp_name(TempNameState& state);
