// Where the first occurrence of the search bytes lies in an input, found by
// reading it up to there and no further. The leftmost occurrence is the one
// every replacement replaces first: an input without one would be copied
// unchanged, and one with it will change. In place, this is what decides
// whether a file is rewritten at all before anything is written for it.
#pragma once

#include "engine/scan.h"
#include "engine/search_tables.h"

#include <cstdint>

// The offset of the first occurrence in scan.input, counted from the
// descriptor's offset at the call; -1 when there is none. The input is read
// (or, when large, mapped and searched across the CPUs, its holes skipped)
// up to that occurrence; the descriptor's offset is then anywhere. size is
// the input's size from an fstat made after its open, -1 when unknown: an
// input that ends short of it without an occurrence was cut short while it
// was read. Afterwards scan.read_failed tells whether a read failed, or the
// input was cut short, before an occurrence was found (the result is then
// -1). No record is made; the reads are counted on scan.progress.
std::int64_t find_first_occurrence(Scan& scan, const SearchTables& tables, std::int64_t size);
