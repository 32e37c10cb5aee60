// Search tables for a pattern given as a string, as the engine tests and
// fuzzers build them.
#pragma once

#include "engine/search_tables.h"

#include <cstdint>
#include <memory>
#include <string>

inline std::unique_ptr<SearchTables> tables_for(const std::string& pattern, bool ignore_case) {
    auto tables = std::make_unique<SearchTables>();
    build_search_tables(*tables, reinterpret_cast<const std::uint8_t*>(pattern.data()),
                        static_cast<int>(pattern.size()), ignore_case);
    return tables;
}
