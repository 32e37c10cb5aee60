// How common each byte value is in everyday files, used to pick the search
// bytes that the vector filter compares: the rarer they are, the fewer false
// candidates reach the full compare.
#pragma once

#include <cstdint>

// Rank of every byte value, 0 for the rarest and 255 for the most common.
extern const std::uint8_t byte_frequency_rank[256];
