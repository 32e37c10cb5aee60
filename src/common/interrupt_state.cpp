/*
 * Defines the one interrupt_state, whose atomic flags all start at 0.
 */
#include "common/interrupt_state.h"

InterruptState interrupt_state;
