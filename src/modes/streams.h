// Admitting, opening, buffering and closing the data streams of one file,
// the steps the file modes share.
#pragma once

#include "engine/scan.h"
#include "modes/file_output.h"

#include <cstdint>
#include <cstdio>

// Input admission: true for a regular file (links followed), with its size
// then in *size when size is given and in *holes whether it may have holes
// (fewer blocks than its size needs) when holes is given; otherwise writes
// the refusal ("unable to open input file", "not a regular file") to
// messages and returns false.
bool admit_input(FileOutput& messages, const char* path, std::int64_t* size = nullptr,
                 bool* holes = nullptr);
bool admit_input(FILE* messages, const char* path);

enum class Admission {
    opened,
    skipped,            // refused, or the open failed: the message is written
    out_of_descriptors, // the open failed for want of descriptors (or memory); nothing written
};

// True for the errors of a system short of descriptors (EMFILE, ENFILE).
bool out_of_descriptors(int error);

// Admits scan.file_name and opens its descriptor into scan.input, which
// every engine reads without a stream, and notes the size the name had in
// scan.admitted_size; on refusal or a failed
// open the message is written (skip the file). When others_hold is set
// (other threads hold files that they will let go), an open that fails for
// want of descriptors or memory writes nothing: the file is to be taken up
// again.
Admission open_admitted_input(Scan& scan, FileOutput& messages, bool others_hold);

// A worker's scan started on the file name of a many-file run: restarted,
// drawing on progress, its records and messages going to output; then the
// file admitted and opened as by open_admitted_input.
Admission start_file_scan(Scan& scan, const char* name, const ProgressHook& progress,
                          FileOutput& output, bool others_hold);

// Gives the output, when open, its stream buffer; a failure only warns.
void set_stream_buffers(Scan& scan, FileOutput& messages);
void set_stream_buffers(Scan& scan, FILE* messages);

// Closes the input, then the output; a failed close of the output (its last
// buffered bytes not written) turns count into -1.
std::int64_t close_streams(Scan& scan, std::int64_t count);
