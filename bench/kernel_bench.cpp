// Counting occurrences in memory: every fast kernel against memmem,
// std::search and std::boyer_moore_horspool_searcher, in bytes per second.
// The data is C headers from /usr/include, concatenated up to 64 MiB (or the
// file named by BREPL_BENCH_TEXT), so that the byte statistics are real.
#include "engine/kernel/kernel.h"
#include "engine/search_tables.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t TEXT_SIZE = 64 << 20;

// The static local is built on the first call and shared by all later ones, so every benchmark
// scans the same bytes and pointers into it stay valid until the program exits.
const std::string& text() {
    static const std::string data = [] {
        std::string out;
        // A file named by the variable is taken whole: it is neither cut to TEXT_SIZE nor repeated
        // up to it.
        if (const char* path = std::getenv("BREPL_BENCH_TEXT")) {
            std::ifstream in(path, std::ios::binary);
            out.assign(std::istreambuf_iterator<char>(in), {});
            return out;
        }
        std::vector<std::filesystem::path> headers;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 "/usr/include", std::filesystem::directory_options::skip_permission_denied))
            if (entry.is_regular_file() && entry.path().extension() == ".h")
                headers.push_back(entry.path());
        // Directory iteration has no specified order; sorting gives the same text on every run
        // over the same headers, so that results can be compared.
        std::sort(headers.begin(), headers.end());
        // The whole list is appended again until the text is long enough. Without the test for an
        // empty list, a system with no headers would loop here forever.
        while (out.size() < TEXT_SIZE && !headers.empty()) {
            for (const auto& header : headers) {
                std::ifstream in(header, std::ios::binary);
                out.append(std::istreambuf_iterator<char>(in), {});
                if (out.size() >= TEXT_SIZE)
                    break;
            }
        }
        // The last header usually overshoots TEXT_SIZE and is cut here; std::min keeps a shorter
        // text from being padded with zero bytes.
        out.resize(std::min(out.size(), TEXT_SIZE));
        return out;
    }();
    return data;
}

// name becomes part of the benchmark's name; ignore_case also decides whether the library
// searchers are registered for this needle.
struct Needle {
    const char* name;
    std::string bytes;
    bool ignore_case;
};

// Registered benchmarks keep pointers and references to these elements and use them after
// register_all has returned, hence the static storage.
const Needle needles[] = {
    {"rare8", "strtoull", false}, {"absent15", "zq#xx_absent_7!", false},
    {"frequent3", "the", false},  {"byte_e", "e", false},
    {"icase8", "sentinel", true},
};

// size is the number of bytes one iteration scans, so the total is iterations times size. count
// comes from the last iteration alone, not from a sum over them.
void report(benchmark::State& state, std::int64_t count, std::size_t size) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
    state.counters["matches"] = static_cast<double>(count);
}

// The streaming paths scan each 256 KiB read while it is in the L2 cache:
// this variant counts one such slice again and again, so that it measures
// the kernel's own speed rather than the memory's.
constexpr std::size_t HOT_SIZE = 256 << 10;

// three: filter on three bytes chosen on the data, as a bare count does.
void fast_count(benchmark::State& state, const FastKernel* kernel, const Needle* needle, bool hot,
                bool three) {
    auto tables = std::make_unique<SearchTables>();
    build_search_tables(*tables, reinterpret_cast<const std::uint8_t*>(needle->bytes.data()),
                        static_cast<int>(needle->bytes.size()), needle->ignore_case);
    FastPattern fast;
    build_fast_pattern(fast, *tables);
    const auto* data = reinterpret_cast<const std::uint8_t*>(text().data());
    // The filter is tuned on the whole text even when only the hot slice is counted, and before
    // the timed loop, so its cost stays out of the figures.
    if (three) {
        add_third_filter_byte(fast);
        tune_filter(fast, *kernel, data, text().size());
    }
    const std::size_t size = hot ? HOT_SIZE : text().size();
    std::int64_t count = 0;
    for (auto _ : state) {
        count = kernel->count(fast, data, size);
        // Keeps the compiler from dropping a count whose result would otherwise go unused.
        benchmark::DoNotOptimize(count);
    }
    report(state, count, size);
}

// Overlapping count with a searcher that returns the next match.
template <class Next> void library_count(benchmark::State& state, const Needle* needle, Next next) {
    const char* const begin = text().data();
    const char* const end = begin + text().size();
    std::int64_t count = 0;
    for (auto _ : state) {
        // Reset in each iteration, so that the reported matches are those of one pass.
        count = 0;
        // next must return end when nothing is left. Resuming one byte after a match's start, not
        // after its end, finds overlaps: "aa" in "aaaa" is met at 0, 1 and 2, which counts 3.
        for (const char* at = next(begin, end); at != end; at = next(at + 1, end))
            ++count;
        benchmark::DoNotOptimize(count);
    }
    report(state, count, text().size());
    (void)needle;
}

void register_all() {
    const FastKernel* kernels[4];
    const int kernel_count = available_fast_kernels(kernels, 4);
    for (const Needle& needle : needles) {
        for (int k = 0; k < kernel_count; ++k) {
            const std::string name = std::string("fast_") + kernels[k]->name + "/" + needle.name;
            benchmark::RegisterBenchmark(name.c_str(), fast_count, kernels[k], &needle, false,
                                         false);
            benchmark::RegisterBenchmark((name + "/hot").c_str(), fast_count, kernels[k], &needle,
                                         true, false);
            benchmark::RegisterBenchmark((name + "/three").c_str(), fast_count, kernels[k], &needle,
                                         false, true);
            benchmark::RegisterBenchmark((name + "/hot/three").c_str(), fast_count, kernels[k],
                                         &needle, true, true);
        }
        if (needle.ignore_case)
            continue; // the library searchers compare exactly
        // Refers to the string inside needles, not to a local copy, so the lambdas below can still
        // use it when they run later.
        const std::string& n = needle.bytes;
        benchmark::RegisterBenchmark(
            (std::string("memmem/") + needle.name).c_str(), [&n, &needle](benchmark::State& s) {
                library_count(s, &needle, [&n](const char* from, const char* end) {
                    // memmem returns null when there is no match, which is turned into the end
                    // that library_count stops at.
                    const void* hit =
                        memmem(from, static_cast<std::size_t>(end - from), n.data(), n.size());
                    return hit ? static_cast<const char*>(hit) : end;
                });
            });
        benchmark::RegisterBenchmark(
            (std::string("std_search/") + needle.name).c_str(), [&n, &needle](benchmark::State& s) {
                library_count(s, &needle, [&n](const char* from, const char* end) {
                    return std::search(from, end, n.begin(), n.end());
                });
            });
        benchmark::RegisterBenchmark(
            (std::string("std_bmh/") + needle.name).c_str(), [&n, &needle](benchmark::State& s) {
                // Built once per benchmark run, outside the timed loop, so its skip table is not
                // charged to the search. memmem and the plain std::search get only the needle and
                // must do any preparation again in each call, hence after every match.
                const std::boyer_moore_horspool_searcher searcher(n.begin(), n.end());
                library_count(s, &needle, [&searcher](const char* from, const char* end) {
                    return std::search(from, end, searcher);
                });
            });
    }
}

} // namespace

int main(int argc, char** argv) {
    // Loads the text up front, so that reading the headers does not fall within the first
    // benchmark's run.
    text();
    // Registration only records the benchmarks; it must come before RunSpecifiedBenchmarks, which
    // runs those that the flags parsed by Initialize select.
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
