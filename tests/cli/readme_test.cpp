// The README's tour, run as written: every ```console block is a sequence of
// "$ command" lines, each followed by the exact output it prints. The steps run
// in order in one scratch directory holding a copy of examples/, with
// build/brepl standing for the binary under test and /tmp/tour for a directory
// inside the scratch one, so that the tour cannot drift from the program.
#include "support/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct TourStep {
    int line = 0; // where the command stands in README.md
    std::string command;
    std::string output; // stdout and stderr as one stream
};

std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    return text.str();
}

std::vector<TourStep> parse_console_blocks(const std::string& markdown) {
    std::vector<TourStep> steps;
    std::istringstream lines(markdown);
    std::string line;
    bool in_block = false;
    bool in_other_block = false;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (in_block) {
            if (line == "```") {
                in_block = false;
            } else if (line.rfind("$ ", 0) == 0) {
                steps.push_back({number, line.substr(2), ""});
            } else if (!steps.empty()) {
                steps.back().output += line + "\n";
            }
        } else if (line.rfind("```", 0) == 0) {
            if (in_other_block) {
                in_other_block = false;
            } else if (line == "```console") {
                in_block = true;
            } else {
                in_other_block = true;
            }
        }
    }
    return steps;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

const std::string README_BINARY = "build/brepl";
const std::string README_TOUR = "/tmp/tour";

} // namespace

TEST(ReadmeTest, TourPrintsWhatItShows) {
    const std::string source = BREPL_SOURCE_DIR;
    const std::vector<TourStep> steps = parse_console_blocks(read_text(source + "/README.md"));
    // A change of markup must not turn the tour into zero checked steps.
    ASSERT_GE(steps.size(), 10u) << "README.md: too few ```console steps found";

    ScratchDir dir;
    std::filesystem::copy(source + "/examples", dir.at("examples"),
                          std::filesystem::copy_options::recursive);
    const std::string tour = dir.at("tour");

    for (const TourStep& step : steps) {
        SCOPED_TRACE("README.md:" + std::to_string(step.line) + ": $ " + step.command);
        std::string command = step.command;
        // Quoted, so that a scratch path with blanks still makes one word;
        // a glob after it (/tmp/tour/*.txt) stays unquoted and still expands.
        replace_all(command, README_BINARY, "'" + std::string(brepl_binary()) + "'");
        replace_all(command, README_TOUR, "'" + tour + "'");
        RunOptions options;
        options.binary = "/bin/sh";
        // One stream, in the order the reader's terminal would show it.
        const RunResult result =
            run_brepl({"-c", "LC_ALL=C; export LC_ALL; exec 2>&1\n" + command}, dir.path, options);
        std::string shown = result.out;
        replace_all(shown, tour, README_TOUR);
        EXPECT_EQ(shown, step.output);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0) << "a step that shows a failure should end in "
                                       "'; echo \"exit status $?\"'";
    }
}
