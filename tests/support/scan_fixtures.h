// What the engine tests build their scans from: an input stream holding given
// bytes, and the record form a test asks for. Tests only (it checks with
// GoogleTest), unlike the rest of this folder, which the fuzzers share.
#pragma once

#include "engine/scan.h"
#include "support/memory_sink.h"

#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

// A descriptor-backed stream holding the bytes, positioned at the start.
inline FILE* file_holding(const std::string& bytes) {
    FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    if (!bytes.empty()) {
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fflush(f);
    std::rewind(f);
    return f;
}

// The per-match records a test asks for.
struct Records {
    bool offset = false;
    bool context = false;
    bool hex = false;
    std::uint16_t context_size = 0;
};

// Names the scan "f" and has it show records, with the file name.
inline void show_records(Scan& scan, const Records& records) {
    scan.file_name = "f";
    scan.records.show_file_name = true;
    scan.records.show_offset = records.offset;
    scan.records.show_context = records.context;
    scan.records.show_hex = records.hex;
    scan.records.context_size = records.context_size;
    scan.records.show_location = records.offset || records.context || records.hex;
}

// The record forms the engine tests sweep: none, offsets, offsets with
// context, context alone (an odd size, a whole block), and hex dumps with
// and without offsets.
inline constexpr Records record_kinds[] = {
    {},
    {true, false, false, 0},
    {true, true, false, 80},
    {false, true, false, 17},
    {false, true, false, 512},
    {true, false, true, 64},
    {false, false, true, 16},
};

// What a scan gave: its count, its records and whether its input failed.
struct ScanOutcome {
    std::int64_t count = 0;
    std::string records;
    bool read_failed = false;
};

// Runs run(scan) over a scan that shows records, with its records in memory.
template <typename Run> ScanOutcome with_scan(const Records& records, Run run) {
    Scan scan;
    show_records(scan, records);
    ScanOutcome outcome;
    scan.sink = memory_sink(outcome.records);
    outcome.count = run(scan);
    outcome.read_failed = scan.read_failed;
    return outcome;
}
