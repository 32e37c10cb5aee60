/*
 * Keeps a fixed table of files to remove if the run ends early. A slot goes from FREE to CREATING,
 * is filled in by the thread that claimed it, and becomes CREATED once name, device and inode are
 * all set. Releasing or removing the file makes it FREE again, while remove_all_pending sweeps the
 * whole table and stops new claims.
 */
#include "common/pending_files.h"

#include "common/open_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int claim_slot(PendingFiles& table) {
    for (int i = 0; i < PENDING_SLOTS; ++i) {
        // Reset on each turn, because a failed exchange overwrites expected with the state it
        // found.
        int expected = PendingSlot::FREE;
        if (table.slots[i].state.compare_exchange_strong(expected, PendingSlot::CREATING)) {
            return i;
        }
    }
    return -1;
}

} // namespace

bool still_that_file(const char* name, dev_t device, ino_t inode) {
    struct stat st;
    // lstat does not follow links, so a symbolic link put under this name fails the S_ISREG test.
    return lstat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device &&
           st.st_ino == inode;
}

namespace {

// Claims a slot and writes path into it, unless the run is stopping: the
// slot's index, or -1 with errno set.
int claim_named_slot(PendingFiles& table, const char* path) {
    const int index = claim_slot(table);
    if (index < 0) {
        errno = ENFILE;
        return -1;
    }
    PendingSlot& slot = table.slots[index];
    // Checked only after the claim: remove_all_pending sets stopping before it reads the slots, so
    // either this thread sees the stop or the sweep sees CREATING and waits.
    if (table.stopping.load() != 0) {
        slot.state.store(PendingSlot::FREE);
        errno = ECANCELED;
        return -1;
    }
    const std::size_t length = std::strlen(path);
    if (length >= PENDING_NAME_SIZE) {
        slot.state.store(PendingSlot::FREE);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(slot.name, path, length + 1);
    return index;
}

void mark_created(PendingSlot& slot, dev_t device, ino_t inode) {
    slot.device = device;
    slot.inode = inode;
    // Stored last, so whoever reads CREATED finds the identity complete.
    slot.state.store(PendingSlot::CREATED);
}

} // namespace

int create_pending(PendingFiles& table, const char* path, mode_t mode, int* slot_out) {
    const int index = claim_named_slot(table, path);
    if (index < 0) {
        return -1;
    }
    PendingSlot& slot = table.slots[index];
    // O_EXCL makes the open fail if the name exists, so a file from before the run is never
    // registered here for removal.
    int fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
        // Without its identity the file could not be told apart from a
        // later one of the same name: it is not kept.
        const int saved = errno;
        unlink(path);
        close(fd);
        fd = -1;
        errno = saved;
    }
    if (fd < 0) {
        const int saved = errno;
        slot.state.store(PendingSlot::FREE);
        errno = saved;
        return -1;
    }
    mark_created(slot, st.st_dev, st.st_ino);
    *slot_out = index;
    return fd;
}

bool record_pending(PendingFiles& table, const char* path, dev_t device, ino_t inode,
                    int* slot_out) {
    const int index = claim_named_slot(table, path);
    if (index < 0) {
        return false;
    }
    mark_created(table.slots[index], device, inode);
    *slot_out = index;
    return true;
}

void release_pending(PendingFiles& table, int slot) {
    table.slots[slot].state.store(PendingSlot::FREE);
}

bool remove_pending(PendingFiles& table, int slot) {
    PendingSlot& pending = table.slots[slot];
    bool removed = true;
    // A file already gone or replaced by another counts as removed; only an unlink that fails with
    // something other than ENOENT gives false.
    if (still_that_file(pending.name, pending.device, pending.inode) && unlink(pending.name) != 0 &&
        errno != ENOENT) {
        removed = false;
    }
    release_pending(table, slot);
    return removed;
}

void remove_all_pending(PendingFiles& table) {
    table.stopping.store(1);
    for (PendingSlot& slot : table.slots) {
        int state = slot.state.load();
        // The wait ends with CREATED, and the file is removed below, or with FREE when the open
        // failed.
        while (state == PendingSlot::CREATING) {
            // Another thread is inside its open; it ends in microseconds.
            const struct timespec pause = {0, 100000};
            nanosleep(&pause, nullptr);
            state = slot.state.load();
        }
        if (state == PendingSlot::CREATED && still_that_file(slot.name, slot.device, slot.inode)) {
            unlink(slot.name);
        }
    }
}
