// Temporary file names for in-place replacement: the input's directory part,
// a prefix, the hexadecimal digits of a run-wide counter, and ".tmp".
#pragma once

#include <cstdint>
#include <string>

struct TempNameState {
    bool started = false;
    std::int16_t counter = 0;
    std::string name; // the last name formed; valid until the next call
};

// The directory part of path: cut right after its last '/', '\\' or ':'.
std::string directory_prefix(const char* path);

// Returns a name that did not exist when examined, or null after 32768 tries.
// directory and prefix may be null.
const char* make_temp_name(TempNameState& state, const char* directory, const char* prefix);
