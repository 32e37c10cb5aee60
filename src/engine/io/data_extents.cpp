#include "engine/io/data_extents.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The question itself: SEEK_DATA, then SEEK_HOLE from the data found. Both
// move the descriptor's offset; the caller puts it back.
bool ask_extent(int descriptor, std::uint64_t offset, std::uint64_t size, DataExtent& extent) {
    const off_t data = lseek(descriptor, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
        // ENXIO: no data from offset to the end of the file. A file cut
        // shorter than size has no hole there: its bytes are gone, which a
        // read of them reports.
        struct stat st;
        if (errno != ENXIO || fstat(descriptor, &st) != 0 ||
            static_cast<std::uint64_t>(st.st_size) < size)
            return false;
        extent = {size, size};
        return true;
    }
    if (static_cast<std::uint64_t>(data) >= size) {
        extent = {size, size};
        return true;
    }
    const off_t hole = lseek(descriptor, data, SEEK_HOLE);
    if (hole <= data) // failed, or the file changed between the two questions
        return false;
    const auto end = static_cast<std::uint64_t>(hole);
    extent = {static_cast<std::uint64_t>(data), end < size ? end : size};
    return true;
}

} // namespace

bool next_data_extent(int descriptor, std::uint64_t offset, std::uint64_t size,
                      DataExtent& extent) {
    if (offset >= size) {
        extent = {size, size};
        return true;
    }
    // A streamed input is read between two questions, from where the reads
    // left the offset: it is kept once around both seeks.
    const off_t kept = lseek(descriptor, 0, SEEK_CUR);
    if (kept < 0)
        return false;
    const bool told = ask_extent(descriptor, offset, size, extent);
    lseek(descriptor, kept, SEEK_SET);
    return told;
}
