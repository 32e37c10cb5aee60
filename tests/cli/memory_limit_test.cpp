// Every mode under a tight address-space limit (`ulimit -v`), on one CPU and
// on all: the run ends with "out of memory for the data buffers" and status
// 1, or, where it fits, with the normal result and status 0; never on a
// signal (an uncaught std::bad_alloc aborts). What was written before the
// message is the start of what the run gives without a limit, in order, and
// no file is left half-written.
#include "common/sanitizers.h"
#include "support/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

const char kMessage[] = "brepl: out of memory for the data buffers\n";

bool starts_with(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

// Five small files with matches, one without, and one large enough to be
// mapped and split across workers.
const std::vector<std::string> kNames = {"f0", "f1", "large", "f2", "f3", "f4", "f5"};

Files inputs() {
    Files files;
    for (const std::string& name : kNames)
        files[name] = name == "f3" ? "nothing here\n" : repeat("a foo and a foo\n", 40);
    files["large"] = repeat(std::string(1000, 'x') + "foo", 9000);
    return files;
}

struct Mode {
    const char* name;
    Args args;
    bool from_large_stdin; // a filter reading the large file
    // Its buffers take so little that some limit lets it start but not have
    // them (the block engine's, for records between the writes, do not).
    bool limit_between = true;
    // Files go to workers, where there are CPUs.
    bool many_files = false;
};

std::vector<Mode> modes() {
    auto with = [](Args args) {
        args.insert(args.end(), kNames.begin(), kNames.end());
        return args;
    };
    return {
        {"search", with({"-sfoo"}), false, true, true},
        {"search with records", with({"-b", "-sfoo"}), false, true, true},
        {"named output", {"-sfoo", "-rbar", "large", "out"}, false},
        {"named output with records", {"-b", "-sfoo", "-rbar", "f1", "out"}, false, false},
        {"in place", with({"-sfoo", "-rbar", "-o"}), false, true, true},
        {"filter", {"-F", "-sfoo", "-rbar"}, true},
    };
}

// Each mode (by its index in modes()) on one CPU (1) or on all (0).
class MemoryLimit : public testing::TestWithParam<std::tuple<std::size_t, int>> {};

TEST_P(MemoryLimit, EndsWithTheMessageOrTheResult) {
    const auto [mode_index, cpus] = GetParam();
    if (BUILT_WITH_ADDRESS_SANITIZER || BUILT_WITH_THREAD_SANITIZER) {
        GTEST_SKIP() << "the sanitizer runtime reserves more address space than any limit here";
    }
    int ended_for_memory = 0;
    int completed = 0;
    const Files given = inputs();
    {
        {
            const Mode mode = modes()[mode_index];
            ScratchDir dir;
            for (const auto& [name, bytes] : given)
                dir.write(name, bytes);
            RunOptions plain;
            plain.cpus = cpus;
            if (mode.from_large_stdin)
                plain.stdin_path = dir.at("large");
            const RunResult want = dir.run(mode.args, plain);
            ASSERT_EQ(want.status, 0) << want.err;
            const Files result = dir.files();
            Files left = result;
            // From too small for the loader to plenty: in steps of 256 KiB
            // from the first limit at which the program starts, past its data
            // buffers; then in steps of 768 KiB past the stacks of the first
            // few workers, so that some worker starts and then finds no room
            // for its buffers (a window of about 1 MiB after each stack).
            int loaded_steps = 0;
            for (long limit = 2048; limit <= 96 << 10; limit += loaded_steps < 12  ? 256
                                                                : limit < 40 << 10 ? 768
                                                                                   : limit / 2) {
                SCOPED_TRACE(std::string(mode.name) + (cpus == 1 ? ", one CPU, " : ", all CPUs, ") +
                             std::to_string(limit) + " KiB");
                for (const auto& [name, bytes] : given) {
                    if (left.count(name) == 0 || left.at(name) != bytes)
                        dir.write(name, bytes);
                }
                if (dir.exists("out")) {
                    ASSERT_EQ(unlink(dir.at("out").c_str()), 0);
                }
                RunOptions limited = plain;
                limited.address_space_limit = limit << 10;
                const RunResult r = dir.run(mode.args, limited);
                ASSERT_EQ(r.signal, 0) << r.err;
                if (r.status == 127)
                    continue; // too small for the loader to map the libraries
                ++loaded_steps;
                left = dir.files();
                if (r.status == 0) {
                    EXPECT_EQ(r.out, want.out);
                    EXPECT_EQ(r.err, want.err);
                    EXPECT_EQ(left, result);
                    ++completed;
                    continue;
                }
                ASSERT_EQ(r.status, 1) << r.err;
                if (r.err == "brepl: out of memory collecting file names\n") {
                    EXPECT_EQ(r.out, "");
                    EXPECT_EQ(left, given);
                    ++ended_for_memory;
                    continue;
                }
                ++ended_for_memory;
                ASSERT_TRUE(r.err.size() >= sizeof kMessage - 1 &&
                            r.err.compare(r.err.size() - (sizeof kMessage - 1), std::string::npos,
                                          kMessage) == 0)
                    << r.err;
                // The records and summaries before the message, in order.
                EXPECT_TRUE(starts_with(want.out, r.out)) << r.out.substr(0, 200);
                EXPECT_TRUE(
                    starts_with(want.err, r.err.substr(0, r.err.size() - (sizeof kMessage - 1))))
                    << r.err;
                // Each file as it was or as the run makes it; no named output
                // and no temporary file left.
                for (const auto& [name, bytes] : left) {
                    SCOPED_TRACE(name);
                    EXPECT_TRUE(given.count(name) != 0) << "left behind";
                    EXPECT_TRUE((given.count(name) != 0 && bytes == given.at(name)) ||
                                (result.count(name) != 0 && bytes == result.at(name)));
                }
            }
        }
    }
    if (modes()[mode_index].limit_between) {
        EXPECT_GT(ended_for_memory, 0);
    }
    EXPECT_GT(completed, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, MemoryLimit,
                         testing::Combine(testing::Range<std::size_t>(0, 6),
                                          testing::Values(1, 0)));

} // namespace
