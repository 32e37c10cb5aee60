// The program's command line as a user meets it: the usage text, the licence
// notice, the buffer display, every fatal error of the option loop and of the
// option combination, and the order in which they are found.

#include "common/sanitizers.h"
#include "support/cli.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The usage text in code page 850 bytes.
const char* const USAGE_LINES[] = {
    "brepl version 1.0",
    "",
    "Usage: brepl [options] [fichier(s) d'entr\x82"
    "e] [fichiers de sortie]",
    "Les options sont:",
    "-s<cha\x8Cne> Recherche la cha\x8Cne",
    "-r[cha\x8Cne] Remplace la cha\x8Cne. Utiliser '-r' pour effacer la cha\x8Cne",
    "-i         Ignore la casse dans la recherche",
    "-B         Affiche seulement les buffers de cherche et remplace",
    "-f         Force l'\x82"
    "crasement du fichier de sortie",
    "-o         Ecrase le fichier d'entr\x82"
    "e",
    "-c[n]      Affiche le contexte de recherche, 'n' est le nb d'octets du contexte",
    "-x[n]      Affiche le contexte en hexa, 'n' est le nb d'octets du contexte",
    "-b         Affiche la position en octets dans le fichier",
    "-l         Affiche les noms de fichier et n\xF8 de ligne (d\x82"
    "faut)",
    "-h         supprime les noms de fichier en affichant les positions ou contextes",
    "-du        converti un fichier ASCII DOS  en UNIX (cr/lf -> lf)",
    "-ud        converti un fichier ASCII UNIX en DOS (lf -> cr/lf)",
    "-F         mode 'Filtre', entr\x82"
    "e depuis stdin sortie \x82ventuelle sur stdout",
    "-G         affiche la GNU General Public Licence",
    "",
    "Les caract\x8Are de contr\x93le doivent \x88tre pr\x82"
    "c\x82"
    "d\x82s d'un ':' dans la cha\x8Cne suivi",
    "du code du caract\x8Are. Soit 3 chiffres d\x82"
    "cimaux, soit ':x' suivi de 2 chiffres",
    "hexad\x82"
    "cimaux. pour entrer ':' utiliser '::'",
};

// Each entry gets its own newline, the last one included, so an empty entry stands for a blank
// line and the expected output ends in a newline.
std::string usage_text() {
    std::string out;
    for (const char* line : USAGE_LINES) {
        out += line;
        out += '\n';
    }
    return out;
}

// The brackets keep an empty argument or a trailing blank visible in a failure message: {"-sfoo",
// ""} gives " [-sfoo] []".
std::string args_text(const Args& args) {
    std::string out;
    for (const auto& a : args) {
        out += " [" + a + "]";
    }
    return out;
}

// Splits at newlines without keeping them. A final newline adds no empty line, while blank lines
// inside the text stay: "a\n\nb\n" gives "a", "", "b". Text after the last newline still counts as
// a line, and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// ---- usage text -------------------------------------------------------

TEST(CliUsage, TextIsWrittenWholeInCodePage850) {
    // Adjacent string literals join, and the table relies on that after some escapes. A comma lost
    // between two entries would therefore merge two lines without a compile error; the count
    // catches it.
    ASSERT_EQ(sizeof USAGE_LINES / sizeof USAGE_LINES[0], 23u);
    ScratchDir dir;
    RunResult r = dir.run({});
    EXPECT_EQ(r.out, usage_text());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Printing the usage must leave the scratch directory empty.
    EXPECT_EQ(dir.files(), Files{});
}

// A lone "-" prints the usage after the options before it took effect, and
// nothing after it is looked at.
class CliUsageTable : public ::testing::TestWithParam<Args> {};

// The expected text is the same for each row, so the arguments are added to the message to tell
// which row failed.
TEST_P(CliUsageTable, PrintsUsage) {
    ScratchDir dir;
    RunResult r = dir.run(GetParam());
    EXPECT_EQ(r.out, usage_text()) << args_text(GetParam());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.files(), Files{});
}

// The words after "-" are chosen to show if they were read: "-z" and "-s:1" would each be a fatal
// error, and "-G" would print the licence. The last row shows that an earlier -B does not bring up
// the buffer display instead.
INSTANTIATE_TEST_SUITE_P(Cli, CliUsageTable,
                         ::testing::Values(Args{"-"}, Args{"-b", "-"}, Args{"-sfoo", "a", "-"},
                                           Args{"-", "-z"}, Args{"-", "-s:1"}, Args{"-", "-G"},
                                           Args{"-sfoo", "-B", "-"}));

