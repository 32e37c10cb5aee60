#include "modes/destination.h"

#include "common/exit.h"
#include "common/interrupt_state.h"
#include "common/open_file.h"
#include "common/pending_files.h"
#include "engine/dispatch.h"
#include "modes/interrupt.h"
#include "modes/streams.h"
#include "modes/summary.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

// How often a forced open goes back to creating the file when the name
// vanished between the exclusive attempt and the plain open.
constexpr int FORCED_OPEN_TRIES = 8;

// The ACL that decides access; the default ACL exists on directories only.
constexpr const char* ACCESS_ACL = "system.posix_acl_access";

// Takes the output's slot in the table of removable files off it, for the
// one call that ends the entry: -1 when it has none (it never had one, or
// its entry has ended).
int take_slot(Destination& output) {
    const int slot = output.slot;
    output.slot = -1;
    return slot;
}

// The output is this run's to remove no more: committed, or a forced output
// that was never emptied.
void release_destination(Destination& output) {
    const int slot = take_slot(output);
    if (slot >= 0) {
        release_pending(interrupt_state.removable, slot);
    }
}

bool attach_stream(Destination& output, int fd) {
    output.stream = fdopen(fd, "wb");
    if (output.stream != nullptr) {
        return true;
    }
    const int saved = errno;
    remove_destination(output);
    close(fd);
    errno = saved;
    return false;
}

void end_commit(Destination& output) {
    // The file first: once the flag is clear, an interrupt must find nothing
    // of this commit left to remove.
    release_destination(output);
    leave_commit();
}

// Whether a write to stream would go out without waiting; false for a full
// pipe or a terminal held by flow control.
bool ready_for_writing(FILE* stream) {
    struct pollfd ready = {fileno(stream), POLLOUT, 0};
    return poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0;
}

// Removes an output that must not stand; a removal that fails is fatal.
void discard_destination(Destination& output) {
    if (!remove_destination(output)) {
        fatal("error, unable to remove output file '%s'", output.name);
    }
}

// The cleanup after a failed write or read: discard, then status 1.
[[noreturn]] void abandon_destination(Destination& output) {
    discard_destination(output);
    exit_program(1);
}

void copy_extended_attributes(int output_descriptor, int input_descriptor) {
    const ssize_t list_size = flistxattr(input_descriptor, nullptr, 0);
    if (list_size <= 0) {
        return;
    }
    std::vector<char> names(static_cast<std::size_t>(list_size));
    const ssize_t got = flistxattr(input_descriptor, names.data(), names.size());
    if (got <= 0) {
        return;
    }
    std::vector<char> value;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
        const char* name = names.data() + at;
        at += std::strlen(name) + 1;
        // Capabilities and security labels are never carried over: a write
        // clears capabilities anyway, and labels belong to the new file.
        if (std::strcmp(name, ACCESS_ACL) != 0 && std::strncmp(name, "user.", 5) != 0) {
            continue;
        }
        const ssize_t size = fgetxattr(input_descriptor, name, nullptr, 0);
        if (size < 0) {
            continue;
        }
        value.resize(static_cast<std::size_t>(size) + 1);
        const ssize_t read = fgetxattr(input_descriptor, name, value.data(), value.size());
        if (read < 0) {
            continue;
        }
        (void)fsetxattr(output_descriptor, name, value.data(), static_cast<std::size_t>(read), 0);
    }
}

} // namespace

OpenOutcome create_destination(Destination& output, const char* name, mode_t mode) {
    output = Destination{};
    output.name = name;
    // In a worker the stop signals are blocked anyway; on the thread that
    // handles them, a handler must not wait for this very creation.
    sigset_t saved;
    block_stop_signals(saved);
    int slot = -1;
    const int fd = create_pending(interrupt_state.removable, name, mode, &slot);
    const int reason = errno;
    restore_signal_mask(saved);
    if (fd < 0) {
        errno = reason;
        if (reason == ECANCELED) {
            return OpenOutcome::run_stopping;
        }
        return reason == EEXIST ? OpenOutcome::name_taken : OpenOutcome::failed;
    }
    output.slot = slot;
    output.regular = true;
    output.device = interrupt_state.removable.slots[slot].device;
    output.inode = interrupt_state.removable.slots[slot].inode;
    return attach_stream(output, fd) ? OpenOutcome::opened : OpenOutcome::failed;
}

