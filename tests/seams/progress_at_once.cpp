// Test build only: the progress line appears at once and is redrawn at every
// chance, so that its drawing and erasing can be checked without waiting.
#include "common/progress.h"

ProgressTiming progress_timing() {
    return {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
}
