// Opening, buffering and closing the data streams of one file, the steps the
// file modes share.
#pragma once

#include "common/scan_context.h"

#include <cstdint>

// Admits context.file_name and opens it into context.input; on refusal or a
// failed open the message is written and false returned (skip the file).
bool open_admitted_input(ScanContext& context);

// Gives the input (and the output, when open) their stream buffers; a
// failure only warns.
void set_stream_buffers(ScanContext& context);

// Closes the input, then the output; a failed close of the output (its last
// buffered bytes not written) turns count into -1.
std::int64_t close_streams(ScanContext& context, std::int64_t count);
