// The per-file summary lines, written only for a positive count. Standard
// output is buffered, so each summary is flushed: a person watching a long
// run sees every finished file at once.
#include "common/exit.h"
#include "modes/modes.h"

void print_match_summary(FILE* messages, const char* name, long long count) {
    if (count > 0) {
        std::fprintf(messages, "%s: %lld match%s found\n", name, count, count == 1 ? "" : "es");
        flush_standard_output();
    }
}

void print_replace_summary(FILE* messages, const char* name, long long count) {
    if (count > 0) {
        std::fprintf(messages, "%s: %lld occurrence%s changed\n", name, count,
                     count == 1 ? "" : "s");
        flush_standard_output();
    }
}
