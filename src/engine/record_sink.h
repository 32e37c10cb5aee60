// Where per-match records go. The engine formats each record whole and hands
// its bytes here, in match order; the mode decides what they meet (a stream,
// an in-memory buffer).
#pragma once

#include <cstddef>

struct RecordSink {
    // False once the records can no longer be written (their stream failed):
    // every later record would be lost too, so the scan that makes them
    // stops. A replacement stops only its records; its data goes on.
    bool (*put)(void* target, const char* bytes, std::size_t size) = nullptr;
    void* target = nullptr;
};

inline bool put_record(const RecordSink& sink, const char* bytes, std::size_t size) {
    return sink.put(sink.target, bytes, size);
}
