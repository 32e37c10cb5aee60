// One file's pass through an engine: its names and streams, what the engine
// found out about them, and the buffers the engines work in. A Scan owns its
// buffers, so that scans on different threads share nothing; a mode keeps one
// Scan for all the files it handles in turn and restarts it per file, so the
// large buffers are allocated once.
#pragma once

#include "common/constants.h"
#include "common/progress.h"
#include "common/settings.h"
#include "engine/io/extent_walk.h"
#include "engine/record_sink.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>

struct FreeDeleter {
    void operator()(std::uint8_t* memory) const {
        std::free(memory);
    }
};
using OwnedBuffer = std::unique_ptr<std::uint8_t[], FreeDeleter>;

// The block engine's reads of the input: STREAM_BUFFER_SIZE bytes at a time
// into its buffer, handed out a block at a time, as a stream's buffer would.
struct BlockReader {
    OwnedBuffer buffer; // at first use
    // The bytes read and not handed out yet: [begin, end) of buffer.
    std::size_t begin = 0;
    std::size_t end = 0;
    bool ended = false; // the input's end, or an error, has been met
    // A regular input whose holes are given as zero bytes without a read
    // (start_block_holes); -1 while every byte is read.
    int holes = -1;
    std::uint64_t input_start = 0; // the file offset of the engine's input offset 0
    std::uint64_t position = 0;    // the file offset of the next byte to take into buffer
    std::uint64_t size = 0;        // the file's size when the reads began
    ExtentWalk extents;            // the input's data, extent after extent
    DataExtent extent;             // the data at or after position, once known
    bool extent_known = false;
    bool seek = false;          // the descriptor's offset lags position (past zeros given)
    std::uint64_t asked_to = 0; // the data asked for ahead ends here
    // The last hole given as zeros, in file offsets: no match of a pattern
    // with a byte other than zero lies wholly inside it.
    std::uint64_t hole_from = 0;
    std::uint64_t hole_to = 0;
};

struct Scan {
    const char* file_name = nullptr; // current input, as typed, or "stdin"
    // The input, held once: its descriptor, -1 while none is open. The
    // engines read it themselves (no stream: opening one costs a lock that
    // every thread of the process shares, and its buffer would hide bytes
    // read ahead); the block engine reads it through block_reader.
    int input = -1;
    // The input's size when its name was admitted, -1 when unknown. Only a
    // hint: the name may lead to another file by the time it is opened.
    std::int64_t admitted_size = -1;
    // Whether it had fewer blocks than that size needs when admitted: it may
    // have holes, which no engine reads. A hint too, like the size.
    bool admitted_holes = false;
    FILE* output = nullptr; // null when only counting
    // The output is a regular file that this run created or emptied and
    // writes from its start (a named output, a temporary file): the engine
    // may leave holes in it and have the kernel copy unchanged bytes into it.
    bool owned_output = false;
    // The output is to be renamed over the input once written (in place).
    bool renames_over_input = false;
    RecordFormat records;  // what each record shows; the same for every file of a run
    RecordSink sink;       // where per-match records go
    ProgressHook progress; // the run's progress line; draws only on the writing thread's scan
    // Set by the engine when a read of the input failed, so that the
    // modes can tell a read error from the end of the input.
    bool read_failed = false;
    // A regular input as a replacement left it, read to its end unchanged:
    // what a rename over its name must still find there, or a write since
    // (an append, say) would be lost with the old file.
    bool input_marked = false;
    struct stat input_mark {};

    // The block engine's one block. Room for one block only: positions past
    // BLOCK_SIZE never exist.
    std::uint8_t block_buffer[BLOCK_SIZE] = {};
    BlockReader block_reader;
    OwnedBuffer input_buffer; // the fast paths' input window, at first use
    OwnedBuffer write_buffer; // the fast replacement's gathered output, at first use
    std::string record;       // the record being formatted, kept to reuse its room
};

// Gets scan ready for the next file: names it and forgets the last file's
// input, output and outcome; the buffers stay.
void restart_scan(Scan& scan, const char* file_name);

// Lets go of the scan's buffers (they are allocated again at their next use)
// and closes an input that a preparation cut short left open.
void release_scan(Scan& scan);

// The fast paths' buffers, allocated on first use and kept with the scan:
// FAST_KEEP_SIZE + FAST_READ_SIZE + FAST_SLACK bytes for the input window,
// FAST_WRITE_SIZE + FAST_SLACK for the writer.
std::uint8_t* scan_input_buffer(Scan& scan);
// The block reader's STREAM_BUFFER_SIZE bytes, likewise.
std::uint8_t* scan_block_read_buffer(Scan& scan);
std::uint8_t* scan_write_buffer(Scan& scan);
