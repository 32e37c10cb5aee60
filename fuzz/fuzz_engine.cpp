// The search and replacement engines against the reference of reference.h:
// the block engine, the dispatching entry points and the fast path with
// small read sizes, and every vector kernel on its own. Counts, rewritten
// bytes and per-match records must all agree byte for byte.
//
// Input layout: 8 header bytes (flags, pattern length, replacement length,
// context size, read size, repeat count, write limit), the pattern bytes,
// the replacement bytes, then the data, repeated to reach many blocks, or
// past the fast path's read size.
#include "support/reference.h"
#include "support/tables.h"

#include "common/constants.h"
#include "engine/block/block_replace.h"
#include "engine/block/block_scan.h"
#include "engine/dispatch.h"
#include "engine/first_occurrence.h"
#include "engine/io/raw_io.h"
#include "engine/kernel/kernel.h"
#include "engine/scan.h"
#include "engine/search_tables.h"
#include "engine/split/mapped_replace.h"
#include "engine/split/mapped_scan.h"
#include "engine/stream/stream_replace.h"
#include "engine/stream/stream_scan.h"
#include "support/memory_sink.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using reference::Bytes;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void expect(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

// A file descriptor holding bytes, at offset 0: the fast path reads it raw.
int data_descriptor(const Bytes& bytes) {
    const int fd = memfd_create("brepl-fuzz", 0);
    expect(fd >= 0, "memfd_create failed");
    expect(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
           "memfd write failed");
    expect(lseek(fd, 0, SEEK_SET) == 0, "lseek failed");
    return fd;
}

FILE* data_stream(const Bytes& bytes, const char* mode = "rb") {
    FILE* stream = fdopen(data_descriptor(bytes), mode);
    expect(stream != nullptr, "fdopen failed");
    return stream;
}

Bytes descriptor_contents(int fd) {
    expect(lseek(fd, 0, SEEK_SET) == 0, "lseek failed");
    Bytes out;
    char chunk[65536];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
}

// A memory stream for the records.
struct Capture {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    Bytes finish() {
        std::fclose(stream);
        Bytes out(text, size);
        std::free(text);
        return out;
    }
};

// An output that takes limit bytes and then refuses every write.
struct LimitedSink {
    Bytes taken;
    std::size_t limit;
};

ssize_t limited_write(void* cookie, const char* bytes, std::size_t size) {
    auto* sink = static_cast<LimitedSink*>(cookie);
    const std::size_t room = sink->limit - sink->taken.size();
    const std::size_t now = size < room ? size : room;
    sink->taken.append(bytes, now);
    return now == 0 ? -1 : static_cast<ssize_t>(now);
}

struct Case {
    Bytes pattern;
    Bytes replacement;
    Bytes data;
    bool ignore_case;
    reference::RecordFlags flags;
    std::size_t read_size;
    unsigned limit_share; // 0 to 255: the failing output's share of the right output
};

Scan context_for(const Case& c, FILE* input, FILE* output, std::string& messages) {
    Scan context;
    context.records.show_file_name = c.flags.file_name;
    context.records.show_offset = c.flags.offset;
    context.records.show_context = c.flags.context;
    context.records.show_hex = c.flags.hex;
    context.records.show_location = c.flags.offset || c.flags.context || c.flags.hex;
    context.records.context_size = static_cast<std::uint16_t>(c.flags.context_size);
    context.file_name = "in";
    context.input = input == nullptr ? -1 : fileno(input);
    context.output = output;
    context.sink = memory_sink(messages);
    return context;
}

bool show_location(const Case& c) {
    return c.flags.offset || c.flags.context || c.flags.hex;
}

Bytes expected_scan_records(const Case& c, const std::vector<std::int64_t>& starts) {
    if (!show_location(c)) {
        return "";
    }
    const auto length = static_cast<std::int64_t>(c.pattern.size());
    const auto size = static_cast<std::int64_t>(c.data.size());
    Bytes out;
    for (std::int64_t at : starts) {
        const reference::Block block = reference::scan_block(at, length, size);
        out += reference::record(c.flags, "in", block.base, at - block.base,
                                 c.data.substr(static_cast<std::size_t>(block.base),
                                               static_cast<std::size_t>(block.length)),
                                 length);
    }
    return out;
}

Bytes expected_replace_records(const Case& c, const std::vector<std::int64_t>& taken) {
    if (!show_location(c)) {
        return "";
    }
    const auto length = static_cast<std::int64_t>(c.pattern.size());
    const std::vector<reference::Block> blocks =
        reference::replace_blocks(taken, length, static_cast<std::int64_t>(c.data.size()));
    expect(blocks.size() == taken.size(), "reference: a taken match without a block");
    Bytes out;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        out += reference::record(c.flags, "in", blocks[i].base, taken[i] - blocks[i].base,
                                 c.data.substr(static_cast<std::size_t>(blocks[i].base),
                                               static_cast<std::size_t>(blocks[i].length)),
                                 length);
    }
    return out;
}

