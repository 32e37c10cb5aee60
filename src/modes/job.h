// One run, as the command line asked for it: built by the driver, then only
// read. Every mode takes the Job and makes its own Scans from it, so that
// several scans (on several threads) may work from one Job at once.
#pragma once

#include "common/exit.h"
#include "common/settings.h"
#include "engine/scan.h"
#include "engine/search_tables.h"

#include <new>
#include <vector>

struct Job {
    Settings settings;
    PatternBuffers patterns;
    RecordFormat records;
    SearchTables tables;            // built from patterns once the options are read
    std::vector<const char*> files; // the file names, in command-line order
    // The run's progress line, owned by the driver; null while it is off.
    // The Job only points at it: its counters change while the Job does not.
    Progress* progress = nullptr;
    // Threads that work on the files, each on one at a time; 1 works on
    // them one after the other. The driver gives the CPUs the process may
    // run on; tests set it.
    int file_workers = 1;
};

// A scan that shows the Job's records and hands them to sink, for the thread
// that writes the run's output: its progress hooks may draw the line.
inline Scan make_scan(const Job& job, RecordSink sink) {
    Scan scan;
    scan.records = job.records;
    scan.sink = sink;
    scan.progress = {job.progress, nullptr, true};
    return scan;
}

// One scan per worker of a mode that spreads the Job's files over workers
// threads, or fewer where memory is short (its size is the workers then);
// each is reused for every file its worker takes, so its buffers are
// allocated once.
inline std::vector<Scan> make_worker_scans(const Job& job, int workers) {
    std::vector<Scan> scans;
    scans.push_back(make_scan(job, {}));
    // Memory for the other workers' scans is what a sequential run does
    // without: with fewer, fewer workers run.
    const UnwindingAllocations unwinding;
    try {
        scans.reserve(static_cast<std::size_t>(workers));
        for (int i = 1; i < workers; ++i) {
            scans.push_back(make_scan(job, {}));
        }
    } catch (const std::bad_alloc&) {
    }
    return scans;
}

// Keeps the first scan only, for a run that goes on on the calling thread
// alone; the room of the others goes unless memory for the smaller table
// cannot be had.
inline void keep_first_scan(std::vector<Scan>& scans) {
    scans.resize(1);
    const UnwindingAllocations unwinding;
    try {
        scans.shrink_to_fit();
    } catch (const std::bad_alloc&) {
    }
}

// The progress hook of a scan that works on one of the Job's files, counted
// in file, the counters of the file's slot among the files in hand; they
// start from nothing here, also for a file prepared again. With other
// threads at work a worker's hooks only count: the writing thread shows them
// while it waits on the file. Alone, the scan is the writing thread's own.
inline ProgressHook file_progress(const Job& job, bool threaded, FileProgress& file) {
    if (job.progress == nullptr) {
        return {};
    }
    file.bytes.store(0, std::memory_order_relaxed);
    file.count.store(0, std::memory_order_relaxed);
    return {job.progress, &file, !threaded};
}
