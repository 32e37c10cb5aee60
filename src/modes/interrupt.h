// Cleanup after a stop signal (SIGINT, SIGTERM, SIGHUP, SIGXCPU) or a
// closed standard output (SIGPIPE): removes the half-written output and
// every temporary file prepared ahead, then ends the run, with status 1
// after a stop signal and by SIGPIPE itself after SIGPIPE. During a commit
// the signal is remembered instead, and the run ends once the commit is
// over.
#pragma once

#include <csignal>

void on_interrupt(int signal_number);

// The signals that stop a run, as a set (to block them in threads where the
// handler must not run). SIGPIPE is not among them: it is raised on the
// thread whose write found the pipe closed, and the handler runs there.
void stop_signal_set(sigset_t* set);

// Installs on_interrupt; false when SIGINT cannot be trapped. SIGTERM, SIGHUP,
// SIGXCPU and SIGPIPE keep an inherited "ignore" (an ignored SIGPIPE makes a
// write to a closed pipe fail with EPIPE, the normal write failure). SIGXFSZ
// is ignored, so that a write past the file-size limit fails (EFBIG) and
// takes the normal cleanup.
bool install_interrupt_handlers();

// Holds the stop signals and SIGPIPE off (the previous mask goes to saved)
// and lets them through again: around a step that a handler must see whole
// or not at all.
void block_stop_signals(sigset_t& saved);
void restore_signal_mask(const sigset_t& saved);

// The start of a commit: from here a signal only sets stop_requested. When a
// handler on another thread is already ending the run, never returns: the
// process ends there, and nothing more is committed.
void enter_commit();

// The end of a commit, once its file has left the table of removable files
// (committed, or removed): from here a signal takes effect at once again.
void leave_commit();

// Whether a signal arrived during the last commit.
bool stop_pending();

// After a commit: a signal that arrived during it now ends the run (a stop
// signal with status 1, SIGPIPE by SIGPIPE).
void end_if_stopped();

// Called inside every commit, after the commit flag is set. Does nothing
// in the shipped program; a test build replaces it to deliver a signal there.
void commit_started();

// Called at the end of every commit, after the file has left the table of
// removable files and before the commit flag is cleared: the one instant
// where the order of those two stores decides whether an interrupt removes
// a committed output. Does nothing in the shipped program; a test build
// delivers a signal there.
void commit_ending();
