// A record sink that collects the records in a string, for the tests and
// fuzzers that compare them.
#pragma once

#include "engine/record_sink.h"

#include <string>

inline RecordSink memory_sink(std::string& records) {
    return {[](void* target, const char* bytes, std::size_t size) {
                static_cast<std::string*>(target)->append(bytes, size);
                return true;
            },
            &records};
}
