#include "common/exit.h"
#include "common/own_line.h"
#include "common/progress.h"
#include "engine/dispatch.h"
#include "modes/modes.h"
#include "modes/queue/work_queue.h"
#include "modes/streams.h"
#include "modes/summary.h"

#include <vector>

void search_files(const Job& job, FILE* messages, RecordSink records) {
    std::vector<Scan> scans = make_worker_scans(job, job.file_workers > 1 ? job.file_workers : 1);
    const int workers = static_cast<int>(scans.size());
    // Per file in hand: its count, or -1 when its read failed; and what its
    // scan has counted so far, for the line.
    std::vector<OwnLine<std::int64_t>> counts(LOOKAHEAD_FILES);
    std::vector<FileProgress> counted(LOOKAHEAD_FILES);
    auto writer = [&](std::size_t index) {
        return ProgressHook{job.progress, &counted[slot_of(index)], true};
    };

    OrderedWork work;
    work.count = job.files.size();
    work.workers = workers;
    work.own_descriptors = true; // each input is opened and closed by its preparation
    work.messages = messages;
    work.records = records;
    work.start = [&](std::size_t index) { progress_next_file(writer(index), job.files[index]); };
    if (job.progress != nullptr)
        work.waiting = [&](std::size_t index, bool straight_out) {
            progress_poll_waiting(*job.progress, counted[slot_of(index)], straight_out);
        };
    work.prepare = [&](WorkQueue& queue, std::size_t index, int worker, FileOutput& output) {
        Scan& scan = scans[static_cast<std::size_t>(worker)];
        const bool threaded = runs_threaded(queue);
        std::int64_t& count = counts[slot_of(index)].value;
        count = 0;
        switch (start_file_scan(scan, job.files[index],
                                file_progress(job, threaded, counted[slot_of(index)]), output,
                                threaded)) {
        case Admission::opened:
            break;
        case Admission::skipped:
            return true;
        case Admission::out_of_descriptors:
            return false;
        }
        count = scan_stream(scan, job.tables);
        close_streams(scan, count);
        if (scan.read_failed) {
            // A short count from a failed read is no result: say so and make
            // the run end with status 1, but go on with the other files.
            output_message(output, "brepl: error reading input file '%s'\n", scan.file_name);
            count = -1;
            return true;
        }
        output_match_summary(output, scan.file_name, count);
        return true;
    };
    work.finish = [&](WorkQueue&, std::size_t index) {
        const std::int64_t count = counts[slot_of(index)].value;
        progress_file_done(writer(index), count);
        if (count < 0) {
            note_failure();
        }
        return true;
    };
    work.release = [&](int worker) { release_scan(scans[static_cast<std::size_t>(worker)]); };
    work.alone = [&] { keep_first_scan(scans); };
    run_ordered(work);
}
