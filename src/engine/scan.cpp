#include "engine/scan.h"

#include "common/exit.h"
#include "engine/io/raw_io.h"

#include <string>
#include <unistd.h>

namespace {
// Page-aligned, and a failure goes where every failed allocation goes
// (out_of_memory; an abort would skip the cleanup of an output being written): every read lands
// on the same aligned address, and the kernels copy faster to an aligned
// destination.
std::uint8_t* allocate_aligned(std::size_t size) {
    void* memory = nullptr;
    if (posix_memalign(&memory, 4096, size) != 0)
        out_of_memory();
    return static_cast<std::uint8_t*>(memory);
}
} // namespace

void restart_scan(Scan& scan, const char* file_name) {
    scan.file_name = file_name;
    scan.input = -1;
    scan.admitted_size = -1;
    scan.admitted_holes = false;
    scan.block_reader.begin = scan.block_reader.end = 0;
    scan.block_reader.ended = false;
    scan.block_reader.holes = -1;
    scan.output = nullptr;
    scan.owned_output = false;
    scan.renames_over_input = false;
    scan.read_failed = false;
    scan.input_marked = false;
}

void release_scan(Scan& scan) {
    if (scan.input >= 0) {
        close(scan.input);
        scan.input = -1;
    }
    scan.block_reader.buffer.reset();
    scan.block_reader.begin = scan.block_reader.end = 0;
    scan.input_buffer.reset();
    scan.write_buffer.reset();
    std::string().swap(scan.record);
}

std::uint8_t* scan_input_buffer(Scan& scan) {
    if (!scan.input_buffer)
        scan.input_buffer.reset(allocate_aligned(FAST_KEEP_SIZE + FAST_READ_SIZE + FAST_SLACK));
    return scan.input_buffer.get();
}

std::uint8_t* scan_block_read_buffer(Scan& scan) {
    if (!scan.block_reader.buffer)
        scan.block_reader.buffer.reset(allocate_aligned(STREAM_BUFFER_SIZE));
    return scan.block_reader.buffer.get();
}

std::uint8_t* scan_write_buffer(Scan& scan) {
    if (!scan.write_buffer)
        scan.write_buffer.reset(allocate_aligned(FAST_WRITE_SIZE + FAST_SLACK));
    return scan.write_buffer.get();
}
