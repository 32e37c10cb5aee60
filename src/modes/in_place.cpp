#include "common/exit.h"
#include "common/interrupt_state.h"
#include "engine/replace.h"
#include "modes/interrupt.h"
#include "modes/modes.h"
#include "modes/output_file.h"
#include "modes/temp_name.h"

#include <cstdio>
#include <string>

namespace {
constexpr const char* TEMP_PREFIX = "brp_";

[[noreturn]] void remove_temp_and_exit(const char* temp_name) {
    if (std::remove(temp_name) != 0) {
        fatal("error, unable to remove output file '%s'", temp_name);
    }
    exit_program(1);
}
} // namespace

void replace_in_place() {
    ScanContext& context = scan_context;
    while (*context.file_list != nullptr) {
        context.file_name = *context.file_list++;
        if (!is_regular_file(context, context.file_name)) {
            continue;
        }
        context.input = std::fopen(context.file_name, "rb");
        if (context.input == nullptr) {
            std::fprintf(context.messages, "brepl: unable to open input file '%s'\n",
                         context.file_name);
            continue;
        }
        const std::string directory = directory_prefix(context.file_name);
        const char* temp_name = make_temp_name(temp_name_state, directory.c_str(), TEMP_PREFIX);
        if (temp_name == nullptr) {
            fatal("error, unable to create a temporary file name");
        }

        // Named before it exists, so that an interrupt during the creation
        // still removes it. Created exclusively and private: its final
        // permissions are the input's, given just before the commit.
        interrupt_state.pending_output_name.store(temp_name);
        context.output = open_output(temp_name, true, 0600);
        if (context.output == nullptr) {
            fatal("error, unable to open output file '%s' ", temp_name);
        }
        if (std::setvbuf(context.input, nullptr, _IOFBF, STREAM_BUFFER_SIZE) != 0) {
            std::fputs("warning, unable to set up buffering for input file\n", context.messages);
        }
        if (std::setvbuf(context.output, nullptr, _IOFBF, STREAM_BUFFER_SIZE) != 0) {
            std::fputs("warning, unable to set up buffering for output file\n", context.messages);
        }

        context.read_failed = false;
        std::int64_t count = replace_stream(context, search_tables, patterns.replace_buffer,
                                            patterns.replace_length);
        const bool read_failed = context.read_failed || std::ferror(context.input);
        if (count > 0 && !read_failed) {
            copy_owner_and_mode(context.output, context.input);
        }
        std::fclose(context.input);
        if (std::fclose(context.output) != 0) {
            count = -1;
        }
        context.input = context.output = nullptr;

        interrupt_state.commit_in_progress.store(1);
        commit_started();
        if (count < 0) {
            std::fprintf(context.messages, "brepl: error in writing file '%s' - cleaning up\n",
                         temp_name);
            remove_temp_and_exit(temp_name);
        }
        if (read_failed) {
            // Committing now would put a shortened copy in the input's place.
            std::fprintf(context.messages, "brepl: error reading input file '%s' - cleaning up\n",
                         context.file_name);
            remove_temp_and_exit(temp_name);
        }
        if (count == 0) {
            if (std::remove(temp_name) != 0) {
                fatal("error, unable to remove output file '%s'", temp_name);
            }
        } else {
            // One rename over the input: at every instant the input's name
            // holds either the old content or the new, never neither.
            if (std::rename(temp_name, context.file_name) != 0) {
                std::remove(temp_name);
                fatal("error, unable to rename file '%s' to '%s'", temp_name, context.file_name);
            }
            print_replace_summary(context.messages, context.file_name, count);
        }
        interrupt_state.pending_output_name.store(nullptr);
        interrupt_state.commit_in_progress.store(0);
    }
}