// ---- licence notice ---------------------------------------------------

void expect_licence(const RunResult& r, const Args& args) {
    // Failures below name the arguments through this trace. An ASSERT here leaves this helper but
    // not the test that called it, so the caller's own checks still run.
    SCOPED_TRACE(args_text(args));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Has to stop the helper on empty output, because back() on an empty string is undefined.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    std::vector<std::string> lines = lines_of(r.out);
    // 4 + 4 + 3 lines of text and two blank lines between them make 13. The text is at indices 0
    // to 3, 5 to 8 and 10 to 12, the blanks at 4 and 9. Stopping here on another count also keeps
    // lines[0] and lines[12] below within the vector.
    ASSERT_EQ(lines.size(), 13u) << r.out;
    // Three paragraphs of 4, 4 and 3 lines.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == 4 || i == 9) {
            EXPECT_EQ(lines[i], "") << "line " << i + 1;
        } else {
            EXPECT_NE(lines[i], "") << "line " << i + 1;
        }
        // Taken as unsigned char so that a byte above 0x7f compares as 128 or more, not as a
        // negative number. A tab or a carriage return fails as well.
        for (unsigned char ch : lines[i]) {
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "line " << i + 1 << " is not plain ASCII";
        }
    }
    EXPECT_EQ(lines[0], "This program is free software; you can redistribute it and/or modify");
    EXPECT_NE(r.out.find("either version 2 of the License, or"), std::string::npos);
    EXPECT_NE(r.out.find("any later version"), std::string::npos);
    // rfind with position 0 can match only at the start, so this tests a prefix: more text may
    // follow on the line.
    EXPECT_EQ(lines[12].rfind("51 Franklin Street, Fifth Floor, Boston, MA 02110-1301 USA", 0), 0u)
        << lines[12];
}

// -G ends the run at once: later letters and words are not looked at.
class CliLicenceTable : public ::testing::TestWithParam<Args> {};

// The notice is checked in the helper; what remains here is that the run created no file.
TEST_P(CliLicenceTable, PrintsLicence) {
    ScratchDir dir;
    RunResult r = dir.run(GetParam());
    expect_licence(r, GetParam());
    EXPECT_EQ(dir.files(), Files{});
}

// In "-Gz" the rest of the same word is skipped too, since z would otherwise be an unknown option.
// In "-bG" the G acts after another letter, with a file name already given and an -o still to
// come.
INSTANTIATE_TEST_SUITE_P(Cli, CliLicenceTable,
                         ::testing::Values(Args{"-G"}, Args{"-sfoo", "-G"}, Args{"-G", "-z"},
                                           Args{"-Gz"}, Args{"-G", "-s:1"}, Args{"-G", "-"},
                                           Args{"a", "-bG", "-o"}, Args{"-sfoo", "-B", "-G"}));

// ---- fatal errors -----------------------------------------------------

struct FatalCase {
    Args args;
    std::string message; // between "brepl: " and fatal's own "\n"
};

// GoogleTest prints a failing parameter through this operator; the arguments are enough to find
// the row.
std::ostream& operator<<(std::ostream& os, const FatalCase& c) {
    return os << args_text(c.args);
}

// Shared by two tables below, one for errors met while reading options and one for errors in their
// combination. Both kinds must look alike to the user.
class CliFatalTable : public ::testing::TestWithParam<FatalCase> {};

TEST_P(CliFatalTable, MessageOnStandardError) {
    ScratchDir dir;
    RunResult r = dir.run(GetParam().args);
    // The whole of standard error is compared, so a second message after the first would fail the
    // row.
    EXPECT_EQ(r.err, "brepl: " + GetParam().message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.files(), Files{});
}

