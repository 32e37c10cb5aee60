// Kept alone in its file so that a test build can supply its own definition
// and the linker then leaves this one out of the program.
#include "modes/interrupt.h"

void commit_started() {}

void commit_ending() {}
