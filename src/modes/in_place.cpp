// In-place replacement over many files. Workers prepare the files ahead, in
// command-line order, a few at a time: admission, the read up to the first
// occurrence, the temporary file, the replacement, the attributes. The
// calling thread commits them strictly in order (rename or removal,
// summary), so that everything a run shows and leaves is what one file after
// the other would give:
// - a file without an occurrence is only read: no temporary name is drawn
//   for it and nothing is created or removed in its directory, so that
//   neither a directory it cannot write nor a full disk can stop the run;
// - the temporary names come from the one counter, drawn in an ordered step
//   that the files pass one after the other; a file without an occurrence
//   passes it without a system call, and draws nothing;
// - a fatal error at one file ends the run in that file's commit: the files
//   before it are committed, and every temporary file prepared after it is
//   removed on the way out;
// - a file whose input may be changed by an earlier commit that has not
//   happened yet (the same file named twice, two names of one file, a name
//   that is an earlier file's temporary file) is taken up again once every
//   earlier file is committed, so that it is rewritten from the first result.
#include "common/constants.h"
#include "common/exit.h"
#include "common/pending_files.h"
#include "common/progress.h"
#include "engine/dispatch.h"
#include "engine/first_occurrence.h"
#include "modes/destination.h"
#include "modes/modes.h"
#include "modes/queue/work_queue.h"
#include "modes/record_streams.h"
#include "modes/streams.h"
#include "modes/temp_name.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr const char* TEMP_PREFIX = "brp_";

// Files in hand at once: each may hold its input, its temporary file and, once
// committed, the input until a worker closes it.
constexpr std::size_t IN_PLACE_AHEAD = 64;
static_assert(IN_PLACE_AHEAD <= LOOKAHEAD_FILES);
static_assert(IN_PLACE_AHEAD < PENDING_SLOTS, "every file in hand may hold a temporary file");

// The commits (one rename each, in order, on one thread) and the ordered
// creation of the temporary files bound an in-place run; the workers also
// close the inputs the renames replaced, which frees their blocks. More
// workers than this only take CPU time from the two serial parts
// (docs/performance.md, "Tuning constants").
constexpr int MAX_IN_PLACE_WORKERS = 8;

// Files a worker takes at once: the ordered step changes hands once for them
// all, and each change is a wait that costs CPU time, spun or slept; with
// more, the files in hand run out (docs/performance.md, "Tuning constants").
constexpr std::size_t IN_PLACE_RUN = 4;

struct Identity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};

