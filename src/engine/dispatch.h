// The engine entry points the modes call: each chooses, per input, the
// fastest engine whose output, count and records are those of the block
// engine.
#pragma once

#include "engine/scan.h"
#include "engine/search_tables.h"

#include <cstdint>

// Counts the occurrences in scan.input. Afterwards scan.read_failed tells
// whether the input reported an error (the count then covers what was read).
// A record that scan.sink could not write ends the count early: nothing
// after it could be shown.
std::int64_t scan_stream(Scan& scan, const SearchTables& tables);

// Copies scan.input to scan.output with every non-overlapping occurrence,
// taken from left to right, replaced. Returns the number of replacements, or
// -1 as soon as a write took fewer bytes than it was given. Afterwards
// scan.read_failed tells whether the input reported an error or, a regular
// file, changed while it was read (its size or times). Once scan.sink
// cannot write a record, no further record is made; the output is still
// written whole.
std::int64_t replace_stream(Scan& scan, const SearchTables& tables, const std::uint8_t* replacement,
                            std::uint16_t replacement_length);
