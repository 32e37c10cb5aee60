// In-place replacement over many files. Workers prepare the files ahead, in
// command-line order: admission, the temporary file, the replacement, the
// attributes. The calling thread commits them strictly in order (rename or
// removal, summary), so that everything a run shows and leaves is what one
// file after the other would give:
// - the temporary names come from the one counter, drawn in an ordered step
//   that the files pass one after the other;
// - a fatal error at one file ends the run in that file's commit: the files
//   before it are committed, and every temporary file prepared after it is
//   removed on the way out;
// - a file whose input may be changed by an earlier commit that has not
//   happened yet (the same file named twice, two names of one file, a name
//   that is an earlier file's temporary file) is taken up again once every
//   earlier file is committed, so that it is rewritten from the first result.
#include "common/exit.h"
#include "common/pending_files.h"
#include "common/progress.h"
#include "engine/dispatch.h"
#include "modes/destination.h"
#include "modes/modes.h"
#include "modes/record_streams.h"
#include "modes/streams.h"
#include "modes/temp_name.h"
#include "modes/work_queue.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {
constexpr const char* TEMP_PREFIX = "brp_";

static_assert(LOOKAHEAD_FILES < PENDING_SLOTS, "every file in hand may hold a temporary file");

// The commits (one rename each, in order, on one thread) and the ordered
// creation of the temporary files bound an in-place run: over 20,000 small
// files, 1.38 s on one CPU, 0.9 s on two to six, 1.7 s on fifteen, where
// the waiting workers only took CPU time from the two serial parts.
constexpr int MAX_IN_PLACE_WORKERS = 4;

struct Identity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};

bool same_file(const Identity& a, const Identity& b) {
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

Identity identity_of(FILE* stream) {
    struct stat st;
    if (stream == nullptr || fstat(fileno(stream), &st) != 0) {
        return {};
    }
    return {true, st.st_dev, st.st_ino};
}

// What one file's preparation leaves for its commit.
struct Prepared {
    enum class Outcome {
        skipped,       // not admitted; its message is in its output
        no_name,       // no free temporary name
        create_failed, // the temporary file could not be created
        stopped,       // the run ended first
        written,       // the temporary file is written and closed
    };
    Outcome outcome = Outcome::skipped;
    std::string temp_name; // the name the destination points to
    Destination output;
    std::int64_t count = 0;
    bool read_failed = false;
};

// What the files in the ordered step have seen, for the later files' check:
// written by each file in its step, read by later files in theirs.
struct Seen {
    Identity input;
    Identity temporary;
};
constexpr std::size_t SEEN_FILES = 2 * LOOKAHEAD_FILES;

// Whether an earlier file that was not committed when this file was admitted
// may change what its name leads to: it is that earlier file's input or its
// temporary file.
bool may_change(const std::vector<Seen>& seen, const Identity& input, std::size_t first_open,
                std::size_t index) {
    for (std::size_t j = first_open; j < index; ++j) {
        const Seen& earlier = seen[j % SEEN_FILES];
        if (same_file(input, earlier.input) || same_file(input, earlier.temporary)) {
            return true;
        }
    }
    return false;
}

// Creates the temporary file beside the input under the first free name.
// Another run in the same directory may take a name between the look and
// the creation; the next name is then tried, within the same budget.
void create_temp_file(Prepared& file, TempNameState& temp_names, const char* input_name) {
    const std::string directory = directory_prefix(input_name);
    const char* temp_name = make_temp_name(temp_names, directory.c_str(), TEMP_PREFIX);
    for (;;) {
        if (temp_name == nullptr) {
            file.outcome = Prepared::Outcome::no_name;
            return;
        }
        file.temp_name = temp_name;
        // Private until the commit, which gives it the input's permissions.
        switch (create_destination(file.output, file.temp_name.c_str(), 0600)) {
        case OpenOutcome::opened:
            file.outcome = Prepared::Outcome::written;
            return;
        case OpenOutcome::name_taken:
            temp_name = next_temp_name(temp_names);
            break;
        case OpenOutcome::run_stopping:
            file.outcome = Prepared::Outcome::stopped;
            return;
        default:
            file.outcome = Prepared::Outcome::create_failed;
            return;
        }
    }
}

} // namespace