bool same_file(const Identity& a, const Identity& b) {
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

// What the ordered step needs of an opened input, from one fstat: what it
// is, and its size (0 when unknown) for the bytes held ahead.
struct InputStat {
    Identity identity;
    std::int64_t size = 0;
};

InputStat input_stat_of(const struct stat& st) {
    return {{true, st.st_dev, st.st_ino}, st.st_size < 0 ? 0 : st.st_size};
}

// What one file's preparation leaves for its commit.
struct Prepared {
    enum class Outcome {
        skipped,       // not admitted; its message is in its output
        unchanged,     // no occurrence: only read, nothing created
        unread,        // a read failed before the first occurrence
        no_name,       // no free temporary name
        create_failed, // the temporary file could not be created
        stopped,       // the run ended first
        written,       // the temporary file is written and closed
        discarded,     // nothing replaced: the temporary file is removed
    };
    Outcome outcome = Outcome::skipped;
    std::string temp_name; // the name the destination points to
    Destination output;
    std::int64_t count = 0;
    bool read_failed = false;
    int error = 0;        // errno of a failed creation or write
    bool removed = false; // discarded: the removal succeeded
    // The input, kept open through the rename over it when other threads
    // can close it afterwards; -1 when it is closed.
    int held_input = -1;
    // What the parts of the preparation hand on to each other. Between them
    // the input waits here, -1 when none: the worker's scan serves the other
    // files of its run meanwhile.
    Admission admission = Admission::skipped;
    bool occurs = false;     // the input holds an occurrence: it is rewritten
    bool read_later = false; // not read yet: it is to open a run of its own
    Identity temporary;      // the temporary file, once created
    int parked_input = -1;
    std::int64_t admitted_size = -1;
    InputStat input_stat;
    std::size_t first_open = 0; // files committed when the input was opened
    bool others_hold = false;
    ProgressHook progress;
    std::size_t wait_for = 0; // files to be committed before the copy is written
};

void close_parked_input(Prepared& file) {
    if (file.parked_input >= 0) {
        close(file.parked_input);
        file.parked_input = -1;
    }
}

// Admits and opens the input of file into scan, then reads it up to its
// first occurrence. An input with one waits in file for its copy, rewound;
// one without is closed again, and nothing is ever written for it: it is
// unchanged, or unread when a read failed first (or the rewind did).
// With only_if_short, an input that takes more than one read is closed
// unread instead (file.read_later): the files before it would wait for it.
Admission open_input(Scan& scan, Prepared& file, const Job& job, const char* name,
                     FileOutput& output, bool only_if_short = false) {
    file.occurs = false;
    file.outcome = Prepared::Outcome::skipped;
    const Admission admission =
        start_file_scan(scan, name, file.progress, output, file.others_hold);
    if (admission != Admission::opened) {
        return admission;
    }
    struct stat st;
    const bool known = fstat(scan.input, &st) == 0;
    file.input_stat = known ? input_stat_of(st) : InputStat{};
    file.read_later = only_if_short && file.input_stat.size >= MAP_MINIMUM_SIZE;
    if (file.read_later) {
        close(scan.input);
        scan.input = -1;
        return admission;
    }
    const std::int64_t first = find_first_occurrence(scan, job.tables, known ? &st : nullptr);
    if (first >= 0 && lseek(scan.input, 0, SEEK_SET) == 0) {
        file.occurs = true;
        file.parked_input = scan.input;
        file.admitted_size = scan.admitted_size;
    } else {
        file.outcome = first >= 0 || scan.read_failed ? Prepared::Outcome::unread
                                                      : Prepared::Outcome::unchanged;
        close(scan.input);
    }
    scan.input = -1;
    return admission;
}

// Starts scan on the input that file parked.
void resume_input(Scan& scan, Prepared& file, const char* name, FileOutput& output) {
    restart_scan(scan, name);
    scan.progress = file.progress;
    scan.sink = output_sink(output);
    scan.input = file.parked_input;
    scan.admitted_size = file.admitted_size;
    file.parked_input = -1;
}

void close_held_input(Prepared& file) {
    if (file.held_input >= 0) {
        close(file.held_input);
        file.held_input = -1;
    }
}

// Closes whatever of the file is still open: its copy's stream, its parked
// input and the input kept for its rename.
void close_everything(Prepared& file) {
    if (file.output.stream != nullptr) {
        std::fclose(file.output.stream);
        file.output.stream = nullptr;
    }
    close_parked_input(file);
    close_held_input(file);
}

// What the files in the ordered step have seen, for the later files' check:
// written by each file in its step, read by later files in theirs.
struct Seen {
    Identity input;
    Identity temporary;
    std::int64_t bytes_before = 0; // the input bytes of the earlier files
};
constexpr std::size_t SEEN_FILES = 2 * LOOKAHEAD_FILES;

// What the ordered step carries from one file to the next: the counter of
// the temporary names and the input bytes of the files that passed it.
struct StepState {
    TempNameState temp_names;
    std::int64_t bytes = 0;
    // The first file whose Seen is not written yet. The files that pass the
    // step without being called there (with workers, those that will not
    // change) get theirs from the next file called: nothing to wait for,
    // no bytes. Not before: until the step has passed them, the earlier
    // files' steps may still read what their entries held.
    std::size_t unseen = 0;
};

// Input bytes that the files prepared ahead and the files replaced but not
// closed yet may hold between them, beyond the one file whose copy a
// sequential run holds as well: copies, and old blocks that are freed only
// at their close, must fit the file system together. A larger file waits
// until every file before it is committed and closed.
constexpr std::int64_t BYTES_AHEAD = 64 * 1024 * 1024;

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

// The files that must be committed, and their old inputs closed, before
// file index writes its copy, so that the files from the result on hold at
// most BYTES_AHEAD beyond the first of them. bytes_after: the input bytes up
// to and with file index. The input bytes before each file only grow with
// its index, so the first file that may be held is found by halving; files
// past the files seen are not looked at, they are closed first.
std::size_t files_to_wait_for(const std::vector<Seen>& seen, std::size_t index,
                              std::int64_t bytes_after) {
    const std::size_t oldest = index >= SEEN_FILES - 1 ? index - (SEEN_FILES - 1) : 0;
    // The least file from which on the files up to index hold at most
    // BYTES_AHEAD, index + 1 when index alone holds more.
    std::size_t low = oldest;
    std::size_t high = index + 1;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (bytes_after - seen[middle % SEEN_FILES].bytes_before <= BYTES_AHEAD) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return std::max(low, oldest + 1) - 1;
}

// True for the errors of a file system that is full for this user.
bool out_of_space(int error) {
    return error == ENOSPC || error == EDQUOT;
}

// Creates the temporary file beside the input under the first free name.
// A name that exists (a leftover, a link, another run's temporary file) fails
// the exclusive creation, and the next name is tried, within the same budget.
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
            file.error = errno;
            file.outcome = Prepared::Outcome::create_failed;
            return;
        }
    }
}

} // namespace

