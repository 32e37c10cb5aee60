#include "front/driver.h"

#include "common/exit.h"
#include "common/progress.h"
#include "common/standard_streams.h"
#include "front/option_scanner.h"
#include "front/option_table.h"
#include "front/pattern.h"
#include "front/texts.h"
#include "modes/interrupt.h"
#include "modes/modes.h"
#include "modes/record_streams.h"
#include "modes/queue/work_queue.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>
#include <vector>

namespace {

constexpr int MIN_CONTEXT = 16;
constexpr int MAX_CONTEXT = BLOCK_SIZE;
// Taken when -c or -x comes without a number; the range check covers only numbers that were typed.
constexpr int DEFAULT_ASCII_CONTEXT = 80;
constexpr int DEFAULT_HEX_CONTEXT = 64;

// Standard output carries per-match records that can run to millions of
// lines, so it is buffered; on a terminal, line by line so that nothing a
// person watches is held back. 64 KiB is a pipe's default capacity on Linux,
// so one write can fill a reader's pipe; the stdio default (the 4 KiB block
// size) would make sixteen times as many write calls. Not tuned further.
constexpr std::size_t STDOUT_BUFFER_SIZE = 1 << 16;

void print_lines(FILE* messages, const char* const* lines) {
    for (; *lines != nullptr; ++lines) {
        std::fputs(*lines, messages);
        std::fputc('\n', messages);
    }
}

// A null text means the option had no number attached and gives the default. Base 0 lets the
// number be written as in C: "0x40" and "0100" are both 64, while "010" is 8 and is refused as too
// small.
std::uint16_t parse_context_size(const char* text, int default_size) {
    if (text == nullptr) {
        return static_cast<std::uint16_t>(default_size);
    }
    char* end = nullptr;
    long value = std::strtol(text, &end, 0);
    // The first test catches text with no number in it, the second a number with something left
    // over, as in "80k".
    if (end == text || *end != '\0') {
        fatal("command error, invalid number : %s", text);
    }
    // The range is tested on the long: narrowed first, 65552 would become 16 and pass.
    if (value < MIN_CONTEXT || value > MAX_CONTEXT) {
        fatal("command error, context size must be in the range 16 to %d", MAX_CONTEXT);
    }
    return static_cast<std::uint16_t>(value);
}

[[noreturn]] void names_out_of_memory() {
    fatal("out of memory collecting file names");
}

// A name that cannot be added ends the run: going on with part of the list
// would leave files unsearched or unchanged without a word. The failure is
// told through a new handler of its own, since at such a limit an exception
// may not be had either.
void add_file_name(std::vector<const char*>& files, const char* name) {
    const std::new_handler run_handler = std::set_new_handler(names_out_of_memory);
    files.push_back(name);
    std::set_new_handler(run_handler);
}

const std::uint8_t CR_LF[] = {0x0D, 0x0A};
const std::uint8_t LF[] = {0x0A};

// The line-end presets: -du turns CR LF into LF, -ud LF into CR LF. Each is
// its first letter with the second as the attached argument.
struct LineEndPreset {
    char letter;
    const char* argument;
    const std::uint8_t* search;
    std::uint16_t search_length;
    const std::uint8_t* replace;
    std::uint16_t replace_length;
};
constexpr LineEndPreset LINE_END_PRESETS[] = {
    {'d', "u", CR_LF, 2, LF, 1},
    {'u', "d", LF, 1, CR_LF, 2},
};

// Fills both patterns and turns replacing on, so -du alone is a whole search and replace job. A
// later -s or -r overwrites just its own half: -du -sX replaces X with LF.
void set_line_end_preset(Job& job, int letter, const char* argument) {
    for (const LineEndPreset& preset : LINE_END_PRESETS) {
        if (preset.letter != letter) {
            continue;
        }
        // The scanner hands over whatever is attached to the letter, so -dx and a bare -d both
        // arrive here and are refused.
        if (argument == nullptr || std::strcmp(argument, preset.argument) != 0) {
            fatal("command error, unknown option '%c%s'. Type 'brepl' by itself for help",
                  preset.letter, argument != nullptr ? argument : "");
        }
        std::memcpy(job.patterns.search_buffer, preset.search, preset.search_length);
        job.patterns.search_length = preset.search_length;
        std::memcpy(job.patterns.replace_buffer, preset.replace, preset.replace_length);
        job.patterns.replace_length = preset.replace_length;
        job.settings.replace_mode = true;
    }
}

} // namespace

void print_usage(FILE* messages) {
    print_lines(messages, usage_text);
}

void print_licence(FILE* messages) {
    print_lines(messages, licence_text);
}

