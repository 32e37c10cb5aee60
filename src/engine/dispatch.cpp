// Chooses, per input, the engine that counts or replaces fastest while
// printing exactly what the block engine prints.
//
// Every engine reads the input's descriptor itself. The fast path writes the
// output stream's descriptor directly, which is safe because the modes only
// open that stream, set its buffer, hand it here and close it: nothing waits
// in its buffer once it is flushed (raw_output_descriptor).
// A large regular file is counted from a mapping of the whole file, split
// across the CPUs (mapped_scan), and replaced from one the same way
// (mapped_replace): chunks rewritten ahead by workers, settled and written
// out in order by the calling thread, with the kernel copying unchanged
// stretches and holes kept where the output is a file this run owns.
// A file smaller than that may still be mapped, where it has holes to keep.
// The block engine stays in charge of:
// - outputs without a descriptor (memory streams);
// - replacement with per-match records: the records must come out between
//   the very writes that the block engine makes (a write failure stops them
//   at the same record, and in filter mode they interleave with the data).
#include "engine/dispatch.h"

#include "common/cpu_count.h"
#include "engine/block/block_replace.h"
#include "engine/block/block_scan.h"
#include "engine/io/data_extents.h"
#include "engine/io/mapped_input.h"
#include "engine/split/cloned_replace.h"
#include "engine/split/mapped_replace.h"
#include "engine/split/mapped_scan.h"
#include "engine/stream/stream_replace.h"
#include "engine/stream/stream_scan.h"

#include <new>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// A failed allocation on a worker unwinds through the engines (out_of_memory):
// the mapping goes with it, since the file is taken up again elsewhere.
template <typename Work>
std::int64_t unmapped_on_unwind(MappedInput& mapped, int input, const Work& work) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        unmap_input(mapped, input);
        throw;
    }
}

std::int64_t scan_mapped(Scan& scan, const SearchTables& tables, MappedInput& mapped) {
    MappedScanOptions options;
    options.threads = scan_thread_count(static_cast<std::int64_t>(mapped.size));
    options.release_pages = true;
    options.descriptor = scan.input;
    options.file_offset = static_cast<std::uint64_t>(mapped.offset);
    options.read_ahead = mapped.holes_zeroed;
    const std::int64_t count = unmapped_on_unwind(mapped, scan.input, [&] {
        return mapped_scan(scan, tables, mapped.data, mapped.size, options);
    });
    unmap_input(mapped, scan.input);
    return count;
}

} // namespace

std::int64_t scan_stream(Scan& scan, const SearchTables& tables) {
    scan.read_failed = false;
    const int input = scan.input;
    const bool small = scan.admitted_size >= 0 && scan.admitted_size < MAP_MINIMUM_SIZE;
    if (small && !scan.admitted_holes) {
        // Small when admitted: read at once, the size telling the last read,
        // so that a small file costs neither the fstat that decides on a
        // mapping nor a read that finds the end: together a tenth of a
        // search of many small files on one CPU. A file that has grown since
        // is read all the same, only not mapped; one admitted with a size of
        // 0 is read until a read returns nothing (fast_scan_stream).
        return fast_scan_stream(scan, tables, input, FAST_READ_SIZE, scan.admitted_size);
    }
    // A file that may have holes is mapped whatever its size: the mapping
    // gives its holes as zeros, unread.
    MappedInput mapped;
    if (map_input(input, mapped, small ? 1 : MAP_MINIMUM_SIZE))
        return scan_mapped(scan, tables, mapped);
    // Not mapped: too small (a standard input, a file not admitted by
    // size), refused, or with more holes than a mapping covers. Holes are
    // never read: a small one is mapped after all, any other read by the
    // block engine, which gives them as zeros.
    struct stat st;
    if (fstat(input, &st) == 0 && may_have_holes(st)) {
        const off_t at = lseek(input, 0, SEEK_CUR);
        if (!small && at >= 0 && st.st_size - at < MAP_MINIMUM_SIZE && map_input(input, mapped, 1))
            return scan_mapped(scan, tables, mapped);
        return block_scan_holes(scan, tables);
    }
    return fast_scan_stream(scan, tables, input);
}

