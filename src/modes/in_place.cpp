#include "common/exit.h"
#include "engine/dispatch.h"
#include "modes/destination.h"
#include "modes/modes.h"
#include "modes/record_streams.h"
#include "modes/streams.h"
#include "modes/temp_name.h"

#include <cstdio>
#include <string>

namespace {
constexpr const char* TEMP_PREFIX = "brp_";

// Creates the temporary file beside the input under the first free name.
// Another run in the same directory may take a name between the look and
// the creation; the next name is then tried, within the same budget.
void create_temp_file(Destination& output, TempNameState& temp_names, const char* input_name) {
    const std::string directory = directory_prefix(input_name);
    const char* temp_name = make_temp_name(temp_names, directory.c_str(), TEMP_PREFIX);
    for (;;) {
        if (temp_name == nullptr) {
            fatal("error, unable to create a temporary file name");
        }
        // Private until the commit, which gives it the input's permissions.
        switch (create_destination(output, temp_name, 0600)) {
        case OpenOutcome::opened:
            return;
        case OpenOutcome::name_taken:
            temp_name = next_temp_name(temp_names);
            break;
        default:
            fatal("error, unable to open output file '%s' ", temp_name);
        }
    }
}
} // namespace

void replace_in_place(const Job& job) {
    FILE* const messages = stdout;
    Scan scan = make_scan(job, stream_sink(messages));
    // The counter of the temporary names runs on across all the files.
    TempNameState temp_names;
    for (const char* name : job.files) {
        restart_scan(scan, name);
        if (!open_admitted_input(scan, messages)) {
            continue;
        }
        Destination output;
        create_temp_file(output, temp_names, scan.file_name);
        scan.output = output.stream;
        set_stream_buffers(scan, messages);

        std::int64_t count = replace_stream(scan, job.tables, job.patterns.replace_buffer,
                                            job.patterns.replace_length);
        finish_destination(scan, messages, output, count, scan.file_name);
    }
}
