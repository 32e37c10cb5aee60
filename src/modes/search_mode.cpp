#include "common/exit.h"
#include "engine/search_tables.h"
#include "modes/modes.h"
#include "modes/record_streams.h"
#include "modes/streams.h"

#include <sys/stat.h>

bool is_regular_file(const ScanContext& context, const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        print_message(context.messages, "brepl: unable to open input file '%s'\n", path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        print_message(context.messages, "brepl: warning, not a regular file '%s'\n", path);
        return false;
    }
    return true;
}

void search_files() {
    ScanContext& context = scan_context;
    context.sink = stream_sink(context.messages);
    while (*context.file_list != nullptr) {
        context.file_name = *context.file_list++;
        if (!open_admitted_input(context)) {
            continue;
        }
        set_stream_buffers(context);
        std::int64_t count = scan_stream(context, search_tables);
        close_streams(context, count);
        if (context.read_failed) {
            // A short count from a failed read is no result: say so and make
            // the run end with status 1, but go on with the other files.
            print_message(context.messages, "brepl: error reading input file '%s'\n",
                          context.file_name);
            note_failure();
            continue;
        }
        print_match_summary(context.messages, context.file_name, count);
    }
}
