#include "engine/report.h"

#include "common/exit.h"
#include "common/progress.h"

#include <cstdio>

namespace {
constexpr int DUMP_LINE_BYTES = 16;

std::uint8_t ascii_form(std::uint8_t b) {
    return b < 0x20 || b == 0x7F ? '.' : b;
}
} // namespace

ReportWindow report_window(std::int64_t match_index, std::int64_t pattern_length,
                           std::int64_t context_size, std::int64_t data_length) {
    // Centred on the middle of the match, then kept inside the block: moved
    // back from the data end only when the block holds more than a window.
    std::int64_t start = match_index - context_size / 2 + pattern_length / 2;
    if (start < 0) {
        start = 0;
    }
    std::int64_t end = start + context_size;
    if (end > data_length) {
        end = data_length;
        if (data_length > context_size) {
            start = data_length - context_size;
        }
    }
    return {start, end};
}

void report_match(const ScanContext& context, const SearchTables& tables, std::int64_t base_offset,
                  std::int64_t match_index, const std::uint8_t* buffer_start,
                  const std::uint8_t* data_end) {
    FILE* out = context.messages;
    progress_clear(out);
    if (out == stderr) {
        // In filter mode the data goes to standard output: what was written
        // before this match must reach it before the record does.
        flush_standard_output();
    }
    if (context.show_file_name) {
        std::fprintf(out, "%s: ", context.file_name);
    }
    if (context.show_offset) {
        std::fprintf(out, "0x%llx%s", static_cast<unsigned long long>(base_offset + match_index),
                     context.show_context ? ": " : "");
    }
    if (context.show_context || context.show_hex) {
        ReportWindow window = report_window(match_index, tables.pattern_length,
                                            context.context_size, data_end - buffer_start);
        if (context.show_hex) {
            std::fputc('\n', out);
            for (std::int64_t line = window.start; line < window.end; line += DUMP_LINE_BYTES) {
                std::fprintf(out,
                             "0x%08llx: ", static_cast<unsigned long long>(base_offset + line));
                for (std::int64_t i = line; i < line + DUMP_LINE_BYTES; ++i) {
                    if (i < window.end) {
                        std::fprintf(out, "%02x ", buffer_start[i]);
                    } else {
                        std::fputs("   ", out);
                    }
                }
                for (std::int64_t i = line; i < line + DUMP_LINE_BYTES && i < window.end; ++i) {
                    std::fputc(ascii_form(buffer_start[i]), out);
                }
                std::fputc('\n', out);
            }
        } else {
            for (std::int64_t i = window.start; i < window.end; ++i) {
                std::fputc(ascii_form(buffer_start[i]), out);
            }
        }
    }
    if (!context.show_hex) {
        std::fputc('\n', out);
    }
}
