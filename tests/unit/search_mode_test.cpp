// The search mode through its own interface: a Job built from a command
// line, several files, records collected in memory and messages in a stream.
#include "support/cli.h"
#include "engine/search_tables.h"
#include "front/driver.h"
#include "modes/modes.h"
#include "support/memory_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Runs command lines over scratch files and compares the output with exact text. The helper parses
// the arguments into a Job, builds the tables from the parsed pattern, then searches the files,
// each step using what the one before left in the Job. Records and messages are captured apart, so
// their order relative to each other goes unchecked.
struct SearchOutcome {
    std::string records;
    std::string messages;
};

SearchOutcome search(std::vector<std::string> args) {
    std::vector<char*> argv;
    args.insert(args.begin(), "brepl");
    // Pointers are taken only after the insert above, which may move the strings.
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    Job job;
    parse_options(static_cast<int>(args.size()), argv.data(), job, stdout);
    build_search_tables(job.tables, job.patterns.search_buffer, job.patterns.search_length,
                        job.settings.ignore_case);

    SearchOutcome outcome;
    char* text = nullptr;
    std::size_t size = 0;
    FILE* messages = open_memstream(&text, &size);
    search_files(job, messages, memory_sink(outcome.records));
    // The stream sets text and size for good only on close, and the malloc'd buffer is then the
    // caller's to free.
    std::fclose(messages);
    outcome.messages.assign(text, size);
    std::free(text);
    return outcome;
}

TEST(SearchMode, RecordsAndSummariesOverSeveralFiles) {
    ScratchDir dir;
    dir.write("one", "abxab");
    dir.write("none", "xyz");
    dir.write("two", "--ab");
    mkdir(dir.at("sub").c_str(), 0755);
    const std::string one = dir.at("one"), none = dir.at("none"), two = dir.at("two");
    const std::string missing = dir.at("missing"), sub = dir.at("sub");

    const SearchOutcome got = search({"-sab", "-b", one, missing, none, sub, two});
    EXPECT_EQ(got.records, one + ": 0x0\n" + one + ": 0x3\n" + two + ": 0x2\n");
    // The file without a match adds no message, and neither the missing file nor the directory
    // stops the search before the last file.
    EXPECT_EQ(got.messages, one + ": 2 matches found\n" + "brepl: unable to open input file '" +
                                missing + "'\n" + "brepl: warning, not a regular file '" + sub +
                                "'\n" + two + ": 1 match found\n");

    // Without records nothing reaches the sink; -h drops the names from records.
    EXPECT_EQ(search({"-sab", one, two}).records, "");
    // Each match shows the whole 5-byte file, so the line comes twice.
    EXPECT_EQ(search({"-sab", "-h", "-c16", one}).records, "abxab\nabxab\n");
}

} // namespace