void replace_in_place(const Job& job) {
    FILE* const messages = stdout;
    std::vector<Scan> scans =
        make_worker_scans(job, std::clamp(job.file_workers, 1, MAX_IN_PLACE_WORKERS));
    const int workers = static_cast<int>(scans.size());
    std::vector<Prepared> prepared(LOOKAHEAD_FILES);
    // Per file in hand: what its replacement has counted so far, for the line.
    std::vector<FileProgress> counted(LOOKAHEAD_FILES);
    auto writer = [&](std::size_t index) {
        return ProgressHook{job.progress, &counted[slot_of(index)], true};
    };
    std::vector<Seen> seen(SEEN_FILES);
    // Only the file in the ordered step touches it; before_step keeps, per
    // file in hand, what it was when that file entered.
    StepState step_state;
    std::vector<StepState> before_step(LOOKAHEAD_FILES);
    std::vector<char> entered_step(LOOKAHEAD_FILES, 0);
    bool step_state_restored = false;

    OrderedWork work;
    work.count = job.files.size();
    work.workers = workers;
    work.ahead = IN_PLACE_AHEAD;
    work.run = IN_PLACE_RUN;
    // The old files are closed beside the preparation of the next ones. On
    // one CPU each is closed at its commit, so that the run holds no more
    // space than one file's copy.
    work.closing_thread = true;
    work.messages = messages;
    work.records = stream_sink(messages);
    work.start = [&](std::size_t index) { progress_next_file(writer(index), job.files[index]); };
    if (job.progress != nullptr) {
        work.waiting = [&](std::size_t index, bool straight_out) {
            progress_poll_waiting(*job.progress, counted[slot_of(index)], straight_out);
        };
    }
    work.admit = [&](WorkQueue& queue, std::size_t index, int worker, FileOutput& output) {
        Scan& scan = scans[static_cast<std::size_t>(worker)];
        const bool threaded = runs_threaded(queue);
        if (threaded) {
            // Two for each file taken, beside the closing thread, keeps up
            // with the commits, one per file.
            close_left(queue, 2);
        }
        Prepared& file = prepared[slot_of(index)];
        file = Prepared{};
        entered_step[slot_of(index)] = 0;
        // With other files in hand, or old files not closed yet (only while
        // workers run), what they hold (descriptors, disk space) may be what
        // this file lacks: it is handed back and taken up again once they
        // have let go, rather than failed.
        file.others_hold = threaded;
        if (!threaded) {
            // On the calling thread every earlier abandon is over: a file
            // abandoned from here on restores what it drew.
            step_state_restored = false;
        }
        file.first_open = files_finished(queue);
        file.progress = file_progress(job, threaded, counted[slot_of(index)]);
        // A long read holds up the files before it in the run: such a file
        // opens a run of its own.
        file.admission =
            open_input(scan, file, job, job.files[index], output, !opens_run(queue, index));
        if (file.admission == Admission::out_of_descriptors) {
            return AdmitOutcome::handed_back;
        }
        if (file.read_later) {
            return AdmitOutcome::own_run;
        }
        if (threaded && !file.occurs) {
            // Only what changes is ordered: a file that will not change has
            // nothing to draw and holds nothing, and no later file need wait
            // for it. Whether an earlier file's commit changes what it read
            // is asked at its turn (out_of_date).
            return AdmitOutcome::no_step;
        }
        return AdmitOutcome::admitted;
    };
    work.step = [&](WorkQueue& queue, std::size_t index, int worker, FileOutput& output,
                    StepCall call) {
        Prepared& file = prepared[slot_of(index)];
        if (call == StepCall::stopped) {
            close_parked_input(file);
            file.outcome = Prepared::Outcome::stopped;
            return StepOutcome::passed;
        }
        if (call == StepCall::entered) {
            before_step[slot_of(index)] = step_state;
            entered_step[slot_of(index)] = 1;
            const std::size_t in_ring = index >= SEEN_FILES ? index - SEEN_FILES + 1 : 0;
            for (std::size_t j = std::max(step_state.unseen, in_ring); j < index; ++j) {
                seen[j % SEEN_FILES] = {{}, {}, step_state.bytes};
            }
            step_state.unseen = index + 1;
            if (file.admission == Admission::opened &&
                may_change(seen, file.input_stat.identity, file.first_open, index)) {
                // Admitted again once every earlier file is committed, as a
                // sequential run admits it. Admission said nothing the first
                // time, so there is nothing to take back.
                close_parked_input(file);
                return StepOutcome::after_earlier;
            }
        } else {
            if (!wait_finished_before(queue, index)) {
                file.outcome = Prepared::Outcome::stopped;
                return StepOutcome::passed;
            }
            Scan& scan = scans[static_cast<std::size_t>(worker)];
            file.first_open = index; // every earlier file is committed now
            file.admission = open_input(scan, file, job, job.files[index], output);
            if (file.admission == Admission::out_of_descriptors) {
                return StepOutcome::handed_back;
            }
        }
        // A file that will not change is nothing a later file must wait for,
        // and it passes here without a system call.
        Seen& mine = seen[index % SEEN_FILES];
        mine = {file.occurs ? file.input_stat.identity : Identity{}, {}, step_state.bytes};
        if (!file.occurs) {
            return StepOutcome::passed;
        }
        step_state.bytes += file.input_stat.size;
        create_temp_file(file, step_state.temp_names, job.files[index]);
        if (file.outcome == Prepared::Outcome::written) {
            file.temporary = {true, file.output.device, file.output.inode};
            mine.temporary = file.temporary;
        }
        file.wait_for = files_to_wait_for(seen, index, step_state.bytes);
        return StepOutcome::passed;
    };
    work.complete = [&](WorkQueue& queue, std::size_t index, int worker, FileOutput& output) {
        Prepared& file = prepared[slot_of(index)];
        if (file.outcome != Prepared::Outcome::written) {
            close_parked_input(file);
            return !(file.others_hold && file.outcome == Prepared::Outcome::create_failed &&
                     (out_of_descriptors(file.error) || out_of_space(file.error) ||
                      file.error == ENOMEM));
        }
        Scan& scan = scans[static_cast<std::size_t>(worker)];
        resume_input(scan, file, job.files[index], output);
        if (!wait_closed_before(queue, file.wait_for)) {
            // The temporary file's descriptor goes with the input's: a file
            // taken up again after this one is abandoned may need it.
            scan.output = file.output.stream;
            file.count = close_destination(scan, file.output, -1, false);
            file.outcome = Prepared::Outcome::stopped;
            return true;
        }

        scan.output = file.output.stream;
        scan.owned_output = true;
        scan.renames_over_input = true;
        set_stream_buffers(scan, output);
        std::int64_t count = replace_stream(scan, job.tables, job.patterns.replace_buffer,
                                            job.patterns.replace_length);
        file.error = count < 0 ? errno : 0;
        file.read_failed = scan.read_failed;
        const bool keep_input = runs_threaded(queue);
        const std::int64_t completed = close_destination(scan, file.output, count, true,
                                                         keep_input ? &file.held_input : nullptr);
        if (count >= 0 && completed < 0) {
            file.error = errno;
        }
        file.count = completed;
        if (completed <= 0 || file.read_failed) {
            close_held_input(file); // not renamed over
        }
        if (completed == 0 && !file.read_failed) {
            // Nothing replaced: the copy is removed here rather than among
            // the ordered commits. Nothing of a later file can see it go
            // (each file has its own temporary name), and an earlier file's
            // fatal error would have had it removed all the same.
            file.removed = remove_destination(file.output);
            file.outcome = Prepared::Outcome::discarded;
        }
        return !(file.others_hold && completed < 0 && out_of_space(file.error));
    };
    // A file that was only read, with no earlier file committed yet: it
    // may have read the input of an earlier file that changes, or its
    // temporary file, before the commit that gives its name new content.
    // The earlier files are all finished here, each one's state still in
    // its slot (no later file in hand reaches it).
    work.out_of_date = [&](std::size_t index) {
        const Prepared& file = prepared[slot_of(index)];
        if (file.admission != Admission::opened || file.occurs) {
            return false;
        }
        for (std::size_t j = file.first_open; j < index; ++j) {
            const Prepared& earlier = prepared[slot_of(j)];
            if (earlier.occurs &&
                (same_file(file.input_stat.identity, earlier.input_stat.identity) ||
                 same_file(file.input_stat.identity, earlier.temporary))) {
                return true;
            }
        }
        return false;
    };
    work.abandon = [&](std::size_t index) {
        Prepared& file = prepared[slot_of(index)];
        if (entered_step[slot_of(index)] != 0 && !step_state_restored) {
            // The first file abandoned in the step: what the later ones
            // drew is drawn again when they are taken up again.
            step_state = before_step[slot_of(index)];
            step_state_restored = true;
        }
        // Nothing of it may stay open: the file taken up again next needs
        // the descriptors it held.
        close_everything(file);
        remove_destination(file.output);
        file = Prepared{};
    };
    work.finish = [&](WorkQueue& queue, std::size_t index) {
        Prepared& file = prepared[slot_of(index)];
        switch (file.outcome) {
        case Prepared::Outcome::skipped:
            return true;
        case Prepared::Outcome::unchanged:
            progress_file_done(writer(index), 0);
            return true;
        case Prepared::Outcome::unread:
            // Reported as a read error of the replacement is, with no
            // temporary file to remove: the run ends here.
            progress_file_done(writer(index), -1);
            commit_destination(messages, file.output, 0, true, job.files[index], job.files[index]);
            return false;
        case Prepared::Outcome::stopped:
            remove_destination(file.output);
            return false;
        case Prepared::Outcome::no_name:
            fatal("error, unable to create a temporary file name");
        case Prepared::Outcome::create_failed:
            fatal("error, unable to open output file '%s' ", file.temp_name.c_str());
        case Prepared::Outcome::discarded:
            if (!file.removed) {
                fatal("error, unable to remove output file '%s'", file.temp_name.c_str());
            }
            // Still a commit, with nothing left to remove: a stop signal
            // that comes during it ends the run once it is over.
            progress_file_done(writer(index), 0);
            commit_destination(messages, file.output, 0, false, job.files[index], job.files[index]);
            return true;
        case Prepared::Outcome::written:
            break;
        }
        progress_file_done(writer(index), file.read_failed ? -1 : file.count);
        commit_destination(messages, file.output, file.count, file.read_failed, job.files[index],
                           job.files[index]);
        if (file.held_input >= 0) {
            close_later(queue, file.held_input);
            file.held_input = -1;
        }
        return true;
    };
    work.release = [&](int worker) { release_scan(scans[static_cast<std::size_t>(worker)]); };
    // The queue's closing thread ends with its workers, and each old file
    // is closed at its commit from then on, as on one CPU.
    work.alone = [&] { keep_first_scan(scans); };
    run_ordered(work);
    for (Prepared& file : prepared) {
        // Files the run stopped before; their temporary files go with the
        // rest of the table of removable files on the way out.
        close_everything(file);
    }
}