// The closing words differ from those of unknown_d and unknown_u. The comparison is exact, so the
// three helpers cannot share one text.
std::string unknown(const std::string& ch) {
    return "command error, unknown option '" + ch + "'. Type 'brepl' by itself help";
}
// rest is what follows the d within the same word: "-dui" is reported as 'dui', and "-d" alone as
// 'd'. A separate word does not join it, so {"-d", "u"} is reported as 'd' too.
std::string unknown_d(const std::string& rest) {
    return "command error, unknown option 'd" + rest + "'. Type 'brepl' by itself for help";
}
// The counterpart for words beginning with u: "-udd" is reported as 'udd', although its first two
// letters are a valid option.
std::string unknown_u(const std::string& rest) {
    return "command error, unknown option 'u" + rest + "'. Type 'brepl' by itself for help";
}
// text is the whole attached argument, not just the part that failed to parse: "-c12x" reports
// "12x", and "-x20 " keeps its trailing blank.
std::string invalid_number(const std::string& text) {
    return "command error, invalid number : " + text;
}
const std::string REQUIRES_S = "command error, the 's' option requires an argument";
// Values just outside both ends, 15 and 513, are in the table, as is 0x201, which is 513 in
// hexadecimal. 4294967312 is 2 to the 32nd plus 16: cut to 32 bits it would be 16 and pass.
const std::string RANGE = "command error, context size must be in the range 16 to 512";
// Code page 850 bytes, as in the usage text. A \x escape takes in every hexadecimal digit that
// follows it, so the literal is broken after \x82 where the next letter is c or e.
const std::string NO_SEARCH = "erreur commande, pas de cha\x8Cne de recherche sp\x82"
                              "cifi\x82"
                              "e";
const std::string NO_INPUT = "command error, no input file name specified";
// Expected when -f is given without -o and the number of names is not two, with or without -F or
// -r. It goes before the filter and search messages: "-F -f a" gives this one, "-F -f a b" gives
// FILTER_OF.
const std::string TWO_NAMES = "command error, two file names are required to use the 'f' option";
const std::string FILTER_OF =
    "command error, the 'o' or 'f' option is meaningless in 'filter' mode";
// The counterpart for a plain search, without -r, -du or -ud. "-f a b" has the two names that -f
// asks for and so gets as far as this message.
const std::string SEARCH_OF =
    "command error, the 'o' or 'f' option is meaningless in 'search' mode";
// Expected when a replacement has one name, or three, and no -o. Two names are the exception: the
// first is then rewritten into the second, as CliReplace shows.
const std::string NEEDS_O = "command error, multiple search & replace requires the 'o' option";
const std::string F_MULTIPLE =
    "command error, the 'f' option is meaningless in multiple search and replace";
// This message carries a newline of its own, and CliFatalTable adds fatal's after it, so standard
// error must end in two. The decimal number message in the table below is written the same way.
const std::string SINGLE_COLON = "command error, a single colon must be followed by three decimal "
                                 "digits or an 'x' followed by 2 hexadecimal numbers\n";

// Errors of the option loop, in command-line order.
INSTANTIATE_TEST_SUITE_P(
    CliOptionErrors, CliFatalTable,
    ::testing::Values(FatalCase{{"-z"}, unknown("z")}, FatalCase{{"-e"}, unknown("e")},
                      FatalCase{{"-H"}, unknown("H")}, FatalCase{{"-?"}, unknown("?")},
                      FatalCase{{"-:"}, unknown(":")}, FatalCase{{"-|"}, unknown("|")},
                      FatalCase{{"-sfoo", "-ibz"}, unknown("z")},
                      // A byte above 0x7f is reported as that byte.
                      FatalCase{{"-\xe9"}, unknown("\xe9")}, FatalCase{{"-s"}, REQUIRES_S},
                      FatalCase{{"-s", "foo"}, REQUIRES_S},
                      FatalCase{{"-ibs", "foo", "-B"}, REQUIRES_S},
                      FatalCase{{"-d"}, unknown_d("")}, FatalCase{{"-dx"}, unknown_d("x")},
                      FatalCase{{"-duu"}, unknown_d("uu")}, FatalCase{{"-dui"}, unknown_d("ui")},
                      FatalCase{{"-d", "u"}, unknown_d("")}, FatalCase{{"-u"}, unknown_u("")},
                      FatalCase{{"-ux"}, unknown_u("x")}, FatalCase{{"-udd"}, unknown_u("dd")},
                      FatalCase{{"-udi"}, unknown_u("di")}, FatalCase{{"-sfoo", "-c15"}, RANGE},
                      FatalCase{{"-sfoo", "-c513"}, RANGE}, FatalCase{{"-sfoo", "-c-20"}, RANGE},
                      FatalCase{{"-sfoo", "-x15"}, RANGE}, FatalCase{{"-sfoo", "-x513"}, RANGE},
                      FatalCase{{"-sfoo", "-c0x201"}, RANGE},
                      // strtol saturates; the range check must not see a wrapped value.
                      FatalCase{{"-sfoo", "-c99999999999999999999999"}, RANGE},
                      FatalCase{{"-sfoo", "-c4294967312"}, RANGE},
                      FatalCase{{"-sfoo", "-c12x"}, invalid_number("12x")},
                      FatalCase{{"-sfoo", "-cb"}, invalid_number("b")},
                      FatalCase{{"-sfoo", "-c0x"}, invalid_number("0x")},
                      FatalCase{{"-sfoo", "-c019"}, invalid_number("019")},
                      FatalCase{{"-sfoo", "-x1.5"}, invalid_number("1.5")},
                      FatalCase{{"-sfoo", "-x20 "}, invalid_number("20 ")},
                      // The first bad option decides, before any combination check.
                      FatalCase{{"-c15"}, RANGE}, FatalCase{{"-o", "-z"}, unknown("z")},
                      FatalCase{{"-z", "-G"}, unknown("z")}, FatalCase{{"-z", "-"}, unknown("z")},
                      FatalCase{{"-z", "-s:1"}, unknown("z")},
                      FatalCase{{"-s:1", "-z"}, SINGLE_COLON}, FatalCase{{"-c15", "-z"}, RANGE},
                      FatalCase{{"-z", "-c15"}, unknown("z")},
                      FatalCase{{"-sfoo", "-B", "-c15"}, RANGE},
                      FatalCase{{"-B", "-s:12a"},
                                "command error, not a valid decimal "
                                "number : 12a\n"}));

