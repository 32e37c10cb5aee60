// Cleanup after a stop signal (SIGINT, SIGTERM, SIGHUP, SIGXCPU): removes the
// half-written output or temporary file and ends with status 1. During a
// commit the signal is remembered instead, and the run ends once the commit
// is over.
#pragma once

#include <csignal>

void on_interrupt(int signal_number);

// The signals that stop a run, as a set (to block them in threads where the
// handler must not run).
void stop_signal_set(sigset_t* set);

// Installs on_interrupt; false when SIGINT cannot be trapped. SIGTERM, SIGHUP
// and SIGXCPU keep an inherited "ignore". SIGXFSZ is ignored, so that a write
// past the file-size limit fails (EFBIG) and takes the normal cleanup.
bool install_interrupt_handlers();

// Holds the stop signals off (the previous mask goes to saved) and lets them
// through again: around a step that a handler must see whole or not at all.
void block_stop_signals(sigset_t& saved);
void restore_signal_mask(const sigset_t& saved);

// Called inside every commit, after commit_in_progress is set. Does nothing
// in the shipped program; a test build replaces it to deliver a signal there.
void commit_started();

// Called at the end of every commit, after the pending name is cleared and
// before the commit flag is: the one instant where the order of those two
// stores decides whether an interrupt removes a committed output. Does
// nothing in the shipped program; a test build delivers a signal there.
void commit_ending();
