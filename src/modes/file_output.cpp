#include "modes/file_output.h"

#include "common/exit.h"
#include "common/progress.h"

#include <algorithm>
#include <cstdarg>

namespace {

// False when a record could not be written.
bool write_piece(FileOutput& output, const char* bytes, std::size_t size, bool message) {
    output.sent += size;
    if (!message) {
        return put_record(output.records, bytes, size);
    }
    // A failed write to standard output is sticky in the stream and turns
    // the final status into 1, as for every other message.
    progress_clear(output.messages);
    (void)std::fwrite(bytes, 1, size, output.messages);
    flush_standard_output();
    return true;
}

// False when the piece was a record written straight through and failed; a
// held piece, or one dropped because the run stopped, has not failed.
bool hold(FileOutput& output, const char* bytes, std::size_t size, bool message) {
    if (output.dropped) {
        return true;
    }
    if (!output.direct && output.await_turn != nullptr &&
        output.bytes.size() + size > output.budget) {
        if (!output.await_turn(output.await_context)) {
            output.dropped = true;
            output.pieces.clear();
            output.bytes.clear();
            return true;
        }
        write_output(output);
        output.direct = true;
    }
    if (output.direct) {
        const std::size_t sent_before = std::min(output.already_sent, size);
        output.already_sent -= sent_before;
        output.sent += sent_before;
        return sent_before == size ||
               write_piece(output, bytes + sent_before, size - sent_before, message);
    }
    // The bytes first: an allocation that fails in either leaves the pieces
    // telling only bytes that are held, for an end for want of memory that
    // writes them out first (out_of_memory).
    output.bytes.append(bytes, size);
    // Consecutive records are one piece: a file with many records holds one
    // entry, not one per record.
    if (!message && !output.pieces.empty() && !output.pieces.back().message) {
        output.pieces.back().size += size;
    } else {
        output.pieces.push_back({size, message});
    }
    return true;
}

bool put_held_record(void* target, const char* bytes, std::size_t size) {
    return output_record(*static_cast<FileOutput*>(target), bytes, size);
}

} // namespace

FileOutput direct_output(FILE* messages, RecordSink records) {
    FileOutput output;
    output.messages = messages;
    output.records = records;
    output.direct = true;
    return output;
}

void output_message(FileOutput& output, const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(length) < sizeof small) {
        va_end(again);
        (void)hold(output, small, static_cast<std::size_t>(length), true);
        return;
    }
    std::string large(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, again);
    va_end(again);
    (void)hold(output, large.data(), static_cast<std::size_t>(length), true);
}

bool output_record(FileOutput& output, const char* bytes, std::size_t size) {
    return hold(output, bytes, size, false);
}

RecordSink output_sink(FileOutput& output) {
    return {put_held_record, &output};
}

void write_output(FileOutput& output) {
    std::size_t at = 0;
    for (const OutputPiece& piece : output.pieces) {
        // A failed record here stays in the stream's error flag; the file
        // whose records these are has been scanned to its end already.
        (void)write_piece(output, output.bytes.data() + at, piece.size, piece.message);
        at += piece.size;
    }
    output.pieces.clear();
    output.bytes.clear();
}

void reset_output(FileOutput& output, std::size_t budget) {
    output.pieces.clear();
    output.bytes.clear();
    if (output.bytes.capacity() > 2 * budget) {
        // Memory held for one large file is not kept for every later one.
        output.bytes.shrink_to_fit();
    }
    output.direct = false;
    output.dropped = false;
    output.budget = budget;
    output.sent = 0;
    output.already_sent = 0;
}