void check_kernels(const Case& c, const SearchTables& tables,
                   const std::vector<std::int64_t>& starts) {
    FastPattern fast;
    build_fast_pattern(fast, tables);
    // An exact heap copy: a kernel that reads past the data is caught.
    auto copy = std::make_unique<std::uint8_t[]>(c.data.size() + 1);
    std::memcpy(copy.get(), c.data.data(), c.data.size());
    const FastKernel* kernels[8];
    const int n = available_fast_kernels(kernels, 8);
    for (int k = 0; k < n; ++k) {
        expect(kernels[k]->count(fast, copy.get(), c.data.size()) ==
                   static_cast<std::int64_t>(starts.size()),
               kernels[k]->name);
        std::vector<std::int64_t> found;
        std::uint32_t batch[FAST_FIND_MIN_CAPACITY];
        std::size_t from = 0;
        while (from + c.pattern.size() <= c.data.size()) {
            const std::size_t got = kernels[k]->find(fast, copy.get(), c.data.size(), from, batch,
                                                     FAST_FIND_MIN_CAPACITY, &from);
            found.insert(found.end(), batch, batch + got);
        }
        expect(found == starts, kernels[k]->name);
    }
}

void check_scans(const Case& c, SearchTables& tables) {
    const std::vector<std::int64_t> starts =
        reference::occurrences(c.data, c.pattern, c.ignore_case);
    const Bytes records = expected_scan_records(c, starts);
    const auto count = static_cast<std::int64_t>(starts.size());

    for (int engine = 0; engine < 3; ++engine) {
        FILE* input = data_stream(c.data);
        std::string messages;
        Scan context = context_for(c, input, nullptr, messages);
        std::int64_t got = 0;
        if (engine == 0) {
            got = block_scan_stream(context, tables);
        } else if (engine == 1) {
            got = scan_stream(context, tables);
        } else {
            got = fast_scan_stream(context, tables, fileno(input), c.read_size);
        }
        std::fclose(input);
        const char* names[] = {"block scan", "scan_stream", "fast scan"};
        expect(got == count, names[engine]);
        expect(!context.read_failed, names[engine]);
        expect(messages == records, names[engine]);
    }
    // From memory, on one thread and split over three, in chunks of the
    // fuzzer's read size (and at most some 32 of them, so that a long input
    // does not take a chunk per byte).
    const std::size_t chunk_size = c.read_size + c.data.size() / 32;
    for (const int threads : {1, 3}) {
        std::string messages;
        Scan context = context_for(c, nullptr, nullptr, messages);
        MappedScanOptions options;
        options.threads = threads;
        options.chunk_size = chunk_size;
        const std::int64_t got =
            mapped_scan(context, tables, reinterpret_cast<const std::uint8_t*>(c.data.data()),
                        c.data.size(), options);
        const char* name = threads == 1 ? "mapped scan" : "split scan";
        expect(got == count, name);
        expect(!context.read_failed, name);
        expect(messages == records, name);
    }
    { // Read up to the first occurrence (mapped, when large): the leftmost.
        const int fd = data_descriptor(c.data);
        std::string messages;
        Scan context = context_for(c, nullptr, nullptr, messages);
        context.input = fd;
        struct stat st;
        expect(fstat(fd, &st) == 0, "first occurrence: fstat");
        const std::int64_t first = find_first_occurrence(context, tables, &st);
        close(fd);
        expect(first == (starts.empty() ? -1 : starts.front()), "first occurrence");
        expect(!context.read_failed, "first occurrence: read error");
        expect(messages.empty(), "first occurrence: records");
    }
    check_kernels(c, tables, starts);
}

