#include "common/exit.h"
#include "engine/search_tables.h"
#include "modes/modes.h"

#include <sys/stat.h>

bool is_regular_file(const ScanContext& context, const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        std::fprintf(context.messages, "brepl: unable to open input file '%s'\n", path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(context.messages, "brepl: warning, not a regular file '%s'\n", path);
        return false;
    }
    return true;
}

void search_files() {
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
        if (std::setvbuf(context.input, nullptr, _IOFBF, STREAM_BUFFER_SIZE) != 0) {
            std::fputs("warning, unable to set up buffering for input file\n", context.messages);
        }
        context.read_failed = false;
        std::int64_t count = scan_stream(context, search_tables);
        bool read_failed = context.read_failed || std::ferror(context.input);
        std::fclose(context.input);
        context.input = nullptr;
        if (read_failed) {
            // A short count from a failed read is no result: say so and make
            // the run end with status 1, but go on with the other files.
            std::fprintf(context.messages, "brepl: error reading input file '%s'\n",
                         context.file_name);
            note_failure();
            continue;
        }
        print_match_summary(context.messages, context.file_name, count);
    }
}
