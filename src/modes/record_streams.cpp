#include "modes/record_streams.h"

#include "common/exit.h"
#include "common/progress.h"

namespace {
void put_to_stream(void* target, const char* bytes, std::size_t size) {
    progress_clear(static_cast<FILE*>(target));
    std::fwrite(bytes, 1, size, static_cast<FILE*>(target));
}

void put_after_stdout(void* target, const char* bytes, std::size_t size) {
    progress_clear(static_cast<FILE*>(target));
    flush_standard_output();
    std::fwrite(bytes, 1, size, static_cast<FILE*>(target));
}
} // namespace

RecordSink stream_sink(FILE* stream) {
    return {put_to_stream, stream};
}

RecordSink stream_sink_after_stdout(FILE* stream) {
    return {put_after_stdout, stream};
}
