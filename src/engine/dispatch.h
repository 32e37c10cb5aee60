// The engine entry points the modes call: each chooses, per input, the
// fastest engine whose output, count and records are those of the block
// engine.
#pragma once

#include "engine/scan.h"
#include "engine/search_tables.h"

#include <cstdint>
#include <sys/stat.h>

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

// Whether a regular input changed between the two stats: its size, or a
// write or a change of its metadata since (the times). A mapped input read
// past a new end within its last page reads zeros, with no fault, and one
// that grew is read to its old size on some engines and to its new one on
// others: only the file itself can tell. Either read of it is then a read
// error.
bool changed_since(const struct stat& before, const struct stat& after);

// Whether a regular file may have holes: its file system gives it fewer
// blocks than its size needs. The stat a reader has anyway tells, so that a
// file without holes costs no question more; where it may, its data extents
// say where the holes are, and it is mapped whatever its size, so that no
// hole is read.
bool may_have_holes(const struct stat& st);
