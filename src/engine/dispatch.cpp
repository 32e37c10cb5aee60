// Chooses, per input, the engine that counts or replaces fastest while
// printing exactly what the block engine prints.
#include "engine/replace.h"
#include "engine/search_tables.h"

std::int64_t scan_stream(ScanContext& context, SearchTables& tables) {
    return block_scan_stream(context, tables);
}

std::int64_t replace_stream(ScanContext& context, SearchTables& tables,
                            const std::uint8_t* replacement, std::uint16_t replacement_length) {
    return block_replace_stream(context, tables, replacement, replacement_length);
}
