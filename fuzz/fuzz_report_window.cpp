// The context window of a per-match record against its rule's properties
// (support/window_rules.h), over every
// shape the scanners can hand it (a match wholly inside a block of 1 to 512
// bytes, patterns of 1 to 128 bytes, contexts of 16 to 512), and the whole
// record that report_match writes from a block held in a heap copy of
// exactly its size, so that a byte shown from outside it is caught.
#include "support/reference.h"

#include "common/constants.h"
#include "engine/report.h"
#include "engine/scan.h"
#include "engine/search_tables.h"
#include "support/memory_sink.h"
#include "support/window_rules.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

[[noreturn]] void fail(const char* what, std::int64_t index, std::int64_t length,
                       std::int64_t context_size, std::int64_t data_length) {
    std::fprintf(stderr, "%s: match %lld, pattern %lld, context %lld, data %lld\n", what,
                 static_cast<long long>(index), static_cast<long long>(length),
                 static_cast<long long>(context_size), static_cast<long long>(data_length));
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) {
        return 0;
    }
    const std::int64_t data_length = 1 + (data[0] | (data[1] & 1) << 8) % BLOCK_SIZE;
    const std::int64_t length = 1 + data[2] % std::min<std::int64_t>(MAX_PATTERN, data_length);
    const std::int64_t index = (data[3] | (data[4] & 1) << 8) % (data_length - length + 1);
    const std::int64_t context_size = 16 + (data[5] | (data[6] & 1) << 8) % (BLOCK_SIZE - 15);
    const std::uint8_t flags = data[7];

    const ReportWindow got = report_window(index, length, context_size, data_length);
    if (const char* broken =
            broken_window_rule({index, length, context_size, data_length}, got.start, got.end)) {
        fail(broken, index, length, context_size, data_length);
    }

    // The block's bytes: the rest of the input, cycled.
    std::string block(static_cast<std::size_t>(data_length), '\0');
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = size > 8 ? static_cast<char>(data[8 + i % (size - 8)]) : 'x';
    }
    auto copy = std::make_unique<std::uint8_t[]>(block.size());
    std::memcpy(copy.get(), block.data(), block.size());

    reference::RecordFlags record_flags{};
    record_flags.file_name = flags & 1;
    record_flags.offset = flags & 2;
    record_flags.hex = flags & 8;
    record_flags.context = (flags & 4) && !record_flags.hex;
    record_flags.context_size = context_size;
    const std::int64_t base = static_cast<std::int64_t>(flags >> 4) << 28;

    auto tables = std::make_unique<SearchTables>();
    tables->pattern_length = static_cast<std::int32_t>(length);
    Scan context;
    context.records.show_file_name = record_flags.file_name;
    context.records.show_offset = record_flags.offset;
    context.records.show_context = record_flags.context;
    context.records.show_hex = record_flags.hex;
    context.records.show_location = true;
    context.records.context_size = static_cast<std::uint16_t>(context_size);
    context.file_name = "name";
    std::string record;
    context.sink = memory_sink(record);
    report_match(context, *tables, base, index, copy.get(), copy.get() + data_length);
    if (record != reference::record(record_flags, "name", base, index, block, length)) {
        fail("record differs", index, length, context_size, data_length);
    }
    return 0;
}
