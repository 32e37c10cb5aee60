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

// Starts the names for one file and returns the first to try. directory
// and prefix may be null. The caller's exclusive creation is the test of
// whether a name is free: it fails on a name that exists as anything, a
// dangling link included, just as a look at the name would find it taken,
// and a look beforehand would cost one more lookup per file.
const char* make_temp_name(TempNameState& state, const char* directory, const char* prefix);

// The next name of the same file, once the last one was found taken; null
// once the file has tried 32768 names, make_temp_name's first included.
const char* next_temp_name(TempNameState& state);
