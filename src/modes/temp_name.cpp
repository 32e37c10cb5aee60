#include "modes/temp_name.h"

#include <cstdio>

namespace {
// One file tries at most this many names before giving up.
constexpr int TEMP_NAME_TRIES = 32768;
} // namespace

std::string directory_prefix(const char* path) {
    std::string copy(path);
    std::size_t cut = copy.find_last_of("/\\:");
    copy.resize(cut == std::string::npos ? 0 : cut + 1);
    return copy;
}

const char* make_temp_name(TempNameState& state, const char* directory, const char* prefix) {
    state.name.clear();
    if (!state.started) {
        state.started = true;
        state.counter = -1;
    }
    if (directory != nullptr) {
        state.name += directory;
    }
    if (prefix != nullptr) {
        state.name += prefix;
    }
    state.stem = state.name.size();
    state.tries_left = TEMP_NAME_TRIES;
    return next_temp_name(state);
}

const char* next_temp_name(TempNameState& state) {
    state.name.resize(state.stem);
    if (state.tries_left == 0) {
        return nullptr;
    }
    --state.tries_left;
    // Runs on across files and directories, wrapping like a 16-bit counter;
    // negative values print as eight digits.
    state.counter = static_cast<std::int16_t>(state.counter + 1);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04x",
                  static_cast<unsigned>(static_cast<std::int32_t>(state.counter)));
    state.name += digits;
    state.name += ".tmp";
    return state.name.c_str();
}
