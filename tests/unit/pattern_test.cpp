// The colon notation of search and replacement strings, and the two display
// forms of a byte sequence.

#include "front/pattern.h"

#include "support/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Puts one blank between pairs and none at the end, unlike the hex form of print_buffer, which
// closes with a blank. No bytes give an empty string, which is what the table's empty text
// expects.
std::string hex_of(const std::uint8_t* bytes, std::size_t length) {
    std::string out;
    char cell[4];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(cell, sizeof cell, "%02x", bytes[i]);
        if (!out.empty()) {
            out += ' ';
        }
        out += cell;
    }
    return out;
}

// Parses text into a buffer with a guard area behind its MAX_PATTERN bytes,
// and checks that the guard is untouched.
std::string parsed_hex(const std::string& text) {
    std::uint8_t buffer[MAX_PATTERN + 16];
    // The fill covers the pattern area as well as the guard, so a byte that parse_pattern counts
    // but does not store shows up as a5 in the returned text.
    std::memset(buffer, 0xA5, sizeof buffer);
    // parse_pattern gets a bare pointer, so a zero byte in text would end it early. A zero byte in
    // a pattern has to be written as :000 or :x00.
    std::uint16_t count = parse_pattern(text.c_str(), buffer);
    for (std::size_t i = MAX_PATTERN; i < sizeof buffer; ++i) {
        EXPECT_EQ(buffer[i], 0xA5) << "wrote past the buffer at " << i;
    }
    EXPECT_LE(count, MAX_PATTERN);
    return hex_of(buffer, count);
}

// The bytes field is compared as text with what hex_of returns, so it needs lower-case digits,
// single blanks and no trailing blank.
struct NotationCase {
    const char* text;
    const char* bytes; // hex, blank-separated
};

