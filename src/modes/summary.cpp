// The per-file summary lines, written only for a positive count. Each is
// flushed at once: a person watching a long run sees every finished file.
#include "modes/summary.h"

#include "common/exit.h"

void print_match_summary(FILE* messages, const char* name, long long count) {
    FileOutput output = direct_output(messages, {});
    output_match_summary(output, name, count);
}

void print_replace_summary(FILE* messages, const char* name, long long count) {
    if (count > 0) {
        print_message(messages, "%s: %lld occurrence%s changed\n", name, count,
                      count == 1 ? "" : "s");
    }
}

void output_match_summary(FileOutput& output, const char* name, long long count) {
    if (count > 0) {
        output_message(output, "%s: %lld match%s found\n", name, count, count == 1 ? "" : "es");
    }
}
