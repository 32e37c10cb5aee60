// touch_floor FILE [STRIDE]
//
// The floor of a count of a large file: what brepl does to FILE but the
// search. The file is mapped as brepl maps it (placed for the page cache's
// huge pages, its holes covered), cut into the same 2 MiB chunks, taken
// under one lock by as many workers as brepl starts for that size on the
// CPUs this process may use, and each chunk is released once done; instead
// of a scan, one byte of each page is read (or of each STRIDE bytes: 64, one
// per cache line, reads all of the file's memory as a scan must). A count on
// all CPUs, and on one (taskset), is held to a small multiple of the touch.
// Prints the sum of the bytes read, so that the reads are made.
#include "engine/io/mapped_input.h"
#include "engine/io/mapped_pages.h"
#include "engine/split/chunks.h"
#include "engine/split/workers.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

int main(int argc, char* argv[]) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::atoi(argv[2]) < 1)) {
        std::fprintf(stderr, "usage: touch_floor FILE [STRIDE]\n");
        return 1;
    }
    const int descriptor = open(argv[1], O_RDONLY | O_CLOEXEC);
    MappedInput mapped;
    if (descriptor < 0 || !map_input(descriptor, mapped)) {
        std::fprintf(stderr, "touch_floor: cannot map '%s'\n", argv[1]);
        return 1;
    }
    ChunkSource chunks;
    start_chunks(chunks, mapped.data, mapped.size, 1, SPLIT_CHUNK_SIZE, descriptor,
                 static_cast<std::uint64_t>(mapped.offset), mapped.holes_zeroed);
    const auto stride = argc == 3 ? static_cast<std::size_t>(std::atoi(argv[2]))
                                  : static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::mutex taking; // guards chunks
    std::atomic<std::uint64_t> total{0};
    auto worker = [&] {
        std::uint64_t own = 0;
        for (StartChunk chunk;;) {
            {
                std::lock_guard<std::mutex> held(taking);
                if (!next_chunk(chunks, chunk))
                    break;
            }
            for (std::size_t at = chunk.from; at < chunk.to; at += stride)
                own += mapped.data[at];
            release_mapped_pages(mapped.data, chunk.from, chunk.to);
        }
        total += own;
    };
    std::vector<std::thread> helpers;
    for (int i = scan_thread_count(static_cast<std::int64_t>(mapped.size)); i > 1; --i)
        helpers.emplace_back(worker);
    worker();
    for (std::thread& helper : helpers)
        helper.join();
    unmap_input(mapped, descriptor);
    close(descriptor);
    std::printf("%llu\n", static_cast<unsigned long long>(total.load()));
    return 0;
}
