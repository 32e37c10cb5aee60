// Memory that only a run with workers lacks: allocations on the workers fail
// from the k'th on (a test build's seam), and the run gives exactly what it
// gives on one CPU, where nothing fails: the files whose preparation failed
// are prepared again on the calling thread.
#include "support/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Small files, most with matches, one without, one missing and one large
// enough to be mapped (not split), so that each kind of output (records,
// summaries, messages, changed files) is in hand when a worker fails.
std::vector<std::string> names() {
    std::vector<std::string> list;
    for (int i = 0; i < 48; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "f%d", i);
        list.emplace_back(name);
    }
    list.insert(list.begin() + 10, "mapped");
    list.insert(list.begin() + 20, "missing");
    return list;
}

Files inputs() {
    Files files;
    for (const std::string& name : names()) {
        if (name == "missing")
            continue;
        std::string line = "a foo and ";
        line.append(name).append(" foo\n");
        files[name] = name == "f7" ? "nothing here\n" : repeat(line, 30);
    }
    files["mapped"] = repeat(std::string(1000, 'x') + "foo\n", 300);
    return files;
}

struct Mode {
    const char* name;
    Args args;
};

// Allocations on threads other than the main one fail from the first'th on,
// or with once only the first'th.
struct FailingWorkers {
    FailingWorkers(long first, bool once) {
        const std::string chosen = std::to_string(first) + (once ? " once" : "");
        setenv("BREPL_FAIL_THREAD_ALLOCATION", chosen.c_str(), 1);
    }
    ~FailingWorkers() {
        unsetenv("BREPL_FAIL_THREAD_ALLOCATION");
    }
};

TEST(WorkerMemory, FailedAllocationsOnWorkersChangeNoResult) {
    auto with = [](Args args) {
        for (const std::string& name : names())
            args.push_back(name);
        return args;
    };
    const std::vector<Mode> modes = {
        {"search", with({"-sfoo"})},
        {"search with records", with({"-b", "-sfoo"})},
        {"in place", with({"-sfoo", "-rbar", "-o"})},
    };
    for (const Mode& mode : modes) {
        ScratchDir sequential;
        for (const auto& [name, bytes] : inputs())
            sequential.write(name, bytes);
        RunOptions one_cpu;
        one_cpu.cpus = 1;
        const RunResult want = sequential.run(mode.args, one_cpu);
        ASSERT_EQ(want.signal, 0) << want.err;
        const Files result = sequential.files();
        // The first worker allocation, one of a few workers' buffers, and one
        // deep in the run, when most files are in hand; each with the later
        // ones failing too (every worker hands its file back) and alone (the
        // others go on meanwhile).
        for (const bool once : {false, true}) {
            for (const long first : {1L, 2L, 5L, 13L, 60L, 400L}) {
                SCOPED_TRACE(std::string(mode.name) + ", failing from worker allocation " +
                             std::to_string(first) + (once ? " once" : " on"));
                ScratchDir dir;
                for (const auto& [name, bytes] : inputs())
                    dir.write(name, bytes);
                RunOptions all_cpus;
                all_cpus.binary = BREPL_ALLOCATING_BINARY;
                const FailingWorkers failing(first, once);
                const RunResult r = dir.run(mode.args, all_cpus);
                EXPECT_EQ(r.signal, 0);
                EXPECT_EQ(r.status, want.status);
                EXPECT_EQ(r.out, want.out);
                EXPECT_EQ(r.err, want.err);
                EXPECT_EQ(dir.files(), result);
            }
        }
    }
}

} // namespace