// The checks after the option loop, in the order of the driver.
INSTANTIATE_TEST_SUITE_P(
    CliCombinationErrors, CliFatalTable,
    ::testing::Values(
        FatalCase{{"a"}, NO_SEARCH}, FatalCase{{"-b"}, NO_SEARCH}, FatalCase{{"-B"}, NO_SEARCH},
        FatalCase{{"-rfoo", "-B", "a"}, NO_SEARCH}, FatalCase{{"-F", "-o"}, NO_SEARCH},
        FatalCase{{"-sfoo"}, NO_INPUT}, FatalCase{{"-sfoo", "--", "a"}, NO_INPUT},
        FatalCase{{"-sfoo", "--", "-r", "a"}, NO_INPUT}, FatalCase{{"-sfoo", "-r"}, NO_INPUT},
        FatalCase{{"-du"}, NO_INPUT}, FatalCase{{"-sfoo", "-o"}, NO_INPUT},
        FatalCase{{"-sfoo", "-F", "-f"}, TWO_NAMES},
        FatalCase{{"-sfoo", "-F", "-f", "a"}, TWO_NAMES},
        FatalCase{{"-sfoo", "-f", "a"}, TWO_NAMES},
        FatalCase{{"-sfoo", "-f", "a", "b", "c"}, TWO_NAMES},
        FatalCase{{"-sfoo", "-r", "-f", "a"}, TWO_NAMES},
        FatalCase{{"-sfoo", "-r", "-f", "a", "b", "c"}, TWO_NAMES},
        FatalCase{{"-sfoo", "-F", "-o"}, FILTER_OF},
        FatalCase{{"-sfoo", "-F", "-o", "-f"}, FILTER_OF},
        FatalCase{{"-sfoo", "-F", "-f", "a", "b"}, FILTER_OF},
        FatalCase{{"-sfoo", "-r", "-F", "-o", "a"}, FILTER_OF},
        FatalCase{{"-sfoo", "-o", "a"}, SEARCH_OF}, FatalCase{{"-sfoo", "-f", "a", "b"}, SEARCH_OF},
        FatalCase{{"-sfoo", "-o", "-f", "a", "b"}, SEARCH_OF},
        FatalCase{{"-sfoo", "-o", "a", "b", "c"}, SEARCH_OF},
        FatalCase{{"-sfoo", "-r", "a"}, NEEDS_O},
        FatalCase{{"-sfoo", "-r", "a", "b", "c"}, NEEDS_O}, FatalCase{{"-du", "a"}, NEEDS_O},
        FatalCase{{"-sfoo", "-r", "-o", "-f", "a", "b"}, F_MULTIPLE},
        FatalCase{{"-sfoo", "-r", "-o", "-f", "a"}, F_MULTIPLE},
        FatalCase{{"-ud", "-of", "a", "b", "c"}, F_MULTIPLE}));