void check_replacements(const Case& c, SearchTables& tables) {
    const std::vector<std::int64_t> taken = reference::replaced(c.data, c.pattern, c.ignore_case);
    const Bytes output = reference::replace(c.data, c.pattern, c.replacement, taken);
    const Bytes records = expected_replace_records(c, taken);
    const auto count = static_cast<std::int64_t>(taken.size());
    const auto* replacement = reinterpret_cast<const std::uint8_t*>(c.replacement.data());
    const auto replacement_length = static_cast<std::uint16_t>(c.replacement.size());

    { // The block engine, through a memory stream.
        FILE* input = data_stream(c.data);
        Capture out;
        std::string messages;
        Scan context = context_for(c, input, out.stream, messages);
        expect(block_replace_stream(context, tables, replacement, replacement_length) == count,
               "block replace: count");
        std::fclose(input);
        expect(out.finish() == output, "block replace: output");
        expect(messages == records, "block replace: records");
    }
    { // The dispatching entry point, between two descriptors.
        FILE* input = data_stream(c.data);
        FILE* out = data_stream("", "wb");
        std::string messages;
        Scan context = context_for(c, input, out, messages);
        expect(replace_stream(context, tables, replacement, replacement_length) == count,
               "replace_stream: count");
        std::fflush(out);
        expect(descriptor_contents(fileno(out)) == output, "replace_stream: output");
        expect(messages == records, "replace_stream: records");
        std::fclose(input);
        std::fclose(out);
    }
    { // The fast path with the fuzzer's read size.
        const int input = data_descriptor(c.data);
        const int out = data_descriptor("");
        Scan scan;
        expect(fast_replace_stream(scan, tables, replacement, replacement_length, input, out,
                                   c.read_size) == count,
               "fast replace: count");
        expect(!scan.read_failed, "fast replace: read failure");
        expect(descriptor_contents(out) == output, "fast replace: output");
        close(input);
        close(out);
    }
    if (!show_location(c)) {
        // From memory, chunk by chunk, on one thread and on three: each
        // chunk's first replacement depends on where the one before it ended.
        const std::size_t chunk_size = c.read_size + c.data.size() / 32;
        for (const int threads : {1, 3}) {
            const int out = data_descriptor("");
            Scan scan;
            ReplaceTarget target;
            target.output = out;
            const std::int64_t got =
                mapped_replace(scan, tables, replacement, replacement_length,
                               reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size(),
                               target, threads, chunk_size);
            const char* name = threads == 1 ? "mapped replace" : "split replace";
            expect(got == count, name);
            expect(!scan.read_failed, name);
            expect(descriptor_contents(out) == output, name);
            close(out);
        }
    }
    { // An output that fails part way. A buffered stream may report the
      // failure only when it is closed; one of the two must report it, and
      // what the output took is a prefix of the right output.
        LimitedSink sink{"", output.size() * c.limit_share / 256};
        cookie_io_functions_t functions{nullptr, limited_write, nullptr, nullptr};
        FILE* out = fopencookie(&sink, "w", functions);
        expect(out != nullptr, "fopencookie failed");
        char buffer[64];
        std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
        FILE* input = data_stream(c.data);
        std::string messages;
        Scan context = context_for(c, input, out, messages);
        const std::int64_t got =
            block_replace_stream(context, tables, replacement, replacement_length);
        std::fclose(input);
        const bool closed = std::fclose(out) == 0;
        if (output.size() > sink.limit) {
            expect(got == -1 || !closed, "failing output: failure not reported");
        } else {
            expect(got == count && closed, "failing output: failure reported");
        }
        expect(output.compare(0, sink.taken.size(), sink.taken) == 0, "failing output: bytes");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t HEADER = 8;
    if (size < HEADER + 1) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::size_t pattern_length = 1 + data[1] % MAX_PATTERN;
    const std::size_t replacement_length = data[2] % (MAX_PATTERN + 1);
    const unsigned context_raw = data[3] | (data[4] & 1u) << 8;
    const unsigned read_raw = data[5] | (data[4] & 0xF0u) << 4;
    const std::size_t repeat = 1 + data[6] % 8;
    if (size < HEADER + pattern_length + replacement_length) {
        return 0;
    }
    const auto* rest = reinterpret_cast<const char*>(data + HEADER);
    Case c;
    c.pattern.assign(rest, pattern_length);
    c.replacement.assign(rest + pattern_length, replacement_length);
    const Bytes piece(rest + pattern_length + replacement_length,
                      size - HEADER - pattern_length - replacement_length);
    for (std::size_t i = 0; i < repeat; ++i) {
        c.data += piece;
    }
    // Now and then, without records, an input past the fast path's own read
    // size, read in reads of that size: its buffer edges and the direct writes
    // of long stretches come into play.
    const bool large = (data[6] & 0x80) && (flags & 0x0E) == 0 && !piece.empty();
    while (large && c.data.size() <= FAST_READ_SIZE + BLOCK_SIZE) {
        c.data += piece;
    }
    if (flags & 0x20) {
        // A small alphabet: dense and overlapping matches, and both letter cases.
        const char alphabet[] = {'a', 'A', 'b', '\0'};
        for (char& b : c.pattern) {
            b = alphabet[static_cast<std::uint8_t>(b) & 3];
        }
        for (char& b : c.data) {
            b = alphabet[static_cast<std::uint8_t>(b) & 3];
        }
    }
    c.ignore_case = flags & 0x01;
    c.flags.offset = flags & 0x02;
    c.flags.hex = flags & 0x08;
    c.flags.context = (flags & 0x04) && !c.flags.hex; // the later of -c and -x wins
    c.flags.file_name = flags & 0x10;
    c.flags.context_size = 16 + context_raw % (BLOCK_SIZE - 16 + 1);
    c.read_size = read_raw == 0xFFF || large ? FAST_READ_SIZE : 1 + read_raw % 2048;
    c.limit_share = data[7];
    if (show_location(c) && reference::occurrences(c.data, c.pattern, c.ignore_case).size() > 500) {
        // Records for every one of thousands of dense matches find nothing new
        // and slow the search down: such inputs are counted only.
        c.flags.offset = c.flags.context = c.flags.hex = false;
    }

    auto tables = tables_for(c.pattern, c.ignore_case);
    check_scans(c, *tables);
    check_replacements(c, *tables);
    return 0;
}
