// One run, as the command line asked for it: built by the driver, then only
// read. Every mode takes the Job and makes its own Scans from it, so that
// several scans (on several threads) may work from one Job at once.
#pragma once

#include "common/settings.h"
#include "engine/scan.h"
#include "engine/search_tables.h"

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
    scan.progress = {job.progress, true};
    return scan;
}

// The same for a worker thread that does not write the output: its progress
// hooks only bump the counters.
inline Scan make_worker_scan(const Job& job, RecordSink sink) {
    Scan scan = make_scan(job, sink);
    scan.progress.draws = false;
    return scan;
}
