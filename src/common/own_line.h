// Values that different threads write at the same time, each on cache lines
// of its own: two such values on one line take the line from each other's
// CPU at every write, although neither thread reads the other's value.
#pragma once

#include <cstddef>

// A cache line of x86-64. Where lines are longer, such values may share one
// again, which costs speed, never correctness.
inline constexpr std::size_t CACHE_LINE = 64;

template <class T> struct alignas(CACHE_LINE) OwnLine { T value{}; };