OpenOutcome open_destination(Destination& output, const char* name, mode_t mode,
                             const struct stat& input) {
    for (int tries = 0; tries < FORCED_OPEN_TRIES; ++tries) {
        const OpenOutcome created = create_destination(output, name, mode);
        if (created != OpenOutcome::name_taken) {
            return created;
        }
        // It exists: open it as it is. This may wait (a FIFO without a
        // reader) and must stay interruptible; nothing is recorded yet, so
        // an interrupt here removes nothing and leaves the file unchanged.
        const int fd = open_file(name, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0 && errno == ENOENT) {
            continue; // gone in between: create it after all
        }
        if (fd < 0) {
            return OpenOutcome::failed;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            const int reason = errno;
            close(fd);
            errno = reason;
            return OpenOutcome::failed;
        }
        if (st.st_dev == input.st_dev && st.st_ino == input.st_ino) {
            close(fd);
            return OpenOutcome::same_as_input;
        }
        output.device = st.st_dev;
        output.inode = st.st_ino;
        if (S_ISREG(st.st_mode)) {
            // Recorded before it is emptied: from here an interrupt removes
            // it, as it would a file the run created.
            sigset_t saved;
            block_stop_signals(saved);
            const bool recorded =
                record_pending(interrupt_state.removable, name, st.st_dev, st.st_ino, &output.slot);
            const int reason = errno;
            restore_signal_mask(saved);
            if (!recorded || ftruncate(fd, 0) != 0) {
                const int failure = recorded ? errno : reason;
                release_destination(output);
                close(fd);
                errno = failure;
                return !recorded && failure == ECANCELED ? OpenOutcome::run_stopping
                                                         : OpenOutcome::failed;
            }
            output.regular = true;
        }
        return attach_stream(output, fd) ? OpenOutcome::opened : OpenOutcome::failed;
    }
    errno = ENOENT;
    return OpenOutcome::failed;
}

bool names_same_file(const char* name, const struct stat& input, bool* exists) {
    struct stat st;
    *exists = stat(name, &st) == 0;
    return *exists && st.st_dev == input.st_dev && st.st_ino == input.st_ino;
}

bool remove_destination(Destination& output) {
    const int slot = take_slot(output);
    // A device or FIFO given as the output is never removed.
    return slot < 0 || remove_pending(interrupt_state.removable, slot);
}

void copy_attributes(int output_descriptor, int input_descriptor) {
    struct stat in;
    if (fstat(input_descriptor, &in) != 0) {
        return;
    }
    struct stat out;
    if (fstat(output_descriptor, &out) != 0) {
        return;
    }
    // Only root may give a file away; an owner may still pick one of its
    // groups, which keeps the group where the owner cannot be kept. A new
    // file that already has the input's owner and group (the common case)
    // needs no change, and no write of its inode.
    if (out.st_uid != in.st_uid || out.st_gid != in.st_gid) {
        if (fchown(output_descriptor, in.st_uid, in.st_gid) != 0) {
            (void)!fchown(output_descriptor, static_cast<uid_t>(-1), in.st_gid);
        }
        if (fstat(output_descriptor, &out) != 0) {
            return;
        }
    }
    mode_t mode = in.st_mode & 07777;
    if (out.st_uid != in.st_uid) {
        mode &= ~static_cast<mode_t>(S_ISUID);
    }
    if (out.st_gid != in.st_gid) {
        mode &= ~static_cast<mode_t>(S_ISGID);
    }
    (void)!fchmod(output_descriptor, mode);
    copy_extended_attributes(output_descriptor, input_descriptor);
}

namespace {

// Whether name still leads to the file a replacement read, unchanged since.
bool still_as_read(const char* name, const struct stat& mark) {
    struct stat now;
    return stat(name, &now) == 0 && now.st_dev == mark.st_dev && now.st_ino == mark.st_ino &&
           !changed_since(mark, now);
}

} // namespace

std::int64_t close_destination(Scan& scan, Destination& output, std::int64_t count,
                               bool keep_attributes, int* kept_input) {
    if (keep_attributes && count > 0 && !scan.read_failed) {
        // Every byte is written before the attributes are given.
        if (std::fflush(scan.output) != 0) {
            count = -1;
        } else {
            copy_attributes(fileno(scan.output), scan.input);
        }
    }
    output.input_marked = scan.input_marked;
    output.input_mark = scan.input_mark;
    if (kept_input != nullptr) {
        *kept_input = scan.input;
        scan.input = -1;
    }
    count = close_streams(scan, count);
    output.stream = nullptr;
    return count;
}

void commit_destination(FILE* messages, Destination& output, std::int64_t count, bool read_failed,
                        const char* input_name, const char* rename_over) {
    enter_commit();
    if (count < 0) {
        print_message(messages, "brepl: error in writing file '%s' - cleaning up\n", output.name);
        abandon_destination(output);
    }
    if (read_failed) {
        // Committing now would put a shortened copy in the input's place.
        print_message(messages, "brepl: error reading input file '%s' - cleaning up\n", input_name);
        abandon_destination(output);
    }
    if (count > 0 && rename_over != nullptr && output.input_marked &&
        !still_as_read(rename_over, output.input_mark)) {
        // Bytes written to the input since it was read (an append while
        // earlier files were committed, say) would go with the old file.
        print_message(messages, "brepl: error reading input file '%s' - cleaning up\n", input_name);
        abandon_destination(output);
    }
    if (count == 0) {
        discard_destination(output);
    } else {
        if (rename_over != nullptr) {
            // One rename over the input: at every instant the input's name
            // holds either the old content or the new, never neither.
            if (std::rename(output.name, rename_over) != 0) {
                remove_destination(output);
                fatal("error, unable to rename file '%s' to '%s'", output.name, rename_over);
            }
        }
    }
    end_commit(output);
    // The summary comes after the commit, where a stop signal ends the run
    // at once, also while standard output is blocked. A stop that came
    // during the commit still lets it report the file it has just renamed,
    // unless the write would wait.
    if (count > 0 && (!stop_pending() || ready_for_writing(messages))) {
        print_replace_summary(messages, input_name, count);
    }
    end_if_stopped();
}
