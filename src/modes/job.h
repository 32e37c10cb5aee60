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
    // Threads that work on the files, each on one at a time; 1 works on
    // them one after the other. The driver gives the CPUs the process may
    // run on; tests set it.
    int file_workers = 1;
};

// A scan that shows the Job's records and hands them to sink.
inline Scan make_scan(const Job& job, RecordSink sink) {
    Scan scan;
    scan.records = job.records;
    scan.sink = sink;
    return scan;
}
