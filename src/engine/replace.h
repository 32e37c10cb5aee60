// Streaming replacement: copies context.input to context.output with every
// non-overlapping occurrence, taken from left to right, replaced.
#pragma once

#include "common/scan_context.h"
#include "engine/search_tables.h"

#include <cstdint>

// Returns the number of replacements, or -1 as soon as a write took fewer
// bytes than it was given. Chooses the fastest engine whose output, count and
// reports are those of the block engine. Afterwards context.read_failed tells
// whether the input reported an error.
std::int64_t replace_stream(ScanContext& context, SearchTables& tables,
                            const std::uint8_t* replacement, std::uint16_t replacement_length);

// The block engine itself, through the streams' own buffers.
std::int64_t block_replace_stream(ScanContext& context, SearchTables& tables,
                                  const std::uint8_t* replacement,
                                  std::uint16_t replacement_length);
