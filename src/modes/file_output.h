// The output of one file while another file's output is still being written:
// its messages, records and summary in the order they were made, each with
// the stream it goes to, so that one thread can later write them exactly as
// a sequential run would have.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

struct OutputPiece {
    FILE* stream = nullptr;
    std::size_t size = 0;
    // A message is followed by a flush of standard output, as the
    // sequential run does, so that an interrupt cannot swallow it.
    bool message = false;
};

struct FileOutput {
    std::string bytes; // the pieces' bytes, one after another
    std::vector<OutputPiece> pieces;
    // Written straight to the streams: the file's turn has come (or the run
    // is sequential), so nothing is held any more.
    bool direct = false;
    // Most bytes held before the file must wait for its turn.
    std::size_t budget = 0;
    // The run has stopped before this file's turn: nothing more is kept.
    bool dropped = false;
    // Called once, when a piece would take the held bytes past the budget;
    // returns true when every earlier file's output has been written (the
    // rest then goes straight to the streams), false when the run stopped
    // first. Without it, the output is held whatever its size.
    bool (*await_turn)(void* context) = nullptr;
    void* await_context = nullptr;
};

// A non-fatal message, formatted as the stream would format it.
void output_message(FileOutput& output, FILE* stream, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// One per-match record, bytes exactly as the engine formatted them.
void output_record(FileOutput& output, FILE* stream, const char* bytes, std::size_t size);

// Writes every held piece to its stream, in order, and empties the buffer.
// Called by the one thread that writes the run's output.
void write_output(FileOutput& output);

// Empties the buffer and makes it hold again (for the next file).
void reset_output(FileOutput& output, std::size_t budget);