// ---- buffer display ---------------------------------------------------

struct DisplayCase {
    Args args;
    std::string out;
};

std::ostream& operator<<(std::ostream& os, const DisplayCase& c) {
    return os << args_text(c.args);
}

class CliDisplayTable : public ::testing::TestWithParam<DisplayCase> {};

// A display is a success even for combinations that are fatal without -B, such as "-sfoo -o" with
// no file name. Standard output is compared whole, so no search result may follow the buffers.
TEST_P(CliDisplayTable, ShowsBuffers) {
    ScratchDir dir;
    RunResult r = dir.run(GetParam().args);
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.files(), Files{});
}

// Builds the expected block from what the caller says is shown: ascii has a dot for each control
// byte, and hex ends in a blank after its last byte. The length is padded to three columns, so 3
// becomes "  3". The block begins with a newline and ends with a blank line.
std::string search_block(const std::string& ascii, int length, const std::string& hex) {
    char field[8];
    std::snprintf(field, sizeof field, "%3d", length);
    return "\nSearch buffer  (ASCII) : " + ascii + "\nLength = " + field + "   (Hex)   : " + hex +
           "\n\n";
}
// Has no leading newline and just one at the end, because the search block printed before it
// already leaves a blank line.
std::string replace_block(const std::string& ascii, int length, const std::string& hex) {
    char field[8];
    std::snprintf(field, sizeof field, "%3d", length);
    return "Replace buffer (ASCII) : " + ascii + "\nLength = " + field + "   (Hex)   : " + hex +
           "\n";
}
// Takes the place of the replace block when -r was given an empty string. Without any -r, -du or
// -ud neither of the two is printed.
const std::string NOTE =
    "Note: Replace buffer is empty, search string will be removed from file!\n";

const std::string FOO = search_block("foo", 3, "66 6f 6f ");

// The rows also pin how strings are decoded. In "-sab:013:010" the codes 13 and 10 give the bytes
// 0d 0a, four bytes in all, and "::" gives one colon. In ":233:xe9A" both codes are the byte e9,
// and :x takes exactly two digits, so the A after it is a plain letter although it is a
// hexadecimal digit. Control bytes show as dots, while e9 is written as it is.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliDisplayTable,
    ::testing::Values(
        DisplayCase{{"-sab:013:010", "-r::x", "-B"},
                    "\n"
                    "Search buffer  (ASCII) : ab..\n"
                    "Length =   4   (Hex)   : 61 62 0d 0a \n"
                    "\n"
                    "Replace buffer (ASCII) : :x\n"
                    "Length =   2   (Hex)   : 3a 78 \n"},
        DisplayCase{{"-sfoo", "-r", "-B"},
                    "\n"
                    "Search buffer  (ASCII) : foo\n"
                    "Length =   3   (Hex)   : 66 6f 6f \n"
                    "\n"
                    "Note: Replace buffer is empty, search string will be removed from file!\n"},
        DisplayCase{{"-sfoo", "-B"}, FOO},
        DisplayCase{{"-isFOO", "-B"}, search_block("FOO", 3, "46 4f 4f ")},
        DisplayCase{{"-s:233:xe9A", "-B"},
                    search_block("\xe9\xe9"
                                 "A",
                                 3, "e9 e9 41 ")},
        DisplayCase{{"-s:000", "-B"}, search_block(".", 1, "00 ")},
        DisplayCase{{"-ud", "-B"}, search_block(".", 1, "0a ") + replace_block("..", 2, "0d 0a ")},
        DisplayCase{{"-du", "-B"}, search_block("..", 2, "0d 0a ") + replace_block(".", 1, "0a ")},
        DisplayCase{{"-B", "-idu"}, search_block("..", 2, "0d 0a ") + replace_block(".", 1, "0a ")},
        // A later -s or -r replaces only its own buffer; -du and -ud replace both.
        DisplayCase{{"-du", "-sfoo", "-B"}, FOO + replace_block(".", 1, "0a ")},
        DisplayCase{{"-du", "-rxy", "-B"},
                    search_block("..", 2, "0d 0a ") + replace_block("xy", 2, "78 79 ")},
        DisplayCase{{"-sfoo", "-rxy", "-ud", "-B"},
                    search_block(".", 1, "0a ") + replace_block("..", 2, "0d 0a ")},
        DisplayCase{{"-sabcdef", "-sxy", "-B"}, search_block("xy", 2, "78 79 ")},
        DisplayCase{{"-rabc", "-r", "-sfoo", "-B"}, FOO + NOTE},
        DisplayCase{{"-r", "-rab", "-sfoo", "-B"}, FOO + replace_block("ab", 2, "61 62 ")},
        DisplayCase{{"-sfoo", "-r", "x", "-B"}, FOO + NOTE},
        // No file name is needed and the combination is not checked.
        DisplayCase{{"-sfoo", "-o", "-B"}, FOO},
        DisplayCase{{"-B", "-f", "-sfoo", "a", "b", "c"}, FOO},
        DisplayCase{{"-sfoo", "-F", "-o", "-B"}, FOO},
        DisplayCase{{"-sfoo", "-r", "-o", "-f", "-B", "a"}, FOO + NOTE},
        DisplayCase{{"-sfoo", "-B", "-c100", "-x", "-l", "-h", "-b"}, FOO},
        DisplayCase{{"-sfoo", "-B", "--", "-z"}, FOO},
        DisplayCase{{"-sfoo", "-B", "-"}, usage_text()}));

