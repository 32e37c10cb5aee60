#include "common/interrupt_state.h"

#include <sys/stat.h>
#include <unistd.h>

InterruptState interrupt_state;

void remove_pending_output() {
    const char* name = interrupt_state.pending_output_name.load();
    if (name == nullptr) {
        return;
    }
    const dev_t device = interrupt_state.pending_device.load();
    const ino_t inode = interrupt_state.pending_inode.load();
    struct stat st;
    if (lstat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode) {
        unlink(name);
    }
}
