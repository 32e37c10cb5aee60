/*
 * Turns the colon notation into raw bytes and shows the parsed buffers. parse_pattern reads left
 * to right and makes one byte from each plain character, "::" or four-character colon code. Zero
 * bytes are ordinary data here (":000" makes one), so no terminator is stored and the returned
 * length has to travel with the buffer, as display_buffers does when it calls print_buffer.
 */
#include "front/pattern.h"

#include "common/exit.h"

#include <cstdlib>

std::uint16_t parse_pattern(const char* text, std::uint8_t* destination) {
    std::uint16_t count = 0;
    const char* p = text;
    while (*p != '\0') {
        std::uint8_t byte;
        if (*p != ':') {
            byte = static_cast<std::uint8_t>(*p);
            p += 1;
        } else if (p[1] == ':') {
            byte = ':';
            p += 2;
        } else {
            // The tests stop at the first null, so text that ends early, such as ":0", is not read
            // past its end.
            if (p[1] == '\0' || p[2] == '\0' || p[3] == '\0') {
                fatal("command error, a single colon must be followed by three decimal digits "
                      "or an 'x' followed by 2 hexadecimal numbers\n");
            }
            // Exactly three characters go to strtol, so its own rules (leading
            // blanks, a sign, a "0x" prefix) are part of the notation.
            char work[4] = {p[1], p[2], p[3], '\0'};
            p += 4;
            bool hex = work[0] == 'x' || work[0] == 'X';
            int base = 10;
            const char* shown = work;
            // Keeps the characters as typed, since work[0] is changed below: for ":xG1" the
            // message shows "G1".
            char reported[4] = {work[0], work[1], work[2], '\0'};
            if (hex) {
                // "x41" becomes "041", which base 16 reads as 0x41, so one test for three
                // characters used serves both bases.
                work[0] = '0';
                base = 16;
                shown = reported + 1;
            }
            char* end = nullptr;
            long value = std::strtol(work, &end, base);
            if (end != work + 3) {
                if (hex) {
                    fatal("command error, not a valid hexadecimal number : %s\n", shown);
                }
                fatal("command error, not a valid decimal number : %s\n", shown);
            }
            // Only the low eight bits are kept: ":065" gives 65, ":300" gives 44.
            byte = static_cast<std::uint8_t>(static_cast<unsigned long>(value) & 0xFFu);
        }
        // The limit counts bytes produced, not characters typed, and is tested before the store,
        // so destination never receives more than MAX_PATTERN bytes.
        if (count >= MAX_PATTERN) {
            fatal("command error, length of search or replace buffer must not exceed %d chars",
                  MAX_PATTERN);
        }
        destination[count++] = byte;
    }
    return count;
}

void print_buffer(FILE* messages, const std::uint8_t* bytes, std::uint16_t length, bool hex) {
    for (std::uint16_t i = 0; i < length; ++i) {
        std::uint8_t b = bytes[i];
        if (hex) {
            std::fprintf(messages, "%02x ", b);
        } else {
            // Control codes and DEL are shown as dots, which keeps the buffer on one line; bytes
            // from 0x80 up go out unchanged.
            std::fputc(b < 0x20 || b == 0x7F ? '.' : b, messages);
        }
    }
    std::fputc('\n', messages);
}

void display_buffers(FILE* messages, const Settings& settings, const PatternBuffers& patterns) {
    std::fputs("\n", messages);
    std::fputs("Search buffer  (ASCII) : ", messages);
    print_buffer(messages, patterns.search_buffer, patterns.search_length, false);
    std::fprintf(messages, "Length = %3d   (Hex)   : ", patterns.search_length);
    print_buffer(messages, patterns.search_buffer, patterns.search_length, true);
    std::fputs("\n", messages);
    if (settings.replace_mode) {
        if (patterns.replace_length > 0) {
            std::fputs("Replace buffer (ASCII) : ", messages);
            print_buffer(messages, patterns.replace_buffer, patterns.replace_length, false);
            std::fprintf(messages, "Length = %3d   (Hex)   : ", patterns.replace_length);
            print_buffer(messages, patterns.replace_buffer, patterns.replace_length, true);
        } else {
            std::fputs("Note: Replace buffer is empty, search string will be removed from file!\n",
                       messages);
        }
    }
}