// ---- file names and options, seen through a search --------------------

struct SearchCase {
    Args args;
    std::string out;
};

std::ostream& operator<<(std::ostream& os, const SearchCase& c) {
    return os << args_text(c.args);
}

class CliFileListTable : public ::testing::TestWithParam<SearchCase> {};

TEST_P(CliFileListTable, SearchesTheListedFiles) {
    ScratchDir dir;
    // The two files have different counts, so a line printed for the wrong file or in the wrong
    // order is noticed.
    const Files files{{"a", "foo"}, {"b", "foo foo"}};
    for (const auto& [name, content] : files) {
        dir.write(name, content);
    }
    RunResult r = dir.run(GetParam().args);
    // In a search the message for a file that cannot be opened is part of standard output, like
    // the summaries, and the status stays 0; the row with an empty name depends on both.
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // A search must leave the names and contents as they were written.
    EXPECT_EQ(dir.files(), files);
}

// Names may stand before or after the options and are searched in the order given, a repeated name
// once per mention. A word beginning with "--" ends the list: b is not searched after "--" or
// "--help". A file without a match gets no line.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliFileListTable,
    ::testing::Values(SearchCase{{"-sfoo", "a", "b"}, "a: 1 match found\nb: 2 matches found\n"},
                      SearchCase{{"b", "-sfoo", "a"}, "b: 2 matches found\na: 1 match found\n"},
                      SearchCase{{"-sfoo", "a", "--", "b"}, "a: 1 match found\n"},
                      SearchCase{{"-sfoo", "a", "--help", "b"}, "a: 1 match found\n"},
                      SearchCase{{"-sfoo", "a", "a"}, "a: 1 match found\na: 1 match found\n"},
                      SearchCase{{"-sfoo", ""}, "brepl: unable to open input file ''\n"},
                      SearchCase{{"-sxyz", "a", "b"}, ""},
                      // A repeated -s replaces the earlier search string.
                      SearchCase{{"-sbar", "-sfoo", "a"}, "a: 1 match found\n"},
                      SearchCase{{"-sfoo", "-sbar", "a"}, ""}));

