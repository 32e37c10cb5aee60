/*
 * Builds the text record of one match and passes it to the scan's sink. report_match empties the
 * scan's reused record string, has format_record append the parts that scan.records turns on, then
 * hands over the finished text. format_record takes its bytes from the range that report_window
 * computes in buffer positions, and base_offset turns such positions into the offsets that are
 * printed.
 */
#include "engine/report.h"

namespace {
constexpr int DUMP_LINE_BYTES = 16;
constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Control bytes and 0x7F become a dot so that they cannot break up the line; bytes from 0x80 up
// pass through unchanged.
char ascii_form(std::uint8_t b) {
    return static_cast<char>(b < 0x20 || b == 0x7F ? '.' : b);
}

// value in lowercase hexadecimal, at least min_digits digits, zero-padded.
void append_hex(std::string& out, unsigned long long value, int min_digits) {
    // Room for the 16 digits of a 64-bit value, so min_digits must not exceed 16. Digits are
    // gathered lowest first and emitted backwards: 0x1a3 with min_digits 8 is stored as 3, a, 1
    // and five zeros, and comes out as 000001a3.
    char digits[16];
    int n = 0;
    do {
        digits[n++] = HEX_DIGITS[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n < min_digits) {
        digits[n++] = '0';
    }
    while (n > 0) {
        out.push_back(digits[--n]);
    }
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
    // With a context of 64 and a pattern of 4, a match at 100 gives [70, 134); in a block of 120
    // bytes the end is cut to 120 and the start moves back to 56, which keeps 64 bytes.
    std::int64_t end = start + context_size;
    if (end > data_length) {
        end = data_length;
        if (data_length > context_size) {
            start = data_length - context_size;
        }
    }
    return {start, end};
}

void format_record(std::string& record, const Scan& scan, std::int64_t pattern_length,
                   std::int64_t base_offset, std::int64_t match_index,
                   const std::uint8_t* buffer_start, const std::uint8_t* data_end) {
    if (scan.records.show_file_name) {
        record += scan.file_name;
        record += ": ";
    }
    if (scan.records.show_offset) {
        record += "0x";
        append_hex(record, static_cast<unsigned long long>(base_offset + match_index), 1);
        if (scan.records.show_context) {
            record += ": ";
        }
    }
    if (scan.records.show_context || scan.records.show_hex) {
        ReportWindow window = report_window(match_index, pattern_length, scan.records.context_size,
                                            data_end - buffer_start);
        if (scan.records.show_hex) {
            record.push_back('\n');
            for (std::int64_t line = window.start; line < window.end; line += DUMP_LINE_BYTES) {
                record += "0x";
                append_hex(record, static_cast<unsigned long long>(base_offset + line), 8);
                record += ": ";
                for (std::int64_t i = line; i < line + DUMP_LINE_BYTES; ++i) {
                    if (i < window.end) {
                        record.push_back(HEX_DIGITS[buffer_start[i] >> 4]);
                        record.push_back(HEX_DIGITS[buffer_start[i] & 0xF]);
                        record.push_back(' ');
                    } else {
                        // Blanks as wide as one byte's digits keep the text column of a short last
                        // line aligned.
                        record += "   ";
                    }
                }
                for (std::int64_t i = line; i < line + DUMP_LINE_BYTES && i < window.end; ++i) {
                    record.push_back(ascii_form(buffer_start[i]));
                }
                record.push_back('\n');
            }
        } else {
            for (std::int64_t i = window.start; i < window.end; ++i) {
                record.push_back(ascii_form(buffer_start[i]));
            }
        }
    }
    // The dump ends its own lines.
    if (!scan.records.show_hex) {
        record.push_back('\n');
    }
}

bool report_match(Scan& scan, const SearchTables& tables, std::int64_t base_offset,
                  std::int64_t match_index, const std::uint8_t* buffer_start,
                  const std::uint8_t* data_end) {
    scan.record.clear();
    format_record(scan.record, scan, tables.pattern_length, base_offset, match_index, buffer_start,
                  data_end);
    return put_record(scan.sink, scan.record.data(), scan.record.size());
}
