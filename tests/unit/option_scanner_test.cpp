// The option scanner: every return code, and the scanner state after it.

#include "front/option_scanner.h"
#include "front/option_table.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace {

// An argument vector built from strings, with argv[0] set, that remembers its
// original pointers and contents so a test can check that nothing moved.
class Argv {
  public:
    // The pointers are taken only once text_ holds all its strings: a later insertion could move
    // them, and with them the characters argv points to. The copies kept for comparison come last,
    // so they include the closing null pointer.
    Argv(std::initializer_list<std::string> args) : text_{"brepl"} {
        text_.insert(text_.end(), args.begin(), args.end());
        for (auto& s : text_) {
            pointers_.push_back(s.data());
        }
        pointers_.push_back(nullptr);
        original_pointers_ = pointers_;
        original_text_ = text_;
    }
    // Counts the strings, not the pointers, so the closing null is left out: three arguments give
    // 4, with "brepl", while pointers_ has 5 entries.
    int argc() const {
        return static_cast<int>(text_.size());
    }
    char* const* argv() const {
        return pointers_.data();
    }
    // Numbered as argv is: at(0) is "brepl" and at(1) the first argument given.
    const char* at(int i) const {
        return pointers_[static_cast<std::size_t>(i)];
    }
    // Both comparisons are needed. Swapped pointers leave text_ as it was, and a character written
    // through a pointer leaves the pointers as they were.
    bool unchanged() const {
        return pointers_ == original_pointers_ && text_ == original_text_;
    }

  private:
    // Owns the characters that pointers_ refers to, so it must not grow or be reassigned after
    // construction.
    std::vector<std::string> text_;
    std::vector<char*> pointers_;
    std::vector<char*> original_pointers_;
    std::vector<std::string> original_text_;
};

// What one call returned and the state it left behind.
struct Step {
    int code;
    int option_char;
    // A copy of the text, so that steps compare by content and not by address. An empty argument
    // stays distinct from none: "" against nullopt.
    std::optional<std::string> argument; // nullopt: option_argument is null
    int option_index;

    bool operator==(const Step&) const = default;
};

// Lets a failed comparison print its steps readably. The quotes tell an argument spelled null from
// an absent one.
std::ostream& operator<<(std::ostream& os, const Step& s) {
    os << "{code " << s.code << ", char " << s.option_char << ", arg ";
    if (s.argument) {
        os << '"' << *s.argument << '"';
    } else {
        os << "null";
    }
    return os << ", index " << s.option_index << "}";
}

// The null check comes first because a std::string must not be built from a null pointer.
Step snapshot(int code, const OptionScanner& s) {
    Step step{code, s.option_char, std::nullopt, s.option_index};
    if (s.option_argument != nullptr) {
        step.argument = std::string(s.option_argument);
    }
    return step;
}

// In the table these codes are the last step of a case: -1, 1, 2 or 3. Calling on after a lone
// dash would not advance, since that word is not consumed and the index stays on it.
bool ends_scan(int code) {
    return code == OPTION_END || code == OPTION_UNKNOWN || code == OPTION_LONE_DASH ||
           code == OPTION_MISSING_ARG;
}

// Calls next_option until a code that ends the scan, recording every step.
std::vector<Step> scan(const Argv& args, const char* options = OPTION_STRING) {
    // One scanner serves all the calls, so values left by an earlier option show up in later
    // steps.
    OptionScanner scanner;
    std::vector<Step> steps;
    // A scanner that never reports an end yields 64 steps and a failed comparison instead of a
    // hang.
    for (int guard = 0; guard < 64; ++guard) {
        int code = next_option(scanner, args.argc(), args.argv(), options);
        // Recorded before the check, so the code that ends the scan is part of the result.
        steps.push_back(snapshot(code, scanner));
        if (ends_scan(code)) {
            break;
        }
    }
    return steps;
}

const std::nullopt_t null = std::nullopt;
// The code for a non-option word when the option string starts with '|'; without that bar the code
// is 4.
constexpr int BAR = '|';

