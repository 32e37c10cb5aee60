// The colon notation for search and replacement strings, and the display of
// the parsed buffers (-B).
#pragma once

#include "common/settings.h"

#include <cstdint>
#include <cstdio>

// Parses text into destination (MAX_PATTERN bytes) and returns the count.
// Every notation error is fatal.
std::uint16_t parse_pattern(const char* text, std::uint8_t* destination);

// Writes bytes in the ASCII form (hex false) or the hex form, then "\n".
void print_buffer(FILE* messages, const std::uint8_t* bytes, std::uint16_t length, bool hex);

void display_buffers(FILE* messages, const Settings& settings, const PatternBuffers& patterns);
