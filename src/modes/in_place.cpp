#include "common/exit.h"
#include "common/interrupt_state.h"
#include "engine/dispatch.h"
#include "modes/modes.h"
#include "modes/output_file.h"
#include "modes/record_streams.h"
#include "modes/streams.h"
#include "modes/summary.h"
#include "modes/temp_name.h"

#include <cstdio>
#include <string>

namespace {
constexpr const char* TEMP_PREFIX = "brp_";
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
        const std::string directory = directory_prefix(scan.file_name);
        const char* temp_name = make_temp_name(temp_names, directory.c_str(), TEMP_PREFIX);
        if (temp_name == nullptr) {
            fatal("error, unable to create a temporary file name");
        }

        // Named before it exists, so that an interrupt during the creation
        // still removes it. Created exclusively and private: its final
        // permissions are the input's, given just before the commit.
        interrupt_state.pending_output_name.store(temp_name);
        scan.output = open_output(temp_name, true, 0600);
        if (scan.output == nullptr) {
            fatal("error, unable to open output file '%s' ", temp_name);
        }
        set_stream_buffers(scan, messages);

        std::int64_t count = replace_stream(scan, job.tables, job.patterns.replace_buffer,
                                            job.patterns.replace_length);
        if (count > 0 && !scan.read_failed) {
            copy_owner_and_mode(scan.output, scan.input);
        }
        count = close_streams(scan, count);

        begin_commit();
        if (count < 0) {
            print_message(messages, "brepl: error in writing file '%s' - cleaning up\n", temp_name);
            abandon_output(temp_name, true);
        }
        if (scan.read_failed) {
            // Committing now would put a shortened copy in the input's place.
            print_message(messages, "brepl: error reading input file '%s' - cleaning up\n",
                          scan.file_name);
            abandon_output(temp_name, true);
        }
        if (count == 0) {
            discard_output(temp_name, true);
        } else {
            // One rename over the input: at every instant the input's name
            // holds either the old content or the new, never neither.
            if (std::rename(temp_name, scan.file_name) != 0) {
                std::remove(temp_name);
                fatal("error, unable to rename file '%s' to '%s'", temp_name, scan.file_name);
            }
            print_replace_summary(messages, scan.file_name, count);
        }
        end_commit();
    }
}
