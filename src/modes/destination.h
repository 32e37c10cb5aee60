// Everything about the file a replacement writes, in one place: opening it
// (exclusively, or forced over an existing file), the same-file check, the
// attributes a rewritten file keeps, the rules for removing it again, and the
// commit that finishes it. The interrupt state is kept up to date here, so
// that a stop signal at any instant removes exactly what this run created
// or opened, and nothing else.
#pragma once

#include "engine/scan.h"

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

struct Destination {
    const char* name = nullptr; // stays valid until the commit has ended
    FILE* stream = nullptr;
    // The file's entry in the table of removable files, from its open until
    // its commit or removal; -1 for an output this run never removes (a
    // device, a FIFO or a link to one given under -f) and once that is over.
    int slot = -1;
    // What the name led to when it was opened, and whether that is a regular
    // file created or emptied by this run (which may then be written with
    // holes).
    dev_t device = 0;
    ino_t inode = 0;
    bool regular = false;
    // The input as its replacement left it (Scan::input_mark), for a rename
    // over it; input_marked false where that is not known.
    bool input_marked = false;
    struct stat input_mark {};
};

enum class OpenOutcome {
    opened,
    name_taken,    // exclusive: the name exists (a file, a link, anything)
    same_as_input, // forced: the name leads to the input; nothing was changed
    run_stopping,  // the run is ending: no file is opened any more
    failed,        // errno tells why
};

// Creates name as a new regular file with mode (less the umask), failing
// when the name exists, and records it in the table of removable files (one
// entry for the named output, one for each temporary file prepared ahead).
// The creation and its record happen with the stop signals held off, so
// that no signal finds a file created but not yet recorded. Once the run is
// ending no file is created any more: run_stopping.
OpenOutcome create_destination(Destination& output, const char* name, mode_t mode);

// Opens name for writing whatever it is (-f): a new file is created as by
// create_destination; an existing one is opened without truncation first,
// so that a FIFO waiting for its reader stays interruptible and removes
// nothing, and an existing regular file is emptied only once it is recorded
// and known not to be input (the input's fstat). A link is written through.
OpenOutcome open_destination(Destination& output, const char* name, mode_t mode,
                             const struct stat& input);

// True when name exists and is the same file (device and inode) as input.
bool names_same_file(const char* name, const struct stat& input, bool* exists);

// Removes the output when it is still the regular file that was opened; a
// link, a device, a FIFO or a file that has taken its name since is left.
// False only when a removal was attempted and failed. The output leaves the
// table of removable files, whatever the outcome.
bool remove_destination(Destination& output);

// Gives the finished temporary file the input's attributes, best effort, in
// the order that keeps each: owner and group (or the group alone), then the
// permission bits with set-user-ID only where the owner was kept and
// set-group-ID only where the group was, then the access ACL and the user.*
// extended attributes. The data must all be written before: a later write
// by an unprivileged process clears the set-id bits.
void copy_attributes(int output_descriptor, int input_descriptor);

// The close of the replacement, before the commit: the input's attributes
// when the output is to be renamed over it (every byte flushed first), then
// the streams closed, a failed close counting as a failed write. Returns the
// count, -1 when a write failed. With kept_input, the input's descriptor is
// left open and handed there instead of closed.
std::int64_t close_destination(Scan& scan, Destination& output, std::int64_t count,
                               bool keep_attributes, int* kept_input = nullptr);

// The commit of a completed output, as one step that a stop signal cannot
// cut short: removes an output that must not stand (failed write, read error
// of input_name, nothing replaced) or keeps it (renamed over rename_over,
// when given). A failure ends the run with status 1 inside the commit. Once
// the rename or removal is done, the summary goes to messages, where a stop
// signal takes effect at once; one that arrived during the commit ends the
// run after it.
void commit_destination(FILE* messages, Destination& output, std::int64_t count, bool read_failed,
                        const char* input_name, const char* rename_over);
