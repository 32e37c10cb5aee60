// The record sinks of the modes that write records straight to a stream.
#pragma once

#include "engine/record_sink.h"

#include <cstdio>

// Writes each record to stream. A failed write stays in the stream's error
// flag, which the end of the run checks for standard output; from then on
// the sink reports every record as failed.
RecordSink stream_sink(FILE* stream);

// Filter mode: the data goes to standard output and the records to stream
// (standard error); what was written before a match must reach standard
// output before its record does, so standard output is flushed first.
RecordSink stream_sink_after_stdout(FILE* stream);
