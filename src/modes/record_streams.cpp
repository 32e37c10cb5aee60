#include "modes/record_streams.h"

#include "common/exit.h"
#include "common/progress.h"

namespace {
// The stream's error flag is sticky: once a write to it has failed, so has
// the record, even when its bytes still fit the stream's buffer.
bool write_record(FILE* stream, const char* bytes, std::size_t size) {
    return std::fwrite(bytes, 1, size, stream) == size && !std::ferror(stream);
}

bool put_to_stream(void* target, const char* bytes, std::size_t size) {
    FILE* const stream = static_cast<FILE*>(target);
    progress_clear(stream);
    return write_record(stream, bytes, size);
}

bool put_after_stdout(void* target, const char* bytes, std::size_t size) {
    FILE* const stream = static_cast<FILE*>(target);
    progress_clear(stream);
    flush_standard_output();
    return write_record(stream, bytes, size);
}
} // namespace

RecordSink stream_sink(FILE* stream) {
    return {put_to_stream, stream};
}

RecordSink stream_sink_after_stdout(FILE* stream) {
    return {put_after_stdout, stream};
}
