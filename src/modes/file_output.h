// The output of one file while an earlier file's output is still to be
// written: its messages, records and summary in the order they were made,
// each marked for where it goes, so that one thread can later write them
// exactly as a sequential run would have. In direct mode nothing is held.
#pragma once

#include "engine/record_sink.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

struct OutputPiece {
    std::size_t size = 0;
    // A message goes to the messages stream and is followed by a flush of
    // standard output, as print_message does, so that an interrupt cannot
    // swallow it; records go to the record sink.
    bool message = false;
};

struct FileOutput {
    FILE* messages = nullptr; // where this file's messages go
    RecordSink records;       // where its per-match records go
    std::string bytes;        // the held pieces' bytes, one after another
    std::vector<OutputPiece> pieces;
    // Written straight through: the file's turn has come, or the run is
    // sequential.
    bool direct = false;
    // The run stopped before this file's turn: nothing more is kept.
    bool dropped = false;
    // Most bytes held before the file must wait for its turn.
    std::size_t budget = 0;
    // Bytes of this output on the streams so far, held pieces and those an
    // earlier preparation sent included.
    std::size_t sent = 0;
    // Bytes an earlier preparation of the same file already sent: the same
    // output made again is written from there on.
    std::size_t already_sent = 0;
    // Called once, when a piece would take the held bytes past the budget;
    // returns true when every earlier file's output has been written (the
    // rest then goes straight through), false when the run stopped first.
    // Without it, the output is held whatever its size.
    bool (*await_turn)(void* context) = nullptr;
    void* await_context = nullptr;
};

// Output that goes straight to messages and records, as one file's output
// in a sequential run.
FileOutput direct_output(FILE* messages, RecordSink records);

// A non-fatal message, formatted as the stream would format it.
void output_message(FileOutput& output, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// One per-match record, bytes exactly as the engine formatted them. False
// when it went straight through and could not be written (put_record).
bool output_record(FileOutput& output, const char* bytes, std::size_t size);

// A record sink that hands each record to output_record.
RecordSink output_sink(FileOutput& output);

// Writes every held piece, in order, and empties the buffer. Called by the
// one thread that writes the run's output.
void write_output(FileOutput& output);

// Empties the buffer and makes it hold again (for the next file).
void reset_output(FileOutput& output, std::size_t budget);
