// A record sink that cannot write stops the scan that feeds it: every engine
// hands it no record after the one it refused and ends early, and a
// replacement stops only its records, writing its output whole.
#include "engine/block/block_replace.h"
#include "engine/block/block_scan.h"
#include "engine/split/mapped_scan.h"
#include "engine/stream/stream_scan.h"
#include "support/cli.h"
#include "support/memory_sink.h"
#include "support/scan_fixtures.h"
#include "support/tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace {

using Bytes = std::string;

// Takes the first accepted records, then refuses every one; counts what it
// is handed once it has refused.
struct RefusingSink {
    std::size_t accepted = 0;
    Bytes records;
    bool refused = false;
    std::size_t after_refusal = 0;
};

bool put_refusing(void* target, const char* bytes, std::size_t size) {
    RefusingSink& sink = *static_cast<RefusingSink*>(target);
    if (sink.refused) {
        ++sink.after_refusal;
        return false;
    }
    if (sink.accepted == 0) {
        sink.refused = true;
        return false;
    }
    --sink.accepted;
    sink.records.append(bytes, size);
    return true;
}

using Engine = std::function<std::int64_t(Scan&, const SearchTables&, const Bytes&)>;

std::int64_t block_engine(Scan& scan, const SearchTables& tables, const Bytes& data) {
    FILE* const input = file_holding(data);
    scan.input = fileno(input);
    const std::int64_t count = block_scan_stream(scan, tables);
    std::fclose(input);
    return count;
}

std::int64_t fast_engine(Scan& scan, const SearchTables& tables, const Bytes& data) {
    FILE* input = file_holding(data);
    const std::int64_t count = fast_scan_stream(scan, tables, fileno(input));
    std::fclose(input);
    return count;
}

Engine mapped_engine(int threads) {
    return [threads](Scan& scan, const SearchTables& tables, const Bytes& data) {
        MappedScanOptions options;
        options.threads = threads;
        options.chunk_size = 1024; // small, so that the workers have many in flight
        return mapped_scan(scan, tables, reinterpret_cast<const std::uint8_t*>(data.data()),
                           data.size(), options);
    };
}

TEST(RecordSink, ARefusedRecordEndsTheScan) {
    constexpr std::int64_t matches = 100000;
    const Bytes data = repeat("foo.", matches);
    const auto tables = tables_for("foo", false);
    const struct {
        const char* name;
        Engine engine;
    } engines[] = {
        {"block", block_engine},
        {"fast", fast_engine},
        {"mapped, one thread", mapped_engine(1)},
        {"mapped, four workers", mapped_engine(4)},
    };
    for (const Records& kind : record_kinds) {
        if (!kind.offset && !kind.context && !kind.hex)
            continue; // no records, nothing to refuse
        Scan whole_scan;
        show_records(whole_scan, kind);
        Bytes whole;
        whole_scan.sink = memory_sink(whole);
        ASSERT_EQ(block_engine(whole_scan, *tables, data), matches);
        for (const auto& e : engines) {
            // The split scan hands records on in batches: one batch taken,
            // then none.
            for (std::size_t accepted : {0, 1, 5}) {
                SCOPED_TRACE(std::string(e.name) +
                             ", records accepted: " + std::to_string(accepted));
                Scan scan;
                show_records(scan, kind);
                RefusingSink sink;
                sink.accepted = accepted;
                scan.sink = {put_refusing, &sink};
                const std::int64_t count = e.engine(scan, *tables, data);
                EXPECT_TRUE(sink.refused);
                EXPECT_EQ(sink.after_refusal, 0u);
                // Workers run a few chunks ahead of the writer, no more.
                EXPECT_LT(count, matches / 10);
                EXPECT_FALSE(scan.read_failed);
                EXPECT_EQ(sink.records, whole.substr(0, sink.records.size()));
            }
        }
    }
}

TEST(RecordSink, AReplacementGoesOnWithoutItsRecords) {
    const Bytes data = repeat("foo.", 5000);
    const auto tables = tables_for("foo", false);
    const std::uint8_t replacement[] = {'b', 'a', 'r'};
    Scan scan;
    show_records(scan, {true, false, false, 0});
    RefusingSink sink;
    sink.accepted = 2;
    scan.sink = {put_refusing, &sink};
    FILE* const input = file_holding(data);
    scan.input = fileno(input);
    scan.output = std::tmpfile();
    ASSERT_NE(scan.output, nullptr);
    EXPECT_EQ(block_replace_stream(scan, *tables, replacement, 3), 5000);
    EXPECT_EQ(sink.records, "f: 0x0\nf: 0x4\n");
    EXPECT_EQ(sink.after_refusal, 0u);
    std::fflush(scan.output);
    std::rewind(scan.output);
    Bytes written(data.size() + 1, '\0');
    written.resize(std::fread(written.data(), 1, written.size(), scan.output));
    EXPECT_EQ(written, repeat("bar.", 5000));
    std::fclose(scan.output);
    std::fclose(input);
}

} // namespace