void replace_in_place(const Job& job) {
    FILE* const messages = stdout;
    const int workers = std::clamp(job.file_workers, 1, MAX_IN_PLACE_WORKERS);
    const ProgressHook writer{job.progress, true};
    std::vector<Scan> scans = make_worker_scans(job, workers);
    std::vector<Prepared> prepared(LOOKAHEAD_FILES);
    std::vector<Seen> seen(SEEN_FILES);
    // The counter of the temporary names runs on across all the files; only
    // the file in the ordered step uses it.
    TempNameState temp_names;

    OrderedWork work;
    work.count = job.files.size();
    work.workers = workers;
    work.ordered_step = true;
    work.messages = messages;
    work.records = stream_sink(messages);
    work.start = [&](std::size_t index) { progress_next_file(writer, job.files[index]); };
    work.prepare = [&](WorkQueue& queue, std::size_t index, int worker, FileOutput& output) {
        Scan& scan = scans[static_cast<std::size_t>(worker)];
        Prepared& file = prepared[slot_of(index)];
        file = Prepared{};
        const std::size_t first_open = files_finished(queue);
        restart_scan(scan, job.files[index]);
        scan.sink = output_sink(output);
        bool admitted = open_admitted_input(scan, output);
        Identity input = identity_of(scan.input);

        if (!enter_in_order(queue, index)) {
            if (admitted) {
                close_streams(scan, 0);
            }
            file.outcome = Prepared::Outcome::stopped;
            return;
        }
        if (admitted && may_change(seen, input, first_open, index)) {
            // Admitted again once every earlier file is committed, as a
            // sequential run admits it. Admission said nothing the first
            // time, so there is nothing to take back.
            close_streams(scan, 0);
            if (!wait_finished_before(queue, index)) {
                file.outcome = Prepared::Outcome::stopped;
                return;
            }
            restart_scan(scan, job.files[index]);
            scan.sink = output_sink(output);
            admitted = open_admitted_input(scan, output);
            input = identity_of(scan.input);
        }
        seen[index % SEEN_FILES] = {input, {}};
        if (!admitted) {
            leave_in_order(queue, index);
            return;
        }
        create_temp_file(file, temp_names, scan.file_name);
        if (file.outcome == Prepared::Outcome::written) {
            seen[index % SEEN_FILES].temporary = {true, file.output.device, file.output.inode};
        }
        leave_in_order(queue, index);
        if (file.outcome != Prepared::Outcome::written) {
            close_streams(scan, 0);
            return;
        }

        scan.output = file.output.stream;
        set_stream_buffers(scan, output);
        const std::int64_t count = replace_stream(scan, job.tables, job.patterns.replace_buffer,
                                                  job.patterns.replace_length);
        file.read_failed = scan.read_failed;
        file.count = close_destination(scan, file.output, count, true);
    };
    work.finish = [&](WorkQueue&, std::size_t index) {
        Prepared& file = prepared[slot_of(index)];
        switch (file.outcome) {
        case Prepared::Outcome::skipped:
            return true;
        case Prepared::Outcome::stopped:
            return false;
        case Prepared::Outcome::no_name:
            fatal("error, unable to create a temporary file name");
        case Prepared::Outcome::create_failed:
            fatal("error, unable to open output file '%s' ", file.temp_name.c_str());
        case Prepared::Outcome::written:
            break;
        }
        progress_file_done(writer, file.read_failed ? -1 : file.count);
        commit_destination(messages, file.output, file.count, file.read_failed, job.files[index],
                           job.files[index]);
        return true;
    };
    run_ordered(work);
}
