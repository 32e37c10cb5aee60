#include "engine/data_extents.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// lseek with whence, then the offset put back where it was.
off_t seek_keeping_offset(int descriptor, off_t offset, int whence) {
    const off_t kept = lseek(descriptor, 0, SEEK_CUR);
    if (kept < 0)
        return -1;
    const off_t found = lseek(descriptor, offset, whence);
    const int error = errno;
    lseek(descriptor, kept, SEEK_SET);
    errno = error;
    return found;
}

} // namespace

bool next_data_extent(int descriptor, std::uint64_t offset, std::uint64_t size,
                      DataExtent& extent) {
    if (offset >= size) {
        extent = {size, size};
        return true;
    }
    const off_t data = seek_keeping_offset(descriptor, static_cast<off_t>(offset), SEEK_DATA);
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
    const off_t hole = seek_keeping_offset(descriptor, data, SEEK_HOLE);
    if (hole < 0)
        return false;
    const auto end = static_cast<std::uint64_t>(hole);
    if (hole <= data) // the file changed between the two questions
        return false;
    extent = {static_cast<std::uint64_t>(data), end < size ? end : size};
    return true;
}
