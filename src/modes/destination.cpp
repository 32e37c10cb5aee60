#include "modes/destination.h"

#include "common/exit.h"
#include "common/interrupt_state.h"
#include "common/pending_files.h"
#include "common/progress.h"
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

// Publishes the output for the interrupt handler: device and inode first, so
// that whenever the handler finds a name, what it compares with is there.
void record_pending(const Destination& output) {
    interrupt_state.pending_device.store(output.device);
    interrupt_state.pending_inode.store(output.inode);
    interrupt_state.pending_output_name.store(output.name);
}

void forget_pending() {
    interrupt_state.pending_output_name.store(nullptr);
}

bool attach_stream(Destination& output, int fd) {
    output.stream = fdopen(fd, "wb");
    if (output.stream != nullptr) {
        return true;
    }
    const int saved = errno;
    if (output.temporary_slot < 0) {
        forget_pending();
    }
    if (output.regular) {
        remove_destination(output);
    }
    close(fd);
    errno = saved;
    return false;
}

void end_commit() {
    // The name first: once the flag is clear, an interrupt must find nothing
    // left to remove.
    forget_pending();
    leave_commit();
}

// True when a write to stream would not wait (a full pipe, a terminal
// held by flow control).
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
    sigset_t saved;
    block_stop_signals(saved);
    int fd;
    do {
        fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int reason = errno;
        restore_signal_mask(saved);
        errno = reason;
        return reason == EEXIST ? OpenOutcome::name_taken : OpenOutcome::failed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // Not expected on a descriptor just opened; without its identity
        // the file could not be told apart later, so it goes at once.
        const int reason = errno;
        unlink(name);
        close(fd);
        restore_signal_mask(saved);
        errno = reason;
        return OpenOutcome::failed;
    }
    output.regular = true;
    output.device = st.st_dev;
    output.inode = st.st_ino;
    record_pending(output);
    restore_signal_mask(saved);
    return attach_stream(output, fd) ? OpenOutcome::opened : OpenOutcome::failed;
}

OpenOutcome create_temporary(Destination& output, const char* name, mode_t mode) {
    output = Destination{};
    output.name = name;
    // In a worker the stop signals are blocked anyway; on the thread that
    // handles them, a handler must not wait for this very creation.
    sigset_t saved;
    block_stop_signals(saved);
    int slot = -1;
    const int fd = create_pending(interrupt_state.temporaries, name, mode, &slot);
    const int reason = errno;
    restore_signal_mask(saved);
    if (fd < 0) {
        errno = reason;
        if (reason == ECANCELED) {
            return OpenOutcome::run_stopping;
        }
        return reason == EEXIST ? OpenOutcome::name_taken : OpenOutcome::failed;
    }
    output.regular = true;
    output.temporary_slot = slot;
    output.device = interrupt_state.temporaries.slots[slot].device;
    output.inode = interrupt_state.temporaries.slots[slot].inode;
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
        int fd;
        do {
            fd = open(name, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        } while (fd < 0 && errno == EINTR);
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
        if (S_ISREG(st.st_mode)) {
            output.regular = true;
            output.device = st.st_dev;
            output.inode = st.st_ino;
            record_pending(output);
            if (ftruncate(fd, 0) != 0) {
                const int reason = errno;
                forget_pending();
                close(fd);
                errno = reason;
                return OpenOutcome::failed;
            }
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
    if (output.temporary_slot >= 0) {
        const int slot = output.temporary_slot;
        output.temporary_slot = -1;
        return remove_pending(interrupt_state.temporaries, slot);
    }
    if (!output.regular) {
        return true; // a device or FIFO given as the output is never removed
    }
    if (!still_that_file(output.name, output.device, output.inode)) {
        return true; // the name no longer leads to what this run opened
    }
    return unlink(output.name) == 0;
}

void copy_attributes(int output_descriptor, int input_descriptor) {
    struct stat in;
    if (fstat(input_descriptor, &in) != 0) {
        return;
    }
    // Only root may give a file away; an owner may still pick one of its
    // groups, which keeps the group where the owner cannot be kept.
    if (fchown(output_descriptor, in.st_uid, in.st_gid) != 0) {
        (void)!fchown(output_descriptor, static_cast<uid_t>(-1), in.st_gid);
    }
    struct stat out;
    if (fstat(output_descriptor, &out) != 0) {
        return;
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

std::int64_t complete_destination(Scan& scan, Destination& output, std::int64_t count,
                                  bool keep_attributes) {
    if (keep_attributes && count > 0 && !scan.read_failed) {
        // Every byte is written before the attributes are given.
        if (std::fflush(scan.output) != 0) {
            count = -1;
        } else {
            copy_attributes(fileno(scan.output), fileno(scan.input));
        }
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
            if (output.temporary_slot >= 0) {
                release_pending(interrupt_state.temporaries, output.temporary_slot);
                output.temporary_slot = -1;
            }
        }
    }
    end_commit();
    // The summary comes after the commit, where a stop signal ends the run
    // at once, also while standard output is blocked. A stop that came
    // during the commit still lets it report the file it has just renamed,
    // unless the write would wait.
    if (count > 0 && (!stop_pending() || ready_for_writing(messages))) {
        print_replace_summary(messages, input_name, count);
    }
    end_if_stopped();
}

void finish_destination(Scan& scan, FILE* messages, Destination& output, std::int64_t count) {
    progress_file_done(scan.progress, count);
    count = complete_destination(scan, output, count, false);
    commit_destination(messages, output, count, scan.read_failed, scan.file_name, nullptr);
}
