#include "engine/io/extent_walk.h"

namespace {

// One extent as the file system tells it, from look_from on.
bool ask_next(ExtentWalk& walk, DataExtent& extent) {
    if (walk.look_from >= walk.size)
        return false;
    if (walk.descriptor >= 0) {
        DataExtent found;
        if (next_data_extent(walk.descriptor, walk.file_offset + walk.look_from,
                             walk.file_offset + walk.size, found)) {
            if (found.start >= walk.file_offset + walk.size) {
                walk.look_from = walk.size;
                return false;
            }
            extent = {found.start - walk.file_offset, found.end - walk.file_offset};
            walk.look_from = extent.end;
            return true;
        }
        walk.descriptor = -1; // not told: the rest is read as data
    }
    extent = {walk.look_from, walk.size};
    walk.look_from = walk.size;
    return true;
}

} // namespace

void start_extent_walk(ExtentWalk& walk, int descriptor, std::uint64_t file_offset,
                       std::uint64_t from, std::uint64_t size, std::uint64_t smallest_hole) {
    walk = ExtentWalk{};
    walk.descriptor = descriptor;
    walk.file_offset = file_offset;
    walk.size = size;
    walk.smallest_hole = smallest_hole;
    walk.look_from = from;
}

bool next_extent(ExtentWalk& walk, DataExtent& extent) {
    if (walk.ahead) {
        extent = walk.next;
        walk.ahead = false;
    } else if (!ask_next(walk, extent)) {
        return false;
    }
    // Every hole is at least a byte long: with no hole to join, the next
    // extent is not asked for before it is wanted.
    if (walk.smallest_hole > 1) {
        for (DataExtent more; ask_next(walk, more);) {
            if (more.start - extent.end >= walk.smallest_hole) {
                walk.next = more;
                walk.ahead = true;
                break;
            }
            extent.end = more.end;
        }
    }
    return true;
}
