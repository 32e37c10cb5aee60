// The colon notation of the search and replacement strings, against a
// reference reading of its rules: the same bytes, or the same first error.
// The destination is a heap block of exactly 128 bytes, so a write past it
// is caught by AddressSanitizer.
#include "fuzz_exit.h"

#include "common/constants.h"
#include "front/pattern.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Parsed {
    std::vector<std::uint8_t> bytes;
    std::string error; // empty when the text is valid
};

// strtol over exactly three characters, as the notation defines it.
bool convert(const std::string& three, int base, long& value) {
    char work[4] = {three[0], three[1], three[2], '\0'};
    char* end = nullptr;
    value = std::strtol(work, &end, base);
    return end == work + 3;
}

Parsed reference_parse(const std::string& text) {
    Parsed result;
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint8_t byte = 0;
        if (text[i] != ':') {
            byte = static_cast<std::uint8_t>(text[i]);
            i += 1;
        } else if (i + 1 < text.size() && text[i + 1] == ':') {
            byte = ':';
            i += 2;
        } else if (text.size() - i - 1 < 3) {
            result.error = "command error, a single colon must be followed by three decimal "
                           "digits or an 'x' followed by 2 hexadecimal numbers\n";
            return result;
        } else {
            std::string three = text.substr(i + 1, 3);
            i += 4;
            long value = 0;
            if (three[0] == 'x' || three[0] == 'X') {
                if (!convert("0" + three.substr(1), 16, value)) {
                    result.error =
                        "command error, not a valid hexadecimal number : " + three.substr(1) + "\n";
                    return result;
                }
            } else if (!convert(three, 10, value)) {
                result.error = "command error, not a valid decimal number : " + three + "\n";
                return result;
            }
            byte = static_cast<std::uint8_t>(static_cast<unsigned long>(value) & 0xFF);
        }
        if (result.bytes.size() == MAX_PATTERN) {
            result.error =
                "command error, length of search or replace buffer must not exceed 128 chars";
            return result;
        }
        result.bytes.push_back(byte);
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A command-line word cannot hold a zero byte: the text ends at the first.
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    const Parsed expected = reference_parse(text);

    auto destination = std::make_unique<std::uint8_t[]>(MAX_PATTERN);
    Parsed actual;
    try {
        const std::uint16_t count = parse_pattern(text.c_str(), destination.get());
        actual.bytes.assign(destination.get(), destination.get() + count);
    } catch (const ProgramExit& exit) {
        if (!exit.fatal || exit.status != 1) {
            std::fprintf(stderr, "parse_pattern ended the run without a fatal error\n");
            std::abort();
        }
        actual.error = exit.message;
    }
    if (actual.error != expected.error) {
        std::fprintf(stderr, "error: expected \"%s\", got \"%s\"\n", expected.error.c_str(),
                     actual.error.c_str());
        std::abort();
    }
    if (expected.error.empty() && actual.bytes != expected.bytes) {
        std::fprintf(stderr, "bytes differ: expected %zu bytes, got %zu\n", expected.bytes.size(),
                     actual.bytes.size());
        std::abort();
    }
    return 0;
}
