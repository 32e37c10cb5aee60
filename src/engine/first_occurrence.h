// Where the first occurrence of the search bytes lies in an input, found by
// reading it up to there and no further. The leftmost occurrence is the one
// every replacement replaces first: an input without one would be copied
// unchanged, and one with it will change. In place, this is what decides
// whether a file is rewritten at all before anything is written for it.
#pragma once

#include "engine/scan.h"
#include "engine/search_tables.h"

#include <cstdint>
#include <sys/stat.h>

// The offset of the first occurrence in scan.input, counted from the
// descriptor's offset at the call; -1 when there is none. The input is read
// (or, when large, mapped and searched across the CPUs, its holes skipped)
// up to that occurrence; the descriptor's offset is then anywhere. before is
// the input's fstat made after its open, null when there is none.
// Afterwards scan.read_failed tells whether a read failed before an
// occurrence was found, or whether a regular input without one changed
// while it was read (cut short, written to, grown: changed_since), as a
// replacement's read error would; the result is then -1. No record is made;
// the reads are counted on scan.progress.
std::int64_t find_first_occurrence(Scan& scan, const SearchTables& tables,
                                   const struct stat* before);
