// One per-match record: file name, offset, ASCII context or hex dump.
#pragma once

#include "engine/scan.h"
#include "engine/search_tables.h"

#include <cstdint>
#include <string>

// Appends the record of one match to record. buffer_start holds the block the
// match was found in; the window never reaches outside [buffer_start, data_end).
void format_record(std::string& record, const Scan& scan, std::int64_t pattern_length,
                   std::int64_t base_offset, std::int64_t match_index,
                   const std::uint8_t* buffer_start, const std::uint8_t* data_end);

// Formats the record into scan.record and hands it whole to scan.sink;
// false when the sink could not write it (put_record).
bool report_match(Scan& scan, const SearchTables& tables, std::int64_t base_offset,
                  std::int64_t match_index, const std::uint8_t* buffer_start,
                  const std::uint8_t* data_end);

// The context window, in positions from the buffer start: [start, end).
struct ReportWindow {
    std::int64_t start;
    std::int64_t end;
};
ReportWindow report_window(std::int64_t match_index, std::int64_t pattern_length,
                           std::int64_t context_size, std::int64_t data_length);