// Options take effect in command-line order, with file names allowed between them. Fields that no
// option touches keep the values job came with, so it has to be a fresh one.
void parse_options(int argc, char* argv[], Job& job, FILE* messages) {
    if (argc <= 1) {
        print_usage(messages);
        exit_program(0);
    }
    OptionScanner scanner;
    Settings& settings = job.settings;
    PatternBuffers& patterns = job.patterns;
    RecordFormat& records = job.records;
    for (;;) {
        int code = next_option(scanner, argc, argv, OPTION_STRING);
        if (code == OPTION_END) {
            break;
        }
        const char* argument = scanner.option_argument;
        switch (code) {
        case OPTION_NON_OPTION_BAR:
            add_file_name(job.files, argument);
            break;
        case 's':
            // The option table marks this argument as optional, so the scanner returns null for a
            // bare -s and the refusal has to happen here. In "-s abc", abc would be a file name.
            if (argument == nullptr) {
                fatal("command error, the '%c' option requires an argument", 's');
            }
            patterns.search_length = parse_pattern(argument, patterns.search_buffer);
            break;
        case 'r':
            // A bare -r gives length 0: the text found is replaced by nothing, that is, removed.
            patterns.replace_length =
                argument != nullptr ? parse_pattern(argument, patterns.replace_buffer) : 0;
            settings.replace_mode = true;
            break;
        case 'i':
            settings.ignore_case = true;
            break;
        case 'B':
            settings.buffers_only = true;
            break;
        case 'f':
            settings.force_overwrite = true;
            break;
        case 'o':
            settings.overwrite_mode = true;
            break;
        case 'c':
            // -c and -x share context_size and exclude each other, so each clears the other's
            // flag: -c80 -x32 shows hex with 32 bytes.
            records.show_context = true;
            records.show_hex = false;
            records.context_size = parse_context_size(argument, DEFAULT_ASCII_CONTEXT);
            break;
        case 'x':
            records.show_hex = true;
            records.show_context = false;
            records.context_size = parse_context_size(argument, DEFAULT_HEX_CONTEXT);
            break;
        case 'b':
            records.show_offset = true;
            break;
        case 'l':
            // Takes back a -c, -x or -b given before it; one given after it counts again.
            records.show_context = false;
            records.show_hex = false;
            records.show_offset = false;
            break;
        case 'h':
            records.show_file_name = false;
            break;
        case 'd':
        case 'u':
            set_line_end_preset(job, code, argument);
            break;
        case 'F':
            settings.filter_mode = true;
            break;
        case 'G':
            print_licence(messages);
            exit_program(0);
        case OPTION_UNKNOWN:
            fatal("command error, unknown option '%c'. Type 'brepl' by itself help",
                  static_cast<unsigned char>(scanner.option_char));
        case OPTION_LONE_DASH:
            print_usage(messages);
            exit_program(0);
        case OPTION_MISSING_ARG:
            fatal("command error, the '%c' option requires an argument",
                  static_cast<unsigned char>(scanner.option_char));
        default:
            fatal("internal error, option '%c' not handled in switch",
                  static_cast<unsigned char>(scanner.option_char));
        }
    }
    // Worked out once no later option can change the three flags: -b -l leaves it false, -l -b
    // true.
    records.show_location = records.show_context || records.show_hex || records.show_offset;
}

int brepl_main(int argc, char* argv[]) {
    guard_standard_descriptors();
    std::setvbuf(stdout, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, STDOUT_BUFFER_SIZE);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    end_on_failed_allocation();

    if (!install_interrupt_handlers()) {
        fatal("erreur interne, impossible de traper SIGINT");
    }
    // Filled by the option loop and the tables below; the modes only read it.
    Job job;
    parse_options(argc, argv, job, stdout);
    const Settings& settings = job.settings;
    const PatternBuffers& patterns = job.patterns;
    const std::size_t count = job.files.size();

    if (patterns.search_length == 0) {
        fatal("erreur commande, pas de cha\x8Cne de recherche sp\x82"
              "cifi\x82"
              "e");
    }
    if (settings.buffers_only) {
        display_buffers(stdout, settings, patterns);
        return finish_program(0);
    }
    if (count == 0 && !settings.filter_mode) {
        fatal("command error, no input file name specified");
    }
    if (count != 2 && settings.force_overwrite && !settings.overwrite_mode) {
        fatal("command error, two file names are required to use the 'f' option");
    }
    build_search_tables(job.tables, patterns.search_buffer, patterns.search_length,
                        settings.ignore_case);
    job.file_workers = file_worker_count();
    // The run's progress line: the Job and every Scan made from it point here
    // while the line is on.
    Progress progress;
    if (progress_start(progress, settings, static_cast<int>(count),
                       count > 0 ? job.files[0] : nullptr)) {
        job.progress = &progress;
    }

    if (settings.filter_mode) {
        if (settings.overwrite_mode || settings.force_overwrite) {
            fatal("command error, the 'o' or 'f' option is meaningless in 'filter' mode");
        }
        filter_stream(job);
    } else if (!settings.replace_mode) {
        if (settings.overwrite_mode || settings.force_overwrite) {
            fatal("command error, the 'o' or 'f' option is meaningless in 'search' mode");
        }
        search_files(job, stdout, stream_sink(stdout));
    } else if (count == 2 && !settings.overwrite_mode) {
        replace_to_output(job);
    } else if (!settings.overwrite_mode) {
        fatal("command error, multiple search & replace requires the 'o' option");
    } else if (settings.force_overwrite) {
        fatal("command error, the 'f' option is meaningless in multiple search and replace");
    } else {
        replace_in_place(job);
    }
    return finish_program(0);
}
