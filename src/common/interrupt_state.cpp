#include "common/interrupt_state.h"

#include <unistd.h>

InterruptState interrupt_state;

void remove_pending_output() {
    const char* name = interrupt_state.pending_output_name.load();
    if (name == nullptr) {
        return;
    }
    if (still_that_file(name, interrupt_state.pending_device.load(),
                        interrupt_state.pending_inode.load())) {
        unlink(name);
    }
}