// A file list that cannot grow ends the run with a message and status 1,
// never by an abort and never with part of the list. The address space is
// stepped up from too small to start at all to plenty, so that some step
// lets the program start but not hold the list of 150,000 names.
TEST(CliFileList, NoRoomForTheNamesIsAFatalError) {
    if (BUILT_WITH_ADDRESS_SANITIZER || BUILT_WITH_THREAD_SANITIZER) {
        GTEST_SKIP() << "the sanitizer runtime reserves more address space than any limit here";
    }
    // Each name costs its two bytes and its pointer in the exec's arguments.
    constexpr long names = 150000;
    // 150,000 names at ten bytes each, two for "a" with its terminator and eight for a pointer,
    // come to 1,500,000 bytes; another 64 KiB is asked for as a margin.
    if (sysconf(_SC_ARG_MAX) < names * 10 + (64 << 10)) {
        GTEST_SKIP() << "the stack limit leaves too little room for the arguments";
    }
    ScratchDir dir;
    Args args{"-sfoo", "-B"};
    // No file named a exists in the directory. With -B the run ends after the buffer display, so a
    // run that has room for the list succeeds without opening one.
    args.insert(args.end(), names, "a");
    const std::string display = "\nSearch buffer  (ASCII) : foo\n"
                                "Length =   3   (Hex)   : 66 6f 6f \n\n";
    // Set once a step got past the exec. From then on a SIGSEGV no longer passes as too little
    // space but fails the test.
    bool loaded = false;
    int refused = 0;
    int displayed = 0;
    for (long mib = 1; mib <= 32; ++mib) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        RunOptions limited;
        limited.address_space_limit = mib << 20;
        RunResult r = dir.run(args, limited);
        if (r.signal == SIGSEGV && !loaded) {
            continue; // too small for the arguments: the exec itself failed
        }
        // An abort, as from an allocation failure that nobody catches, ends the test here, as does
        // any other signal.
        ASSERT_EQ(r.signal, 0) << r.err;
        // Has to precede the test for status 127: a run that fails in the loader has already got
        // past the exec.
        loaded = true;
        if (r.status == 127) {
            continue; // too small for the loader to map the libraries
        }
        // A run that started has two permitted endings: the message with nothing displayed, or the
        // full display with no message. Anything between them fails.
        if (r.status == 1) {
            EXPECT_EQ(r.err, "brepl: out of memory collecting file names\n");
            EXPECT_EQ(r.out, "");
            ++refused;
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, display);
            EXPECT_EQ(r.err, "");
            ++displayed;
        }
    }
    // Both endings must have occurred. Without a refusal the sweep never reached the failing
    // allocation, and without a display it never showed that enough room lets the run succeed.
    EXPECT_GT(refused, 0);
    EXPECT_GT(displayed, 0);
    EXPECT_EQ(dir.files(), Files{});
}

