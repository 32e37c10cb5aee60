// The processing modes. Each works from the run's Job alone; the driver
// calls exactly one of them.
#pragma once

#include "modes/job.h"

#include <cstdio>

// Summaries and messages go to messages, per-match records to records.
void search_files(const Job& job, FILE* messages, RecordSink records);
void replace_to_output(const Job& job);
void replace_in_place(const Job& job);
void filter_stream(const Job& job);
