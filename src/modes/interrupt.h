// Cleanup after SIGINT, SIGTERM and SIGHUP: removes the half-written output
// or temporary file and ends with status 1; dropped during a commit.
#pragma once

#include <csignal>

void on_interrupt(int signal_number);

// The signals that stop a run, as a set (to block them where the handler
// must not run).
void stop_signal_set(sigset_t* set);

// Installs on_interrupt; false when SIGINT cannot be trapped. SIGTERM and
// SIGHUP keep an inherited "ignore".
bool install_interrupt_handlers();

// Called inside every commit, after commit_in_progress is set. Does nothing
// in the shipped program; a test build replaces it to deliver a signal there.
void commit_started();
