#include "front/driver.h"

#include "common/exit.h"
#include "common/progress.h"
#include "common/scan_context.h"
#include "common/standard_streams.h"
#include "engine/search_tables.h"
#include "front/option_scanner.h"
#include "front/pattern.h"
#include "front/texts.h"
#include "modes/interrupt.h"
#include "modes/modes.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Letters followed by "::" take an argument that can only be attached; the
// leading '|' has file names handed back in order among the options.
constexpr const char* OPTION_STRING = "|s::r::iBfoc::x::blhd::u::FG";

constexpr int MIN_CONTEXT = 16;
constexpr int MAX_CONTEXT = BLOCK_SIZE;
constexpr int DEFAULT_ASCII_CONTEXT = 80;
constexpr int DEFAULT_HEX_CONTEXT = 64;

// Standard output carries per-match records that can run to millions of
// lines, so it is buffered; on a terminal, line by line so that nothing a
// person watches is held back.
constexpr std::size_t STDOUT_BUFFER_SIZE = 1 << 16;

void print_lines(FILE* messages, const char* const* lines) {
    for (; *lines != nullptr; ++lines) {
        std::fputs(*lines, messages);
        std::fputc('\n', messages);
    }
}

std::uint16_t parse_context_size(const char* text, int default_size) {
    if (text == nullptr) {
        return static_cast<std::uint16_t>(default_size);
    }
    char* end = nullptr;
    long value = std::strtol(text, &end, 0);
    if (end == text || *end != '\0') {
        fatal("command error, invalid number : %s", text);
    }
    if (value < MIN_CONTEXT || value > MAX_CONTEXT) {
        fatal("command error, context size must be in the range 16 to %d", MAX_CONTEXT);
    }
    return static_cast<std::uint16_t>(value);
}

void add_file_name(int count, char* name) {
    // One more name plus the null entry that always ends the list.
    void* grown =
        std::realloc(scan_context.file_list, (static_cast<std::size_t>(count) + 2) * sizeof(char*));
    if (grown == nullptr) {
        fatal("out of memory collecting file names");
    }
    scan_context.file_list = static_cast<char**>(grown);
    scan_context.file_list[count] = name;
    scan_context.file_list[count + 1] = nullptr;
}

void set_line_end_preset(const std::uint8_t* search, std::uint16_t search_length,
                         const std::uint8_t* replace, std::uint16_t replace_length) {
    std::memcpy(patterns.search_buffer, search, search_length);
    patterns.search_length = search_length;
    std::memcpy(patterns.replace_buffer, replace, replace_length);
    patterns.replace_length = replace_length;
    settings.replace_mode = true;
}

const std::uint8_t CR_LF[] = {0x0D, 0x0A};
const std::uint8_t LF[] = {0x0A};

} // namespace

void print_usage(FILE* messages) {
    print_lines(messages, usage_text);
}

void print_licence(FILE* messages) {
    print_lines(messages, licence_text);
}

int parse_options(int argc, char* argv[]) {
    int count = 0;
    scan_context.file_list = nullptr;
    if (argc <= 1) {
        print_usage(scan_context.messages);
        exit_program(0);
    }
    for (;;) {
        int code = next_option(option_scanner, argc, argv, OPTION_STRING);
        if (code == OPTION_END) {
            break;
        }
        const char* argument = option_scanner.option_argument;
        switch (code) {
        case OPTION_NON_OPTION_BAR:
            add_file_name(count, const_cast<char*>(argument));
            ++count;
            break;
        case 's':
            if (argument == nullptr) {
                fatal("command error, the '%c' option requires an argument", 's');
            }
            patterns.search_length = parse_pattern(argument, patterns.search_buffer);
            break;
        case 'r':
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
            scan_context.show_context = true;
            scan_context.show_hex = false;
            scan_context.context_size = parse_context_size(argument, DEFAULT_ASCII_CONTEXT);
            break;
        case 'x':
            scan_context.show_hex = true;
            scan_context.show_context = false;
            scan_context.context_size = parse_context_size(argument, DEFAULT_HEX_CONTEXT);
            break;
        case 'b':
            scan_context.show_offset = true;
            break;
        case 'l':
            scan_context.show_context = false;
            scan_context.show_hex = false;
            scan_context.show_offset = false;
            break;
        case 'h':
            scan_context.show_file_name = false;
            break;
        case 'd':
            if (argument == nullptr || std::strcmp(argument, "u") != 0) {
                fatal("command error, unknown option 'd%s'. Type 'brepl' by itself for help",
                      argument != nullptr ? argument : "");
            }
            set_line_end_preset(CR_LF, 2, LF, 1);
            break;
        case 'u':
            if (argument == nullptr || std::strcmp(argument, "d") != 0) {
                fatal("command error, unknown option 'u%s'. Type 'brepl' by itself for help",
                      argument != nullptr ? argument : "");
            }
            set_line_end_preset(LF, 1, CR_LF, 2);
            break;
        case 'F':
            settings.filter_mode = true;
            break;
        case 'G':
            print_licence(scan_context.messages);
            exit_program(0);
        case OPTION_UNKNOWN:
            fatal("command error, unknown option '%c'. Type 'brepl' by itself help",
                  static_cast<unsigned char>(option_scanner.option_char));
        case OPTION_LONE_DASH:
            print_usage(scan_context.messages);
            exit_program(0);
        case OPTION_MISSING_ARG:
            fatal("command error, the '%c' option requires an argument",
                  static_cast<unsigned char>(option_scanner.option_char));
        default:
            fatal("internal error, option '%c' not handled in switch",
                  static_cast<unsigned char>(option_scanner.option_char));
        }
    }
    scan_context.show_location =
        scan_context.show_context || scan_context.show_hex || scan_context.show_offset;
    return count;
}

int brepl_main(int argc, char* argv[]) {
    guard_standard_descriptors();
    std::setvbuf(stdout, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, STDOUT_BUFFER_SIZE);
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    scan_context.show_file_name = true;
    scan_context.messages = stdout;
    if (!install_interrupt_handlers()) {
        fatal("erreur interne, impossible de traper SIGINT");
    }
    int count = parse_options(argc, argv);

    if (patterns.search_length == 0) {
        fatal("erreur commande, pas de cha\x8Cne de recherche sp\x82"
              "cifi\x82"
              "e");
    }
    if (settings.buffers_only) {
        display_buffers(scan_context.messages, settings, patterns);
        return finish_program(0);
    }
    if (count == 0 && !settings.filter_mode) {
        fatal("command error, no input file name specified");
    }
    if (count != 2 && settings.force_overwrite && !settings.overwrite_mode) {
        fatal("command error, two file names are required to use the 'f' option");
    }
    build_search_tables(search_tables, patterns.search_buffer, patterns.search_length,
                        settings.ignore_case);
    progress_start(count);

    if (settings.filter_mode) {
        if (settings.overwrite_mode || settings.force_overwrite) {
            fatal("command error, the 'o' or 'f' option is meaningless in 'filter' mode");
        }
        filter_stream();
    } else if (!settings.replace_mode) {
        if (settings.overwrite_mode || settings.force_overwrite) {
            fatal("command error, the 'o' or 'f' option is meaningless in 'search' mode");
        }
        search_files();
    } else if (count == 2 && !settings.overwrite_mode) {
        replace_to_output();
    } else if (!settings.overwrite_mode) {
        fatal("command error, multiple search & replace requires the 'o' option");
    } else if (settings.force_overwrite) {
        fatal("command error, the 'f' option is meaningless in multiple search and replace");
    } else {
        replace_in_place();
    }
    return finish_program(0);
}
