// Where per-match records go. The engine formats each record whole and hands
// its bytes here, in match order; the mode decides what they meet (a stream,
// an in-memory buffer).
#pragma once

#include <cstddef>

struct RecordSink {
    void (*put)(void* target, const char* bytes, std::size_t size) = nullptr;
    void* target = nullptr;
};

inline void put_record(const RecordSink& sink, const char* bytes, std::size_t size) {
    sink.put(sink.target, bytes, size);
}
