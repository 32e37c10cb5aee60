// Where mapping and splitting pay: the time to count a warm file by reading
// it, and from a mapping on 1 to N workers, for sizes from 64 KiB up.
// Prints medians in ms; the constants MAP_MINIMUM_SIZE, WORKER_SHARE_SIZE
// and MAX_SCAN_THREADS were chosen from its output. Then the floor of the
// largest: a touch of every page with the same chunks and releases.
//
// Usage: brepl_split_bench DIR [ROUNDS] [PATTERN] [CHUNK_KIB] [MIN_KIB] [MAX_KIB]
// Builds DIR/split-SIZE.dat from /usr/include's headers, repeated.
#include "common/cpu_count.h"
#include "engine/io/mapped_input.h"
#include "engine/io/mapped_pages.h"
#include "engine/search_tables.h"
#include "engine/split/chunks.h"
#include "engine/split/mapped_scan.h"
#include "engine/split/workers.h"
#include "engine/stream/stream_scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Returns the path of a file of exactly size bytes, such as split-65536.dat, writing it only if
// none of that length exists. The length is the sole test for reuse: to get fresh contents, delete
// the old files.
std::string make_file(const std::string& dir, std::size_t size) {
    const std::string path = dir + "/split-" + std::to_string(size) + ".dat";
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == size)
        return path;
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             "/usr/include", std::filesystem::directory_options::skip_permission_denied)) {
        // Tested before each header, so the text can pass 64 MiB by part of the last one. That
        // does no harm, as the write loop cuts to the exact size.
        if (text.size() >= (64u << 20))
            break;
        if (entry.is_regular_file() && entry.path().extension() == ".h") {
            std::ifstream in(entry.path(), std::ios::binary);
            text.append(std::istreambuf_iterator<char>(in), {});
        }
    }
    // Without some text every piece below would be 0 bytes long and the write loop would never
    // end.
    if (text.empty())
        text = "no headers here\n";
    std::ofstream out(path, std::ios::binary);
    // Repeats the text and cuts its last copy: for a 96 MiB file and a 64 MiB text, the pieces are
    // 64 and 32 MiB.
    for (std::size_t written = 0; written < size;) {
        const std::size_t piece = std::min(text.size(), size - written);
        out.write(text.data(), static_cast<std::streamsize>(piece));
        written += piece;
    }
    return path;
}

// One count of the file: threads 0 reads it, otherwise it is mapped.
double time_count(const std::string& path, const SearchTables& tables, int threads,
                  std::size_t chunk_size, std::int64_t* count) {
    const auto start = std::chrono::steady_clock::now();
    const int descriptor = open(path.c_str(), O_RDONLY);
    Scan context;
    MappedInput mapped;
    if (threads > 0 && map_input(descriptor, mapped, 0)) {
        MappedScanOptions options;
        options.threads = threads;
        options.chunk_size = chunk_size;
        // As the program counts a file: each chunk released once read.
        options.release_pages = true;
        options.descriptor = descriptor;
        options.file_offset = static_cast<std::uint64_t>(mapped.offset);
        options.read_ahead = mapped.holes_zeroed;
        *count = mapped_scan(context, tables, mapped.data, mapped.size, options);
        unmap_input(mapped, descriptor);
    } else {
        *count = fast_scan_stream(context, tables, descriptor);
    }
    close(descriptor);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The floor of a split count: the same mapping, the same chunks taken the
// same way and the same releases, with one byte of each page read instead of
// a scan. The search on all CPUs is held to 1.1 times it.
double time_touch(const std::string& path, int threads, std::uint64_t* sum) {
    const auto start = std::chrono::steady_clock::now();
    const int descriptor = open(path.c_str(), O_RDONLY);
    MappedInput mapped;
    if (!map_input(descriptor, mapped, 0)) {
        close(descriptor);
        return 0;
    }
    ChunkSource chunks;
    start_chunks(chunks, mapped.data, mapped.size, 1, SPLIT_CHUNK_SIZE, -1,
                 static_cast<std::uint64_t>(mapped.offset));
    std::mutex taking;
    std::atomic<std::uint64_t> total{0};
    auto worker = [&](bool) {
        std::uint64_t own = 0;
        for (StartChunk chunk;;) {
            {
                std::lock_guard<std::mutex> held(taking);
                if (!next_chunk(chunks, chunk))
                    break;
            }
            for (std::size_t at = chunk.from; at < chunk.to; at += 4096)
                own += mapped.data[at];
            release_mapped_pages(mapped.data, chunk.from, chunk.to);
        }
        total += own;
    };
    run_workers(threads, worker);
    *sum = total;
    unmap_input(mapped, descriptor);
    close(descriptor);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [ROUNDS] [PATTERN]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    const char* pattern = argc > 3 ? argv[3] : "strtoull";
    const std::size_t chunk_size = argc > 4 ? std::strtoul(argv[4], nullptr, 10) << 10 : 0;
    const std::size_t smallest = argc > 5 ? std::strtoul(argv[5], nullptr, 10) << 10 : 64 << 10;
    const std::size_t largest =
        argc > 6 ? std::strtoul(argv[6], nullptr, 10) << 10 : std::size_t{1} << 30;
    SearchTables tables;
    build_search_tables(tables, reinterpret_cast<const std::uint8_t*>(pattern),
                        static_cast<int>(std::strlen(pattern)), false);
    const int cpus = usable_cpu_count();
    std::vector<int> thread_counts = {0, 1};
    for (int t = 2; t < cpus; t *= 2)
        thread_counts.push_back(t);
    for (int t : {12, 16, 24, 32})
        if (t < cpus)
            thread_counts.push_back(t);
    if (cpus > 1)
        thread_counts.push_back(cpus);
    std::sort(thread_counts.begin(), thread_counts.end());
    thread_counts.erase(std::unique(thread_counts.begin(), thread_counts.end()),
                        thread_counts.end());
    std::printf("median ms of %d rounds; 'read' reads, a number maps on that many workers\n",
                rounds);
    std::printf("%12s", "size");
    for (int t : thread_counts) {
        if (t == 0)
            std::printf("%9s", "read");
        else
            std::printf("%9d", t);
    }
    std::printf("\n");
    // Steps of a factor 2, and 1.5 between them.
    std::vector<std::size_t> sizes;
    for (std::size_t size = smallest; size <= largest; size *= 2) {
        sizes.push_back(size);
        if (size * 3 / 2 <= largest)
            sizes.push_back(size * 3 / 2);
    }
    for (const std::size_t size : sizes) {
        const std::string path = make_file(dir, size);
        std::int64_t count = 0;
        time_count(path, tables, 0, 0, &count); // warm the page cache
        std::printf("%12zu", size);
        for (int t : thread_counts) {
            std::vector<double> times;
            for (int r = 0; r < rounds; ++r)
                times.push_back(time_count(path, tables, t, chunk_size, &count));
            std::sort(times.begin(), times.end());
            std::printf("%9.3f", times[times.size() / 2]);
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    // The floor: a touch of every page of the largest file, with the same
    // chunks and releases, on one worker and on all.
    const std::string path = make_file(dir, sizes.back());
    std::printf("touch of every page of %zu bytes, median ms:", sizes.back());
    for (const int t : {1, cpus}) {
        std::vector<double> times;
        std::uint64_t sum = 0;
        for (int r = 0; r < rounds; ++r)
            times.push_back(time_touch(path, t, &sum));
        std::sort(times.begin(), times.end());
        std::printf(" %d worker%s %.3f", t, t == 1 ? "" : "s", times[times.size() / 2]);
    }
    std::printf("\n");
}
