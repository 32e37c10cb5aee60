// Kept alone in its file so that a test build can supply its own timing (a
// line at every chance) and the linker then leaves this one out.
#include "common/progress.h"

ProgressTiming progress_timing() {
    // About a second of silence first, then five redraws a second.
    return {std::chrono::milliseconds(1000), std::chrono::milliseconds(200)};
}
