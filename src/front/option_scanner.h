// Reads the command line one item at a time: option letters (several may
// share one word), their arguments, and the arguments that are not options,
// in command-line order. Never prints, never allocates, never reorders argv.
#pragma once

struct OptionScanner {
    int option_index = 1;           // next argument to read; argv[0] is never read
    const char* option_cursor = ""; // next character of the word in progress; "" = none
    int option_char = 0;            // character last read from an option word
    const char* option_argument = nullptr;
};

// Return codes besides option letters and the non-option code '|'.
inline constexpr int OPTION_END = -1;             // no argument left, or one beginning "--"
inline constexpr int OPTION_UNKNOWN = 1;          // not an option letter; see option_char
inline constexpr int OPTION_LONE_DASH = 2;        // an argument that is exactly "-"
inline constexpr int OPTION_MISSING_ARG = 3;      // required argument absent
inline constexpr int OPTION_NON_OPTION = 4;       // non-option, option string without leading '|'
inline constexpr int OPTION_NON_OPTION_BAR = '|'; // non-option, option string with leading '|'

int next_option(OptionScanner& scanner, int argc, char* const argv[], const char* options);