// Readable names for the tables' rows in the test list: the notation, with
// any byte outside printable ASCII as \xNN.
std::string shown(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that 0xe9 is printed as \xe9. As a signed char it would be negative and widen
    // to ffffffe9, which no longer fits hex.
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NotationCase. Without it a row would be listed as a dump of its raw bytes, here two pointers.
void PrintTo(const NotationCase& c, std::ostream* os) {
    *os << shown(c.text) << " -> " << c.bytes;
}

class NotationTable : public ::testing::TestWithParam<NotationCase> {};

TEST_P(NotationTable, Bytes) {
    EXPECT_EQ(parsed_hex(GetParam().text), GetParam().bytes) << "text: " << GetParam().text;
}

// An escape's value keeps its low eight bits: 999 is 3 * 256 + 231, hence e7, 256 gives 00 and -01
// gives ff. A blank or a sign may fill one of the three decimal places, so ": 65" and ":+65" are
// both 0x41. In ":xx5" the two characters after the first x are "x5", which read as 5.
const NotationCase notation_cases[] = {
    {"", ""},
    {"abc", "61 62 63"},
    {"a::b", "61 3a 62"},
    {"::::", "3a 3a"},
    {"a::", "61 3a"},
    {":013:010", "0d 0a"},
    {":x0d:x0a", "0d 0a"},
    {":X0D:X0A", "0d 0a"},
    {":000", "00"},
    {"a:000b", "61 00 62"},
    {":255", "ff"},
    {":xFF", "ff"},
    {":256", "00"},
    {":999", "e7"},
    {":-01", "ff"},
    {": 65", "41"},
    {":+65", "41"},
    {":xx5", "05"},
    {":xX5", "05"},
    {"abc:123", "61 62 63 7b"},
    // Decimal escapes are base 10 even with a leading zero.
    {":012", "0c"},
    // A backslash is an ordinary byte.
    {"\\n", "5c 6e"},
    // Bytes above 0x7f pass through as themselves.
    {"\xe9", "e9"},
};

// Rows are numbered by their position, so inserting one in the middle renames the tests after it.
INSTANTIATE_TEST_SUITE_P(Pattern, NotationTable, ::testing::ValuesIn(notation_cases));

TEST(Pattern, LengthCountsBytesNotCharacters) {
    std::uint8_t buffer[MAX_PATTERN];
    EXPECT_EQ(parse_pattern(repeat("a", 128).c_str(), buffer), 128);
    EXPECT_EQ(buffer[127], 'a');
    // 128 escapes of four characters each are 128 bytes.
    EXPECT_EQ(parse_pattern(repeat(":x00", 128).c_str(), buffer), 128);
    // 129 characters but 128 bytes: the last free place is filled by an escape, so the limit has
    // to be tested against bytes stored, not characters read.
    EXPECT_EQ(parse_pattern((repeat("b", 127) + "::").c_str(), buffer), 128);
    EXPECT_EQ(buffer[127], ':');
}

// Errors are fatal, so they are checked through the program, with -B so that
// no file is involved.
struct NotationErrorCase {
    // A std::string, since the length rows are built at run time with repeat.
    std::string text;
    std::string message; // after "brepl: ", before fatal's own "\n"
};

void PrintTo(const NotationErrorCase& c, std::ostream* os) {
    *os << shown(c.text);
}

class NotationErrorTable : public ::testing::TestWithParam<NotationErrorCase> {};

// Ends with its own newline, so with fatal's the program prints an empty line after it; TOO_LONG
// has none. These strings must stay above notation_error_cases: namespace-scope objects of one
// source file are initialised in order, and the table copies them.
const std::string SINGLE_COLON = "command error, a single colon must be followed by three decimal "
                                 "digits or an 'x' followed by 2 hexadecimal numbers\n";
const std::string TOO_LONG = "command error, length of search or replace buffer must not exceed "
                             "128 chars";

// The argument is the exact text the message quotes: the three characters after the colon, blanks
// included, as in " 6x". For hex_error it is the two after the x.
std::string decimal_error(const std::string& arg) {
    return "command error, not a valid decimal number : " + arg + "\n";
}
std::string hex_error(const std::string& arg) {
    return "command error, not a valid hexadecimal number : " + arg + "\n";
}

TEST_P(NotationErrorTable, FatalMessage) {
    ScratchDir dir;
    // The text is joined to -s in one argument, so texts with blanks or a leading colon reach the
    // parser unsplit.
    RunResult r = dir.run({"-s" + GetParam().text, "-B"});
    EXPECT_EQ(r.err, "brepl: " + GetParam().message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
}

// In ":::" the first two colons make one byte and the third stands alone. 128 letters and "::"
// make 129 bytes and are too long, while 128 letters and ":12a" report the bad number, because an
// escape is decoded before the room for its byte is checked.
const NotationErrorCase notation_error_cases[] = {
    {":12a", decimal_error("12a")},
    {":1 2", decimal_error("1 2")},
    {": 6x", decimal_error(" 6x")},
    {":0x1", decimal_error("0x1")},
    {":xg1", hex_error("g1")},
    {":x-1", hex_error("-1")},
    {":x 1", hex_error(" 1")},
    {":x+1", hex_error("+1")},
    {"abc:", SINGLE_COLON},
    {"abc:1", SINGLE_COLON},
    {"abc:12", SINGLE_COLON},
    {":::", SINGLE_COLON},
    // The first offending step decides.
    {":12a:xg1", decimal_error("12a")},
    {"ab:xg1:12a", hex_error("g1")},
    {"ab:12a:1", decimal_error("12a")},
    // Length: the 129th byte fails, unless its own escape fails first.
    {repeat("a", 129), TOO_LONG},
    {repeat("a", 128) + "::", TOO_LONG},
    {repeat(":065", 129), TOO_LONG},
    {repeat("a", 128) + ":12a", decimal_error("12a")},
    {repeat("a", 128) + ":xZZ", hex_error("ZZ")},
    {repeat("a", 128) + ":1", SINGLE_COLON},
};

INSTANTIATE_TEST_SUITE_P(Pattern, NotationErrorTable, ::testing::ValuesIn(notation_error_cases));

// The replacement string goes through the same notation.
TEST(Pattern, ReplacementNotationErrorIsFatal) {
    ScratchDir dir;
    // The search string is valid, so the error can come from -r alone.
    RunResult r = dir.run({"-sfoo", "-r:xg1", "-B"});
    EXPECT_EQ(r.err, "brepl: " + hex_error("g1") + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
}

// Captures what a display function writes to its FILE*.
class Capture {
  public:
    // The stream keeps the addresses of data_ and size_ and updates them later, so a Capture must
    // not be copied or moved.
    Capture() : stream_(open_memstream(&data_, &size_)) {}
    // Closing comes first because it may still write to the buffer. The buffer belongs to the
    // caller of open_memstream and is freed separately.
    ~Capture() {
        if (stream_ != nullptr) {
            std::fclose(stream_);
        }
        std::free(data_);
    }
    FILE* stream() {
        return stream_;
    }
    std::string text() {
        // data_ and size_ are up to date only after a flush or a close.
        std::fflush(stream_);
        // Built with the size, so zero bytes in the output are kept.
        return std::string(data_, size_);
    }

  private:
    // Members are initialised in declaration order, so both of these must come before stream_.
    // Declared after it, their initialisers would overwrite what open_memstream had stored.
    char* data_ = nullptr;
    std::size_t size_ = 0;
    FILE* stream_;
};

TEST(PrintBuffer, AsciiFormDotsOnlyControlBytes) {
    // Holds both sides of each border: 0x1f and 0x20, 0x7e and 0x7f, 0x7f and 0x80.
    const std::uint8_t bytes[] = {0x00, 0x0a, 0x1f, 0x20, 'A', 0x7e, 0x7f, 0x80, 0xe9, 0xff};
    Capture c;
    print_buffer(c.stream(), bytes, sizeof bytes, false);
    EXPECT_EQ(c.text(), std::string("... A~.\x80\xe9\xff\n"));
}

TEST(PrintBuffer, HexFormEndsWithBlankThenNewline) {
    const std::uint8_t bytes[] = {0x00, 0x0a, 0x7f, 0xab, 0xff};
    Capture c;
    print_buffer(c.stream(), bytes, sizeof bytes, true);
    EXPECT_EQ(c.text(), "00 0a 7f ab ff \n");
}

TEST(PrintBuffer, OnlyTheGivenLengthIsWritten) {
    const std::uint8_t bytes[] = {'a', 'b', 'c'};
    // One stream per call, so each form's closing newline is checked separately, also for length
    // 0.
    Capture ascii, hex, empty_ascii, empty_hex;
    print_buffer(ascii.stream(), bytes, 2, false);
    print_buffer(hex.stream(), bytes, 2, true);
    print_buffer(empty_ascii.stream(), bytes, 0, false);
    print_buffer(empty_hex.stream(), bytes, 0, true);
    EXPECT_EQ(ascii.text(), "ab\n");
    EXPECT_EQ(hex.text(), "61 62 \n");
    EXPECT_EQ(empty_ascii.text(), "\n");
    EXPECT_EQ(empty_hex.text(), "\n");
}

// Copies the bytes as they are, without parse_pattern, so ":x" stays two bytes although the
// notation would reject it. Nothing checks the sizes here: each string must fit its buffer, and
// the longest one used is 128 bytes.
PatternBuffers buffers_of(const std::string& search, const std::string& replace) {
    PatternBuffers p;
    std::memcpy(p.search_buffer, search.data(), search.size());
    p.search_length = static_cast<std::uint16_t>(search.size());
    std::memcpy(p.replace_buffer, replace.data(), replace.size());
    p.replace_length = static_cast<std::uint16_t>(replace.size());
    return p;
}

TEST(DisplayBuffers, SearchAndReplacement) {
    Settings s;
    s.replace_mode = true;
    Capture c;
    display_buffers(c.stream(), s, buffers_of("ab\r\n", ":x"));
    EXPECT_EQ(c.text(), "\n"
                        "Search buffer  (ASCII) : ab..\n"
                        "Length =   4   (Hex)   : 61 62 0d 0a \n"
                        "\n"
                        "Replace buffer (ASCII) : :x\n"
                        "Length =   2   (Hex)   : 3a 78 \n");
}

TEST(DisplayBuffers, EmptyReplacementGivesTheNote) {
    Settings s;
    s.replace_mode = true;
    Capture c;
    display_buffers(c.stream(), s, buffers_of("foo", ""));
    EXPECT_EQ(c.text(),
              "\n"
              "Search buffer  (ASCII) : foo\n"
              "Length =   3   (Hex)   : 66 6f 6f \n"
              "\n"
              "Note: Replace buffer is empty, search string will be removed from file!\n");
}

// Without replace_mode the replacement buffer is not shown, whatever it holds.
TEST(DisplayBuffers, SearchOnlyIgnoresReplacementBuffer) {
    Settings s;
    Capture c;
    // The explicit length 3 keeps the zero byte and the b after it. The replacement is filled so
    // that showing it by mistake would change the output.
    display_buffers(c.stream(), s, buffers_of(std::string("a\0b", 3), "xyz"));
    EXPECT_EQ(c.text(), std::string("\n"
                                    "Search buffer  (ASCII) : a.b\n"
                                    "Length =   3   (Hex)   : 61 00 62 \n"
                                    "\n"));
}

TEST(DisplayBuffers, LengthFieldIsThreeWide) {
    Settings s;
    Capture c;
    // 128 fills the field, leaving the single blank after the equals sign; a length of 4 is
    // preceded by three blanks there.
    display_buffers(c.stream(), s, buffers_of(std::string(128, 'q'), ""));
    std::string expected = "\nSearch buffer  (ASCII) : " + std::string(128, 'q') +
                           "\nLength = 128   (Hex)   : " + repeat("71 ", 128) + "\n\n";
    EXPECT_EQ(c.text(), expected);
}

} // namespace
