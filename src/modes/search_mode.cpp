#include "common/exit.h"
#include "engine/dispatch.h"
#include "modes/modes.h"
#include "modes/streams.h"
#include "modes/summary.h"

void search_files(const Job& job, FILE* messages, RecordSink records) {
    Scan scan = make_scan(job, records);
    for (const char* name : job.files) {
        restart_scan(scan, name);
        if (!open_admitted_input(scan, messages)) {
            continue;
        }
        set_stream_buffers(scan, messages);
        std::int64_t count = scan_stream(scan, job.tables);
        close_streams(scan, count);
        if (scan.read_failed) {
            // A short count from a failed read is no result: say so and make
            // the run end with status 1, but go on with the other files.
            print_message(messages, "brepl: error reading input file '%s'\n", scan.file_name);
            note_failure();
            continue;
        }
        print_match_summary(messages, scan.file_name, count);
    }
}
