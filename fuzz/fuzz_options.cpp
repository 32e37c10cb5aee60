// The option scanner and the driver's option loop over arbitrary argument
// vectors, in-process. The input is split at zero bytes into the words that
// follow the program name.
//
// The scanner is run against a reference reading of its rules, word by word,
// under two option strings: the program's own and one with a required
// argument and no leading '|'. The option loop must then end in one of three
// ways only: a normal return with the file names in command-line order and
// consistent settings, the usage or licence text with status 0, or a
// "command error" through fatal().
#include "fuzz_exit.h"

#include "common/constants.h"
#include "common/settings.h"
#include "front/driver.h"
#include "front/option_scanner.h"
#include "front/option_table.h"
#include "front/pattern.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* OTHER_OPTIONS = "ab:c::x:";
constexpr std::size_t MAX_WORDS = 64;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct Step {
    int code;
    int option_char;
    const char* argument;
    int index;
};

// What the scanner must hand back, call by call, until the scan is over.
std::vector<Step> reference_scan(int argc, char* const argv[], const char* options) {
    std::vector<Step> steps;
    const bool bar = options[0] == '|';
    int option_char = 0;
    const char* argument = nullptr;
    int index = 1;
    for (;;) {
        if (index >= argc) {
            steps.push_back({OPTION_END, option_char, argument, index});
            return steps;
        }
        const char* word = argv[index];
        if (word[0] != '-') {
            argument = word;
            ++index;
            steps.push_back(
                {bar ? OPTION_NON_OPTION_BAR : OPTION_NON_OPTION, option_char, argument, index});
            continue;
        }
        if (std::strcmp(word, "-") == 0) {
            steps.push_back({OPTION_LONE_DASH, option_char, argument, index});
            return steps;
        }
        if (word[1] == '-') {
            steps.push_back({OPTION_END, option_char, argument, index + 1});
            return steps;
        }
        for (std::size_t at = 1; word[at] != '\0';) {
            const int c = static_cast<unsigned char>(word[at++]);
            option_char = c;
            const char* letter = c == ':' || c == '|' ? nullptr : std::strchr(options, c);
            if (letter == nullptr) {
                steps.push_back({OPTION_UNKNOWN, option_char, argument, index});
                return steps;
            }
            if (letter[1] != ':') {
                argument = nullptr;
                if (word[at] == '\0') {
                    ++index;
                }
                steps.push_back({c, option_char, argument, index});
                continue;
            }
            if (word[at] != '\0') {
                argument = word + at;
            } else if (letter[2] == ':') {
                argument = nullptr;
            } else if (++index >= argc) {
                steps.push_back({OPTION_MISSING_ARG, option_char, nullptr, index});
                return steps;
            } else {
                argument = argv[index];
            }
            ++index;
            steps.push_back({c, option_char, argument, index});
            break;
        }
    }
}

void check_scanner(int argc, char* const argv[], const char* options) {
    const std::vector<Step> expected = reference_scan(argc, argv, options);
    OptionScanner scanner;
    for (const Step& step : expected) {
        const int code = next_option(scanner, argc, argv, options);
        if (code != step.code) {
            fail("scanner: wrong code");
        }
        if (scanner.option_char != step.option_char || scanner.option_index != step.index) {
            fail("scanner: wrong option_char or option_index");
        }
        if (scanner.option_argument != step.argument) {
            fail("scanner: wrong option_argument");
        }
    }
}

FILE* null_stream() {
    static FILE* const stream = std::fopen("/dev/null", "w");
    return stream;
}

// The names that a successful option loop collects: every word that does not
// begin with '-', up to a word that begins with "--".
std::vector<const char*> expected_names(int argc, char* const argv[]) {
    std::vector<const char*> names;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') {
            names.push_back(argv[i]);
        } else if (argv[i][1] == '-') {
            break;
        }
    }
    return names;
}

void check_settings_after_loop(const Job& job, int argc, char* const argv[]) {
    if (job.files != expected_names(argc, argv)) {
        fail("option loop: file names wrong or out of order");
    }
    const PatternBuffers& patterns = job.patterns;
    const RecordFormat& records = job.records;
    if (patterns.search_length > MAX_PATTERN || patterns.replace_length > MAX_PATTERN) {
        fail("option loop: pattern length out of range");
    }
    if (records.show_context && records.show_hex) {
        fail("option loop: -c and -x both in force");
    }
    if ((records.show_context || records.show_hex) &&
        (records.context_size < 16 || records.context_size > BLOCK_SIZE)) {
        fail("option loop: context size out of range");
    }
    if (records.show_location !=
        (records.show_context || records.show_hex || records.show_offset)) {
        fail("option loop: show_location inconsistent");
    }
}

void check_option_loop(int argc, char* argv[]) {
    // A fresh Job per command line: nothing is left over from the last one.
    Job job;
    FILE* const messages = null_stream();
    try {
        parse_options(argc, argv, job, messages);
        check_settings_after_loop(job, argc, argv);
        if (job.settings.buffers_only && job.patterns.search_length > 0) {
            display_buffers(messages, job.settings, job.patterns);
        }
    } catch (const ProgramExit& exit) {
        if (exit.fatal) {
            if (exit.status != 1 || exit.message.rfind("command error, ", 0) != 0) {
                std::fprintf(stderr, "unexpected fatal message: %s\n", exit.message.c_str());
                std::abort();
            }
        } else if (exit.status != 0) {
            fail("option loop: usage or licence ended with a status other than 0");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < size && words.size() < MAX_WORDS; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (size > 0 && words.size() < MAX_WORDS) {
        words.push_back(word);
    }
    // Every word in its own heap block, so that a read past its end is caught.
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<char*> argv;
    storage.push_back(std::make_unique<char[]>(6));
    std::memcpy(storage.back().get(), "brepl", 6);
    argv.push_back(storage.back().get());
    for (const std::string& w : words) {
        storage.push_back(std::make_unique<char[]>(w.size() + 1));
        std::memcpy(storage.back().get(), w.c_str(), w.size() + 1);
        argv.push_back(storage.back().get());
    }
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);

    check_scanner(argc, argv.data(), OPTION_STRING);
    check_scanner(argc, argv.data(), OTHER_OPTIONS);
    check_option_loop(argc, argv.data());
    return 0;
}
