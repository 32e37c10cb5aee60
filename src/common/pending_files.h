// Every file a run would remove if it ended now, kept where the interrupt
// handler can reach them: the named output from its open until its commit,
// and the temporary files of an in-place run, several at once while workers
// prepare files ahead. A fixed table, filled without allocation and read
// without locks; the handler and every exit empty it with one loop.
//
// A slot is free, being created (its file may or may not exist yet) or
// created (name, device and inode recorded). The creator claims a slot
// before it checks the stopping flag; the cleaner sets the flag before it
// reads the slots (both sequentially consistent). So either the creator sees
// the flag and creates nothing, or the cleaner sees the claim, waits for the
// creation to end and removes the file. A name is written only by a claim
// made before the flag was set, so the cleaner reads each name whole.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <sys/types.h>

// More than the files one run can hold prepared at once, and the named
// output.
inline constexpr int PENDING_SLOTS = 80;

// The longest path the system opens, its terminating zero included.
inline constexpr std::size_t PENDING_NAME_SIZE = PATH_MAX;

struct PendingSlot {
    static constexpr int FREE = 0;
    static constexpr int CREATING = 1;
    static constexpr int CREATED = 2;
    std::atomic<int> state{FREE};
    dev_t device = 0; // valid while CREATED
    ino_t inode = 0;
    char name[PENDING_NAME_SIZE] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);

struct PendingFiles {
    // Set once the run is ending: no file is created any more.
    std::atomic<int> stopping{0};
    PendingSlot slots[PENDING_SLOTS];
};

// True while name is still the regular file of that device and inode (lstat:
// a link is never followed): the one test before anything this run created
// or opened is removed. Async-signal-safe.
bool still_that_file(const char* name, dev_t device, ino_t inode);

// Creates path for writing, exclusively, with mode, and records it. Returns
// the descriptor and its slot in *slot, or -1 with errno set: the open's
// errno, ECANCELED when the run is stopping, ENAMETOOLONG when the name is
// longer than any the system opens, ENFILE when no slot is free. Call it
// with the stop signals held off in the calling thread, so that a handler
// that empties the table never waits for a creation on its own thread.
int create_pending(PendingFiles& table, const char* path, mode_t mode, int* slot);

// Records a regular file that was opened, not created, by this run (a
// forced output), so that it is removed as a created one would be. False
// with errno ECANCELED, ENAMETOOLONG or ENFILE, as create_pending, and
// nothing recorded. Call it with the stop signals held off, as
// create_pending.
bool record_pending(PendingFiles& table, const char* path, dev_t device, ino_t inode, int* slot);

// The file of slot is pending no more (committed, or removed by its owner).
void release_pending(PendingFiles& table, int slot);

// Removes the file of slot while its name still is the file that was
// created (lstat: a regular file of the recorded device and inode), then
// releases the slot. False when the removal failed; a name that no longer
// is that file is left alone and counts as removed.
bool remove_pending(PendingFiles& table, int slot);

// Async-signal-safe: stops every later creation and removes every pending
// file, each only while its name still is that file. For the interrupt
// handler and for every way the program ends.
void remove_all_pending(PendingFiles& table);
