#include "engine/io/stored_output.h"

#include "common/write_all.h"
#include "engine/io/bus_guard.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// The page size the kernel's copy works in (4 KiB on every Linux target
// that matters here; a larger page only makes the alignment partial).
constexpr std::size_t PAGE_SIZE = 4096;

// Written where a hole cannot be left (a pipe, a terminal).
constexpr std::size_t ZERO_SIZE = 64 * 1024;
const std::uint8_t zeros[ZERO_SIZE] = {};

// Moves the output's offset on by bytes: the seek of its owed holes.
off_t seek_on(StoredOutput& output, std::int64_t bytes) {
    return lseek(output.descriptor, bytes, SEEK_CUR);
}

// Seeks past the hole bytes owed, before the next byte is written.
bool settle_hole(StoredOutput& output) {
    const auto owed = static_cast<std::uint64_t>(output.hole.bytes);
    if (!settle_owed_hole(output.hole,
                          [&](std::int64_t bytes) { return seek_on(output, bytes); })) {
        output.failed = true;
        return false;
    }
    output.position += owed;
    return true;
}

// Writes size bytes in pieces of at most most bytes, each one given by
// piece_at(offset, length), the address of the bytes [offset, offset +
// length) of the stretch, or null when the input was cut short there.
template <typename PieceAt>
bool write_pieces(StoredOutput& output, std::size_t size, std::size_t most, PieceAt piece_at) {
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = size - done < most ? size - done : most;
        const std::uint8_t* const bytes = piece_at(done, piece);
        if (bytes == nullptr) {
            output.read_failed = true;
            return false;
        }
        if (!write_all(output.descriptor, bytes, piece)) {
            output.failed = true;
            return false;
        }
        output.position += piece;
        done += piece;
    }
    return true;
}

// The errors with which a file system, or a pair of them, declines the
// kernel's copy; any other error is the output's. EBADF is none of them: it
// is a fault of a descriptor (an output opened O_APPEND, an input not open
// for reading), and the kernel copies only from an input this run opened
// for reading into an output it opened for writing, never appending.
bool copy_declined(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Copies through memory: the mapping is read under the bus guard, so that a
// file cut short is a read error, never a write of missing bytes.
bool copy_through_memory(StoredOutput& output, std::size_t from, std::size_t size) {
    if (output.data_in_memory)
        return write_pieces(output, size, size,
                            [&](std::size_t offset, std::size_t) -> const std::uint8_t* {
                                return output.data + from + offset;
                            });
    return write_pieces(output, size, STORED_BOUNCE_SIZE,
                        [&](std::size_t offset, std::size_t length) -> const std::uint8_t* {
                            auto copy = [&] {
                                std::memcpy(output.bounce, output.data + from + offset, length);
                            };
                            return run_guarding_bus_errors(copy) ? output.bounce : nullptr;
                        });
}

// Copies the unchanged bytes owed, by the kernel where it can.
bool settle_copy(StoredOutput& output) {
    if (output.failed || output.read_failed)
        return false;
    std::size_t from = output.copy_from;
    std::size_t size = output.copy_size;
    output.copy_size = 0;
    if (size == 0)
        return true;
    if (!settle_hole(output))
        return false;
    // The kernel copies whole pages faster: the bytes up to the output's
    // next page edge go through memory (where the lengths are equal, the
    // input is then at a page edge too).
    const std::size_t head = (PAGE_SIZE - output.position % PAGE_SIZE) % PAGE_SIZE;
    if (output.input >= 0 && !output.copy_refused && size > 2 * PAGE_SIZE && head > 0) {
        if (!copy_through_memory(output, from, head))
            return false;
        from += head;
        size -= head;
    }
    while (size > 0 && output.input >= 0 && !output.copy_refused) {
        off_t in_offset = output.input_offset + static_cast<off_t>(from);
        const ssize_t copied =
            copy_file_range(output.input, &in_offset, output.descriptor, nullptr, size, 0);
        if (copied > 0) {
            from += static_cast<std::size_t>(copied);
            size -= static_cast<std::size_t>(copied);
            output.position += static_cast<std::uint64_t>(copied);
            continue;
        }
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0 && !copy_declined(errno)) {
            output.failed = true;
            return false;
        }
        // Declined, or fewer bytes than the file had when it was mapped: the
        // mapping tells whether they are still there.
        if (copied < 0)
            output.copy_refused = true;
        break;
    }
    return copy_through_memory(output, from, size);
}

// What is owed before the next byte: the pending copy, then the hole.
bool settle(StoredOutput& output) {
    return !output.failed && !output.read_failed && settle_copy(output) && settle_hole(output);
}

} // namespace

bool write_literal(StoredOutput& output, const std::uint8_t* bytes, std::size_t size) {
    if (!settle(output))
        return false;
    if (size > 0 && !write_all(output.descriptor, bytes, size)) {
        output.failed = true;
        return false;
    }
    output.position += size;
    return true;
}

bool copy_unchanged(StoredOutput& output, std::size_t from, std::size_t size) {
    if (output.failed || output.read_failed)
        return false;
    if (output.copy_size > 0 && output.copy_from + output.copy_size == from) {
        output.copy_size += size;
        return true;
    }
    if (!settle(output))
        return false;
    output.copy_from = from;
    output.copy_size = size;
    return true;
}

bool skip_hole(StoredOutput& output, std::size_t size) {
    if (!settle_copy(output))
        return false;
    if (output.owned_output) {
        owe_hole(output.hole, size);
        return true;
    }
    return write_pieces(output, size, ZERO_SIZE,
                        [](std::size_t, std::size_t) -> const std::uint8_t* { return zeros; });
}

bool settle_copies(StoredOutput& output) {
    return settle_copy(output);
}

bool finish_stored_output(StoredOutput& output) {
    if (!settle_copy(output))
        return false;
    if (!finish_owed_hole(
            output.hole, [&](std::int64_t bytes) { return seek_on(output, bytes); },
            output.descriptor)) {
        output.failed = true;
        return false;
    }
    return true;
}
