#include "front/option_scanner.h"

#include <cstring>

int next_option(OptionScanner& scanner, int argc, char* const argv[], const char* options) {
    if (*scanner.option_cursor == '\0') {
        if (scanner.option_index >= argc) {
            return OPTION_END;
        }
        const char* word = argv[scanner.option_index];
        if (word[0] != '-') {
            // Not an option (the empty argument included): handed back in
            // command-line order, the scan goes on after it.
            scanner.option_argument = word;
            ++scanner.option_index;
            return options[0] == '|' ? OPTION_NON_OPTION_BAR : OPTION_NON_OPTION;
        }
        if (word[1] == '\0') {
            return OPTION_LONE_DASH;
        }
        if (word[1] == '-') {
            // "--" and anything beginning with it end the command line.
            ++scanner.option_index;
            return OPTION_END;
        }
        scanner.option_cursor = word + 1;
    }

    int c = static_cast<unsigned char>(*scanner.option_cursor++);
    scanner.option_char = c;
    // The letter's place in the option string; the colons after it say
    // whether it takes an argument.
    const char* entry = (c == ':' || c == '|') ? nullptr : std::strchr(options, c);
    if (entry == nullptr) {
        return OPTION_UNKNOWN;
    }
    if (entry[1] != ':') {
        scanner.option_argument = nullptr;
        if (*scanner.option_cursor == '\0') {
            ++scanner.option_index;
        }
        return c;
    }
    if (*scanner.option_cursor != '\0') {
        scanner.option_argument = scanner.option_cursor;
    } else if (entry[2] == ':') {
        // An optional argument can only be attached; the next word is never taken.
        scanner.option_argument = nullptr;
    } else {
        ++scanner.option_index;
        if (scanner.option_index >= argc) {
            scanner.option_argument = nullptr;
            return OPTION_MISSING_ARG;
        }
        scanner.option_argument = argv[scanner.option_index];
    }
    scanner.option_cursor = "";
    ++scanner.option_index;
    return c;
}