// -F runs the filter over standard input and leaves the named files alone.
TEST(CliFilter, FileNamesAreIgnored) {
    // Neither a nor b is created, so an attempt to open one would show up as an error message.
    ScratchDir dir;
    RunOptions input;
    input.stdin_data = "xfoox foo";
    RunResult r = dir.run({"-sfoo", "-F", "a", "b"}, input);
    EXPECT_EQ(r.out, "");
    // The filter reports on standard error and calls its input stdin. Nothing goes to standard
    // output because this run has no replacement.
    EXPECT_EQ(r.err, "stdin: 2 matches found\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.files(), Files{});
}

TEST(CliReplace, TwoNamesRewriteFirstIntoSecond) {
    ScratchDir dir;
    dir.write("a", "a foo b foo");
    // Neither -o nor -f is needed here: b does not exist yet, so nothing is overwritten.
    RunResult r = dir.run({"-sfoo", "-rX", "a", "b"});
    // The summary names the input, not the file that was written.
    EXPECT_EQ(r.out, "a: 2 occurrences changed\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The input keeps its content and the result is in b. The whole directory is compared, so a
    // temporary file left behind would fail the test.
    EXPECT_EQ(dir.files(), (Files{{"a", "a foo b foo"}, {"b", "a X b X"}}));
}

// -r followed by a separate word: matches are deleted, and the word is the input.
TEST(CliReplace, BareReplaceDeletesInPlace) {
    ScratchDir dir;
    dir.write("a", "1foo2foo3");
    // A replacement string can only be attached to -r. Here -r is empty, -o is an option of its
    // own, and a is the file changed in place.
    RunResult r = dir.run({"-sfoo", "-r", "-o", "a"});
    EXPECT_EQ(r.out, "a: 2 occurrences changed\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Both matches are gone and the bytes around them have closed up; no second file may remain
    // beside a.
    EXPECT_EQ(dir.files(), (Files{{"a", "123"}}));
}

// ---- context size -----------------------------------------------------

// A 300-byte file with one "#" at offset 150; every other byte tells its
// position, so the printed window shows where it started and how long it is.
std::string context_file() {
    std::string s;
    for (int i = 0; i < 300; ++i) {
        // The letters repeat every 26 bytes, so a window shifted by less than that begins with
        // another letter.
        s += static_cast<char>('a' + i % 26);
    }
    // Replaces the letter u (150 % 26 is 20). No other byte is a '#', which makes the search for
    // it find exactly one match.
    s[150] = '#';
    return s;
}

// Builds the dump expected for size bytes of data from offset start. Lines hold 16 bytes counted
// from start, not from a multiple of 16: a window at 118 has its first line at 0x00000076 and its
// second at 0x00000086. The text column takes the bytes unchanged, which suits data that is all
// printable, as context_file's is.
std::string hex_dump(const std::string& data, std::size_t start, std::size_t size) {
    std::string out = "\n";
    for (std::size_t line = start; line < start + size; line += 16) {
        char cell[32];
        std::snprintf(cell, sizeof cell, "0x%08zx: ", line);
        out += cell;
        std::string ascii;
        for (std::size_t i = line; i < line + 16; ++i) {
            if (i < start + size) {
                // Through unsigned char, so that a byte above 0x7f would print as two digits and
                // not as a sign-extended number.
                std::snprintf(cell, sizeof cell, "%02x ", static_cast<unsigned char>(data[i]));
                out += cell;
                ascii += data[i];
            } else {
                // Three blanks for each missing byte keep the text column aligned on a short last
                // line. The hexadecimal windows in the table are 64 and 32 bytes long, so their
                // lines are full.
                out += "   ";
            }
        }
        out += ascii + "\n";
    }
    return out;
}

struct ContextCase {
    Args options;
    std::size_t start; // window start; 0 size = no record
    std::size_t size;
    bool hex;
};

std::ostream& operator<<(std::ostream& os, const ContextCase& c) {
    return os << args_text(c.options);
}

class CliContextSize : public ::testing::TestWithParam<ContextCase> {};

TEST_P(CliContextSize, WindowHasTheGivenSize) {
    ScratchDir dir;
    const std::string data = context_file();
    dir.write("f", data);
    // With -h no file name is put before the record, so the output starts with the window itself.
    Args args{"-s#", "-h"};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    args.push_back("f");
    RunResult r = dir.run(args);
    std::string record;
    // With size 0 the record stays empty, and the summary line is the whole expected output.
    if (GetParam().size > 0) {
        // A dump brings its own newlines, one before its first line and one after each line; a
        // text window needs the one added here.
        record = GetParam().hex ? hex_dump(data, GetParam().start, GetParam().size)
                                : data.substr(GetParam().start, GetParam().size) + "\n";
    }
    EXPECT_EQ(r.out, record + "f: 1 match found\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// The window starts half its size, rounded down, before the match at 150: 80 gives 110, and both
// 16 and 17 give 142. For 512 that would be below 0, so it starts at 0. Sizes are read with C
// prefixes, so 020 is 16 and 0x40 is 64. Without a number -c means 80 and -x means 64, even after
// an earlier size, and the last of -c, -x and -l decides.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliContextSize,
    ::testing::Values(
        ContextCase{{"-c"}, 110, 80, false}, ContextCase{{"-c100"}, 100, 100, false},
        ContextCase{{"-c16"}, 142, 16, false}, ContextCase{{"-c17"}, 142, 17, false},
        // The window cannot pass the data, and 300 bytes are fewer than 512.
        ContextCase{{"-c512"}, 0, 300, false}, ContextCase{{"-c0x40"}, 118, 64, false},
        ContextCase{{"-c020"}, 142, 16, false}, ContextCase{{"-c+20"}, 140, 20, false},
        ContextCase{{"-c100", "-c"}, 110, 80, false}, ContextCase{{"-x100", "-c"}, 110, 80, false},
        ContextCase{{"-x", "-c"}, 110, 80, false}, ContextCase{{"-x"}, 118, 64, true},
        ContextCase{{"-c100", "-x"}, 118, 64, true}, ContextCase{{"-c", "-x32"}, 134, 32, true},
        ContextCase{{"-c", "-l"}, 0, 0, false}, ContextCase{{"-x20", "-l"}, 0, 0, false}));

// -c's number can only be attached: "-c 100" is -c with 80 and a file 100.
TEST(CliContext, SeparateNumberIsAFileName) {
    ScratchDir dir;
    const std::string data = context_file();
    dir.write("f", data);
    RunResult r = dir.run({"-s#", "-h", "-c", "100", "f"});
    // The missing file 100 is reported first, in command-line order, and the run goes on to f. The
    // window of 80 bytes from offset 110 proves that the separate 100 did not become the size.
    EXPECT_EQ(r.out, "brepl: unable to open input file '100'\n" + data.substr(110, 80) +
                         "\nf: 1 match found\n");
    EXPECT_EQ(r.err, "");
    // A file that cannot be opened does not change the status of a search.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.files(), (Files{{"f", data}}));
}

} // namespace