namespace {

// Whether the file system says that the mapped part of the file has a hole.
bool has_holes(int descriptor, const MappedInput& mapped) {
    const auto from = static_cast<std::uint64_t>(mapped.offset);
    const std::uint64_t to = from + mapped.size;
    DataExtent extent;
    return next_data_extent(descriptor, from, to, extent) &&
           (extent.start > from || extent.end < to);
}

// Whether the kernel's copy into the output's file system saves work. Where
// it shares the blocks or copies them itself (btrfs, XFS with reflinks,
// network file systems), it does; ext2/3/4 and tmpfs copy the bytes through
// the page cache just as a write does, and the replacement has read them
// already to search them: there a write from the mapping is faster
// (docs/performance.md, "Tuning constants").
bool kernel_copy_pays(int output) {
    constexpr unsigned long EXT_FAMILY = 0xEF53;
    constexpr unsigned long TMPFS = 0x01021994;
    constexpr unsigned long RAMFS = 0x858458F6;
    struct statfs fs;
    if (fstatfs(output, &fs) != 0)
        return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type != EXT_FAMILY && type != TMPFS && type != RAMFS;
}

// Whether a file renamed over another has its write-back started inside the
// rename, on the thread that renames: ext4 does so for a file whose blocks
// are not allocated yet (its auto_da_alloc, on by default), so that a crash
// right after the rename cannot leave the name with an empty file. For the
// 100 MiB of an in-place run that is about 20 of the rename's 40 ms; started
// by the replacement's workers as the output is written, it is over by then
// (docs/performance.md, "One large file").
bool rename_writes_back(int output) {
    constexpr unsigned long EXT_FAMILY = 0xEF53;
    struct statfs fs;
    return fstatfs(output, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == EXT_FAMILY;
}

// input_st: the input's stat, null where it has none.
std::int64_t replace_with_fastest(Scan& scan, const SearchTables& tables,
                                  const std::uint8_t* replacement, std::uint16_t replacement_length,
                                  const struct stat* input_st) {
    const int input = scan.input;
    // Holes are never read, by any engine: a hole is zero bytes known
    // without a read, and a read of one fills the page cache with zeros.
    const bool holes = input_st != nullptr && may_have_holes(*input_st);
    const int output = scan.records.show_location ? -1 : raw_output_descriptor(scan.output);
    if (output < 0)
        return block_replace_stream(scan, tables, replacement, replacement_length, holes);
    // A file too small to be worth mapping for speed is mapped all the same
    // where it may have holes: the mapped replacement reads none and keeps
    // them.
    MappedInput mapped;
    if (map_input(input, mapped, holes ? 1 : MAP_MINIMUM_SIZE)) {
        const int threads = scan_thread_count(static_cast<std::int64_t>(mapped.size));
        // The same length into a file system that clones: the output starts
        // as a clone of the input, and only the blocks with a replacement
        // are written.
        if (replacement_length == tables.pattern_length && scan.owned_output &&
            mapped.offset == 0 && (!holes || !has_holes(input, mapped)) &&
            kernel_copy_pays(output)) {
            bool cloned = false;
            const std::int64_t count = unmapped_on_unwind(mapped, input, [&] {
                return cloned_replace(scan, tables, replacement, mapped.data, mapped.size, input,
                                      output, threads, &cloned);
            });
            if (cloned) {
                unmap_input(mapped, input);
                return count;
            }
        }
        // On one thread a file without holes is read: on a file system that
        // copies rather than clones, reading into a buffer that stays in the
        // cache beats a scan of the mapping and the kernel's copy after it
        // (docs/performance.md, "Tuning constants").
        if (threads == 1 && !has_holes(input, mapped)) {
            unmap_unread(mapped);
            return fast_replace_stream(scan, tables, replacement, replacement_length, input,
                                       output);
        }
        // The kernel copies only into a file this run owns.
        const ReplaceTarget target{output,
                                   input,
                                   mapped.offset,
                                   scan.owned_output,
                                   scan.owned_output && kernel_copy_pays(output),
                                   mapped.holes_zeroed,
                                   true,
                                   scan.renames_over_input && rename_writes_back(output)};
        const std::int64_t count = unmapped_on_unwind(mapped, input, [&] {
            return mapped_replace(scan, tables, replacement, replacement_length, mapped.data,
                                  mapped.size, target,
                                  threads < MAX_REPLACE_THREADS ? threads : MAX_REPLACE_THREADS);
        });
        unmap_input(mapped, input);
        return count;
    }
    // Not mapped (the system refused, or a tmpfs file with more holes than a
    // mapping covers): a file with holes goes to the block engine, which
    // reads none of them and keeps them.
    if (holes)
        return block_replace_stream(scan, tables, replacement, replacement_length, true);
    return fast_replace_stream(scan, tables, replacement, replacement_length, input, output);
}

} // namespace

bool may_have_holes(const struct stat& st) {
    return S_ISREG(st.st_mode) &&
           static_cast<std::int64_t>(st.st_blocks) * 512 < static_cast<std::int64_t>(st.st_size);
}

bool changed_since(const struct stat& before, const struct stat& after) {
    return after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
           after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
           after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
           after.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
}

std::int64_t replace_stream(Scan& scan, const SearchTables& tables, const std::uint8_t* replacement,
                            std::uint16_t replacement_length) {
    scan.read_failed = false;
    scan.input_marked = false;
    // A regular input that changed while it was read (cut short, written
    // to, grown) is a read error, whichever engine read it: the output is a
    // mix of its old and new bytes, or lacks the bytes cut off, and must
    // never be committed as the file's new content.
    struct stat before;
    const bool known = fstat(scan.input, &before) == 0;
    const bool regular = known && S_ISREG(before.st_mode);
    const std::int64_t count = replace_with_fastest(scan, tables, replacement, replacement_length,
                                                    known ? &before : nullptr);
    if (regular && count >= 0 && !scan.read_failed) {
        // A read that ended short of the size is a cut too, also where the
        // file's clock is too coarse to show the change.
        struct stat after;
        const off_t end = lseek(scan.input, 0, SEEK_CUR);
        if (fstat(scan.input, &after) != 0 || changed_since(before, after) ||
            (end >= 0 && end < before.st_size)) {
            scan.read_failed = true;
        } else {
            scan.input_marked = true;
            scan.input_mark = after;
        }
    }
    return count;
}