struct ScanCase {
    const char* name;
    // Copying an initializer_list does not copy its strings. The parameters stay valid because the
    // cases are in a namespace-scope array, whose strings live as long as the program; a case
    // built inside a function would not outlive it.
    std::initializer_list<std::string> args;
    // A letter followed by one colon requires an argument, by two takes only an attached one, and
    // by none is a plain flag.
    const char* options;
    std::vector<Step> expected;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

// Comparing whole vectors also checks the number of steps, so a scan that ends early or late fails
// too.
TEST_P(ScanTable, StepsAndState) {
    const ScanCase& c = GetParam();
    Argv args(c.args);
    EXPECT_EQ(scan(args, c.options), c.expected);
    EXPECT_TRUE(args.unchanged()) << "the argument vector was reordered or modified";
}

// option_char is left alone by the codes that do not come from an option word
// (-1, '|', 4, 2), and option_argument by -1, 1 and 2: the tables below carry
// the earlier values forward to show that.
const ScanCase scan_cases[] = {
    {"NoArguments", {}, OPTION_STRING, {{-1, 0, null, 1}}},
    {"TwoFlagsInOneWord",
     {"-bh", "x"},
     OPTION_STRING,
     {{'b', 'b', null, 1}, {'h', 'h', null, 2}, {BAR, 'h', "x", 3}, {-1, 'h', "x", 3}}},
    {"OptionalArgumentAttached",
     {"-sfoo"},
     OPTION_STRING,
     {{'s', 's', "foo", 2}, {-1, 's', "foo", 2}}},
    {"OptionalArgumentNeverTakesNextWord",
     {"-s", "foo"},
     OPTION_STRING,
     {{'s', 's', null, 2}, {BAR, 's', "foo", 3}, {-1, 's', "foo", 3}}},
    {"ArgumentTakesRestOfWordAfterFlags",
     {"-ibsfoo"},
     OPTION_STRING,
     {{'i', 'i', null, 1}, {'b', 'b', null, 1}, {'s', 's', "foo", 2}, {-1, 's', "foo", 2}}},
    {"AttachedArgumentMayLookLikeAnOption",
     {"-s-x"},
     OPTION_STRING,
     {{'s', 's', "-x", 2}, {-1, 's', "-x", 2}}},
    {"AttachedArgumentMayBeAnOptionLetter",
     {"-cb"},
     OPTION_STRING,
     {{'c', 'c', "b", 2}, {-1, 'c', "b", 2}}},
    {"NonOptionsInterleaved",
     {"a", "-b", "c"},
     OPTION_STRING,
     {{BAR, 0, "a", 2}, {'b', 'b', null, 3}, {BAR, 'b', "c", 4}, {-1, 'b', "c", 4}}},
    {"EmptyArgumentIsNonOption", {""}, OPTION_STRING, {{BAR, 0, "", 2}, {-1, 0, "", 2}}},
    {"NonOptionCodeWithoutLeadingBar",
     {"file", "-b"},
     "bs::",
     {{4, 0, "file", 2}, {'b', 'b', null, 3}, {-1, 'b', null, 3}}},
    {"LoneDashNotConsumed", {"-"}, OPTION_STRING, {{2, 0, null, 1}}},
    {"LoneDashAfterOthersKeepsState",
     {"-sfoo", "-"},
     OPTION_STRING,
     {{'s', 's', "foo", 2}, {2, 's', "foo", 2}}},
    {"DoubleDashEndsScan", {"--", "-b", "a"}, OPTION_STRING, {{-1, 0, null, 2}}},
    {"LongOptionEndsScan", {"--help", "-b"}, OPTION_STRING, {{-1, 0, null, 2}}},
    {"DashDashLetterEndsScanAfterOthers",
     {"a", "--x", "b"},
     OPTION_STRING,
     {{BAR, 0, "a", 2}, {-1, 0, "a", 3}}},
    {"UnknownLetter", {"-z", "a"}, OPTION_STRING, {{1, 'z', null, 1}}},
    {"UnknownLetterAfterFlagInSameWord",
     {"-bz"},
     OPTION_STRING,
     {{'b', 'b', null, 1}, {1, 'z', null, 1}}},
    {"UnknownKeepsEarlierArgument",
     {"-sfoo", "-Z"},
     OPTION_STRING,
     {{'s', 's', "foo", 2}, {1, 'Z', "foo", 2}}},
    {"ColonIsNeverAnOption", {"-:"}, OPTION_STRING, {{1, ':', null, 1}}},
    {"BarIsNeverAnOption", {"-|"}, OPTION_STRING, {{1, '|', null, 1}}},
    {"LettersAreCaseSensitive",
     {"-F", "-f", "-S"},
     OPTION_STRING,
     {{'F', 'F', null, 2}, {'f', 'f', null, 3}, {1, 'S', null, 3}}},
    // A required argument (single ':').
    {"RequiredAttached", {"-xval"}, "|x:b", {{'x', 'x', "val", 2}, {-1, 'x', "val", 2}}},
    {"RequiredTakesNextWord",
     {"-x", "val", "a"},
     "|x:b",
     {{'x', 'x', "val", 3}, {BAR, 'x', "a", 4}, {-1, 'x', "a", 4}}},
    {"RequiredTakesNextWordWhateverItHolds",
     {"-bx", "-b", "--"},
     "|x:b",
     {{'b', 'b', null, 1}, {'x', 'x', "-b", 3}, {-1, 'x', "-b", 4}}},
    {"RequiredMissing", {"-b", "-x"}, "|x:b", {{'b', 'b', null, 2}, {3, 'x', null, 3}}},
    {"RequiredMissingClearsArgument", {"a", "-x"}, "|x:b", {{BAR, 0, "a", 2}, {3, 'x', null, 3}}},
};

// The case name becomes the end of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(OptionScanner, ScanTable, ::testing::ValuesIn(scan_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The scanner hands out pointers into argv itself, never copies.
TEST(OptionScanner, ArgumentsAndCursorPointIntoArgv) {
    Argv args({"-bsfoo", "name", "-x", "val"});
    OptionScanner s;

    // EXPECT_EQ on char pointers compares addresses, EXPECT_STREQ the text. Two past the start of
    // "-bsfoo" is the 's', the next letter to scan.
    ASSERT_EQ(next_option(s, args.argc(), args.argv(), "|bs::x:"), 'b');
    EXPECT_EQ(s.option_cursor, args.at(1) + 2);

    // The argument starts after '-', 'b' and 's', hence 3. Taking it uses up the word and leaves
    // the cursor on an empty string.
    ASSERT_EQ(next_option(s, args.argc(), args.argv(), "|bs::x:"), 's');
    EXPECT_EQ(s.option_argument, args.at(1) + 3);
    EXPECT_STREQ(s.option_cursor, "");

    ASSERT_EQ(next_option(s, args.argc(), args.argv(), "|bs::x:"), '|');
    EXPECT_EQ(s.option_argument, args.at(2));

    // The required argument is the next word, so the index goes from 3 past both "-x" and "val" to
    // 5, which equals argc.
    ASSERT_EQ(next_option(s, args.argc(), args.argv(), "|bs::x:"), 'x');
    EXPECT_EQ(s.option_argument, args.at(4));
    EXPECT_STREQ(s.option_cursor, "");
    EXPECT_EQ(s.option_index, 5);

    EXPECT_EQ(next_option(s, args.argc(), args.argv(), "|bs::x:"), -1);
    EXPECT_TRUE(args.unchanged());
}

// A flag at the end of its word finishes the word, so the next call starts
// a new word even when that word is an option word of its own.
TEST(OptionScanner, FinishedWordLeavesNoCursor) {
    Argv args({"-ib", "-h"});
    OptionScanner s;
    EXPECT_EQ(next_option(s, args.argc(), args.argv(), OPTION_STRING), 'i');
    EXPECT_STREQ(s.option_cursor, "b");
    EXPECT_EQ(next_option(s, args.argc(), args.argv(), OPTION_STRING), 'b');
    EXPECT_STREQ(s.option_cursor, "");
    // The index moves on only with the last letter of a word: it is 1 after 'i' and 2 after 'b'.
    EXPECT_EQ(s.option_index, 2);
    EXPECT_EQ(next_option(s, args.argc(), args.argv(), OPTION_STRING), 'h');
    EXPECT_EQ(s.option_index, 3);
}

// argc bounds the scan, not the null entry of argv.
TEST(OptionScanner, StopsAtArgumentCount) {
    Argv args({"-b", "a", "-h"});
    OptionScanner s;
    // An argc of 2 covers "brepl" and "-b" only, though argv holds four strings.
    EXPECT_EQ(next_option(s, 2, args.argv(), OPTION_STRING), 'b');
    // The entry at index 2 is "a", not null, so a scan that relied on the null entry would return
    // '|' here.
    EXPECT_EQ(next_option(s, 2, args.argv(), OPTION_STRING), -1);
    EXPECT_EQ(s.option_index, 2);
}

} // namespace
