// Where per-match records land among the other output: between the data in
// filter mode, before a fatal message, and as the last of -b, -l, -c and -x
// decides.
#include "support/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs brepl under the shell with command after it, so that redirections
// such as ">both 2>&1" apply.
RunResult run_shell(const ScratchDir& dir, const std::string& command,
                    const std::string& stdin_data = "") {
    RunOptions shell;
    shell.binary = "/bin/sh";
    shell.stdin_data = stdin_data;
    return dir.run({"-c", "exec \"$0\" " + command, brepl_binary()}, shell);
}

TEST(RecordOrder, FilterRecordsComeBetweenTheDataWhenBothStreamsAreOneFile) {
    ScratchDir dir;
    RunResult r = run_shell(dir, "-F -sa -rb -b >both 2>&1", "xaxa");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("both"), "stdin: 0x1\nxbstdin: 0x3\nxbstdin: 2 occurrences changed\n");
}

// A bind mount on the input (in a private mount namespace) makes the rename
// that commits it fail, which is fatal while the file's records still wait
// in standard output's buffer.
TEST(RecordOrder, RecordsPrecedeAFatalMessage) {
    ScratchDir dir;
    dir.write("in.txt", "foo foo");
    RunResult r;
    if (!run_with_bind_mount(dir, "in.txt", "exec \"$0\" -b -sfoo -rbar -o in.txt >both 2>&1", r)) {
        GTEST_SKIP() << "no private mount namespace available";
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.read("both"), "in.txt: 0x0\nin.txt: 0x4\n"
                                "brepl: error, unable to rename file 'brp_0000.tmp' to 'in.txt'\n");
}

TEST(RecordOrder, TheLastRecordOptionDecides) {
    ScratchDir dir;
    dir.write("f", "xxfooxx");
    const std::string hex =
        "f: \n0x00000000: 78 78 66 6f 6f 78 78 " + std::string(9 * 3, ' ') + "xxfooxx\n";
    struct Case {
        Args flags;
        std::string records;
    } cases[] = {
        {{"-b", "-l"}, ""},         {{"-x", "-b", "-l"}, ""},
        {{"-c", "-x"}, hex},        {{"-x", "-c16"}, "f: xxfooxx\n"},
        {{"-l", "-b"}, "f: 0x2\n"},
    };
    for (const Case& c : cases) {
        Args args = c.flags;
        args.insert(args.begin(), "-sfoo");
        args.push_back("f");
        std::string shown;
        for (const std::string& a : c.flags) {
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        RunResult r = dir.run(args);
        EXPECT_EQ(r.out, c.records + "f: 1 match found\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(NamedOutput, NewFileGetsReadAndWriteLessTheUmask) {
    for (const char* mask : {"022", "077", "002"}) {
        SCOPED_TRACE(mask);
        ScratchDir dir;
        dir.write("in", "aaa");
        RunOptions shell;
        shell.binary = "/bin/sh";
        RunResult r = dir.run(
            {"-c", std::string("umask ") + mask + "; exec \"$0\" -sa -rb in out", brepl_binary()},
            shell);
        EXPECT_EQ(r.status, 0);
        struct stat st {};
        ASSERT_EQ(stat(dir.at("out").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u & ~std::stoul(mask, nullptr, 8));
    }
}

} // namespace
