// What a replacement does to the file system around its output: it removes
// only what it created or opened, shares a directory with other runs, keeps
// a rewritten file's owner, set-id bits, ACL and extended attributes as far
// as the user may, and a filter never reads its own output. Every case runs
// the real binary on the real file system; where permissions decide the
// result, the run is made by another user (which needs root).
#include "support/cli.h"
#include "support/other_user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Args = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

struct stat lstat_of(const ScratchDir& dir, const std::string& name) {
    struct stat st {};
    EXPECT_EQ(lstat(dir.at(name).c_str(), &st), 0) << name;
    return st;
}

std::string link_target(const ScratchDir& dir, const std::string& name) {
    char buffer[512] = {};
    if (readlink(dir.at(name).c_str(), buffer, sizeof buffer - 1) < 0) {
        return "(not a symbolic link)";
    }
    return buffer;
}

// Runs a shell command line in dir with $0 standing for the binary.
RunResult run_shell(const ScratchDir& dir, const std::string& script) {
    RunOptions options;
    options.binary = "/bin/sh";
    return dir.run({"-c", script, brepl_binary()}, options);
}

TEST(DestinationRemoval, ForcedOutputThroughALinkKeepsTheLink) {
    // The link leads to the run's own standard output, a regular file here;
    // with nothing replaced the output is dropped, yet the link must stay.
    ScratchDir logs;
    for (bool matches : {false, true}) {
        SCOPED_TRACE(matches ? "with a replacement" : "without a replacement");
        ScratchDir dir;
        dir.write("in", matches ? "a foo" : "nothing");
        ASSERT_EQ(symlink("/proc/self/fd/1", dir.at("out").c_str()), 0);
        RunOptions options;
        options.stdout_path = logs.at("stdout");
        RunResult r = dir.run({"-sfoo", "-rbar", "-f", "in", "out"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(link_target(dir, "out"), "/proc/self/fd/1");
        if (!matches) {
            // Written through the link, and left as written.
            std::FILE* f = std::fopen(logs.at("stdout").c_str(), "rb");
            ASSERT_NE(f, nullptr);
            char text[64] = {};
            const std::size_t got = std::fread(text, 1, sizeof text - 1, f);
            std::fclose(f);
            EXPECT_EQ(std::string(text, got), "nothing");
        }
    }
}

TEST(DestinationRemoval, ForcedOutputOntoADanglingLinkCreatesNothing) {
    // Creating through the link would leave a file behind that no removal
    // may take away again.
    ScratchDir dir;
    dir.write("in", "a foo");
    ASSERT_EQ(symlink("target", dir.at("out").c_str()), 0);
    RunResult r = dir.run({"-sfoo", "-rbar", "-f", "in", "out"});
    EXPECT_EQ(r.err, "brepl: error, unable to open output file 'out' \n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(link_target(dir, "out"), "target");
    EXPECT_FALSE(dir.exists("target"));
}

// Runs the build that lets another file take over a name at the instant
// the program creates it (swap_seam: "before" or "after", the name, the
// file renamed over it).
RunResult run_swapping(const ScratchDir& dir, const std::string& swap, const Args& args,
                       long file_size_limit = -1) {
    dir.write("swap_seam", swap);
    RunOptions options;
    options.binary = BREPL_SWAPPING_BINARY;
    options.file_size_limit = file_size_limit;
    return dir.run(args, options);
}

TEST(DestinationRemoval, ForcedOutputTurnedIntoALinkToTheInputAfterTheCheckIsRefused) {
    // The output is a plain file when it is checked, and a link to the input
    // when it is opened: the open itself must see that, before it empties
    // anything.
    ScratchDir dir;
    dir.write("in", "a foo");
    dir.write("out", "old output");
    ASSERT_EQ(symlink("in", dir.at("link").c_str()), 0);
    RunResult r = run_swapping(dir, "before out link", {"-sfoo", "-rbar", "-f", "in", "out"});
    EXPECT_EQ(r.err, "brepl: error, output file 'out' is the input file\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(link_target(dir, "out"), "in");
    EXPECT_EQ(dir.read("in"), "a foo");
}

TEST(DestinationRemoval, FileThatTookTheOutputsNameSurvivesTheDiscard) {
    // Right after the run created its output, another file takes the name;
    // the output is discarded (nothing replaced, or in place, where only a
    // file that changes has one, a failed write), and the other file must
    // stay.
    struct Case {
        const char* what;
        std::string name;
        std::string input;
        Args args;
        long file_size_limit;
        std::string out;
        int status;
    };
    const std::string large = "foo" + std::string(8192, 'x');
    const Case cases[] = {
        {"named output", "out", "nothing to replace", {"-sfoo", "-rbar", "in", "out"}, -1, "", 0},
        {"in place",
         "brp_0000.tmp",
         large,
         {"-sfoo", "-rbar", "-o", "in"},
         4096,
         "brepl: error in writing file 'brp_0000.tmp' - cleaning up\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        dir.write("in", c.input);
        dir.write("theirs", "their data");
        const std::string swap = "after " + c.name + " theirs";
        RunResult r = run_swapping(dir, swap, c.args, c.file_size_limit);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(dir.files(),
                  (Files{{"in", c.input}, {c.name, "their data"}, {"swap_seam", swap}}));
    }
}

// Whatever holds a name, the name is taken: nothing of it is opened (a FIFO
// would hold the run), followed or changed.
TEST(DestinationTempNames, NamesTakenByAnythingArePassedOverAndKept) {
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.at("brp_0000.tmp").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.at("brp_0001.tmp").c_str(), 0644), 0);
    ASSERT_EQ(symlink("nowhere", dir.at("brp_0002.tmp").c_str()), 0);
    ASSERT_EQ(symlink("in.txt", dir.at("brp_0003.tmp").c_str()), 0);
    dir.write("in.txt", "foo");
    // The interrupt handler's removal must not take a taken name either: the
    // write fails, and the run cleans up the one temporary file it created.
    dir.write("big.txt", std::string(64 * 1024, 'x') + "foo");
    RunOptions limited;
    limited.file_size_limit = 1024;
    RunResult r = dir.run({"-sfoo", "-rbar", "-o", "in.txt", "big.txt"}, limited);
    EXPECT_EQ(r.out, "in.txt: 1 occurrence changed\n"
                     "brepl: error in writing file 'brp_0005.tmp' - cleaning up\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    struct stat st;
    ASSERT_EQ(lstat(dir.at("brp_0000.tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(lstat(dir.at("brp_0001.tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(link_target(dir, "brp_0002.tmp"), "nowhere");
    EXPECT_EQ(link_target(dir, "brp_0003.tmp"), "in.txt");
    EXPECT_EQ(dir.read("in.txt"), "bar");
    EXPECT_EQ(dir.read("big.txt"), std::string(64 * 1024, 'x') + "foo");
    EXPECT_NE(lstat(dir.at("brp_0004.tmp").c_str(), &st), 0);
    EXPECT_NE(lstat(dir.at("brp_0005.tmp").c_str(), &st), 0);
}

TEST(DestinationTempNames, ConcurrentInPlaceRunsInOneDirectoryAllSucceed) {
    // Four runs draw the same sequence of temporary names at the same time;
    // whoever loses a name to another run takes the next one.
    constexpr int kRuns = 4;
    constexpr int kFilesPerRun = 500;
    ScratchDir dir;
    std::vector<Args> args(kRuns);
    std::vector<std::string> expected_out(kRuns);
    for (int run = 0; run < kRuns; ++run) {
        args[run] = {"-sfoo", "-rbar", "-o"};
        for (int i = 0; i < kFilesPerRun; ++i) {
            const std::string name = "f" + std::to_string(run) + "_" + std::to_string(i);
            dir.write(name, "foo " + name);
            args[run].push_back(name);
            expected_out[run] += name + ": 1 occurrence changed\n";
        }
    }
    std::vector<RunResult> results(kRuns);
    std::vector<std::thread> threads;
    for (int run = 0; run < kRuns; ++run) {
        threads.emplace_back([&, run] { results[run] = dir.run(args[run]); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        EXPECT_EQ(results[run].status, 0);
        EXPECT_EQ(results[run].err, "");
        EXPECT_EQ(results[run].out, expected_out[run]);
    }
    Files expected;
    for (int run = 0; run < kRuns; ++run) {
        for (int i = 0; i < kFilesPerRun; ++i) {
            const std::string name = "f" + std::to_string(run) + "_" + std::to_string(i);
            expected[name] = "bar " + name;
        }
    }
    EXPECT_EQ(dir.files(), expected);
}

// Owner, group and set-id bits of a file rewritten by a user who cannot
// keep its owner (and, in one case, not its group either): a bit is kept
// only together with the identity it grants, as cp -p does. The group is
// kept also when it is only one of the user's supplementary groups, which
// the new file does not get by itself. Both write paths, since the buffered
// one used to lose the bits by chance and the direct one kept them wrongly.
TEST(DestinationAttributes, SetIdBitsOnlyWithTheOwnerAndGroupTheyGrant) {
    const OtherUser user;
    if (!user.available()) {
        GTEST_SKIP() << user.why_not;
    }
    const gid_t own_group = user.uid;
    constexpr gid_t SHARED_GROUP = 5678;
    struct Case {
        const char* what;
        gid_t group;                      // the file's
        std::vector<gid_t> supplementary; // the user's
        gid_t want_gid;
        mode_t want_mode;
    };
    const Case cases[] = {
        {"group kept", own_group, {}, own_group, 02775},
        {"neither kept", SHARED_GROUP, {}, own_group, 0775},
        {"a supplementary group kept", SHARED_GROUP, {SHARED_GROUP}, SHARED_GROUP, 02775},
    };
    for (const Case& c : cases) {
        for (const Args& engine : {Args{}, Args{"-b"}}) {
            SCOPED_TRACE(std::string(c.what) + (engine.empty() ? "" : ", records"));
            ScratchDir dir;
            dir.write("f", "foo", 0644);
            ASSERT_EQ(chown(dir.at("f").c_str(), 1234, c.group), 0);
            ASSERT_EQ(chmod(dir.at("f").c_str(), 06775), 0);
            chmod(dir.path.c_str(), 0777);
            Args args = engine;
            args.insert(args.end(), {"-sfoo", "-rbar", "-o", "f"});
            RunOptions options = user.options();
            options.groups = c.supplementary;
            const RunResult r = dir.run(args, options);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            const struct stat st = lstat_of(dir, "f");
            EXPECT_EQ(st.st_uid, user.uid);
            EXPECT_EQ(st.st_gid, c.want_gid);
            EXPECT_EQ(st.st_mode & 07777, c.want_mode);
            EXPECT_EQ(dir.read("f"), "bar");
        }
    }
}

// A group of the system other than root's, or root's when there is none.
gid_t other_group() {
    setgrent();
    gid_t found = 0;
    for (const struct group* g = getgrent(); g != nullptr; g = getgrent()) {
        if (g->gr_gid != 0) {
            found = g->gr_gid;
            break;
        }
    }
    endgrent();
    return found;
}

// In place, root rewriting a file it owns whose group is another: the new
// file is created with root's group, and the input's must be given to it
// (only the group differs: a check of the owner alone would leave root's).
TEST(DestinationAttributes, OnlyTheGroupDifferingIsKeptToo) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file a group it is not in";
    }
    const gid_t group = other_group();
    if (group == 0) {
        GTEST_SKIP() << "no group but root's on this system";
    }
    for (const int cpus : {1, 0}) {
        for (const Args& engine : {Args{}, Args{"-b"}}) {
            SCOPED_TRACE(std::string(cpus == 1 ? "one CPU" : "all CPUs") +
                         (engine.empty() ? "" : ", records"));
            ScratchDir dir;
            for (const char* name : {"f", "g"}) {
                dir.write(name, "foo");
                ASSERT_EQ(chown(dir.at(name).c_str(), 0, group), 0);
                ASSERT_EQ(chmod(dir.at(name).c_str(), 0640), 0);
            }
            Args args = engine;
            args.insert(args.end(), {"-sfoo", "-rbar", "-o", "f", "g"});
            RunOptions options;
            options.cpus = cpus;
            const RunResult r = dir.run(args, options);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            for (const char* name : {"f", "g"}) {
                SCOPED_TRACE(name);
                const struct stat st = lstat_of(dir, name);
                EXPECT_EQ(st.st_uid, 0u);
                EXPECT_EQ(st.st_gid, group);
                EXPECT_EQ(st.st_mode & 07777, 0640u);
                EXPECT_EQ(dir.read(name), "bar");
            }
        }
    }
}

// The output of a command, or "" when it failed.
std::string command_output(const std::string& command) {
    std::string out;
    std::FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, p)) > 0) {
        out.append(buffer, got);
    }
    return pclose(p) == 0 ? out : "";
}

// A file capability (version 2: permitted and effective CAP_NET_RAW), as
// the kernel stores it in security.capability.
std::string net_raw_capability() {
    const std::uint32_t words[5] = {0x02000001, 1u << 13, 0, 0, 0};
    return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

// The access ACL and the user attributes stay; a file capability does not,
// since the rewritten program is not the one it was granted to.
TEST(DestinationAttributes, AccessAclAndUserAttributesAreKeptCapabilitiesAreNot) {
    ScratchDir dir;
    dir.write("f", "foo", 0640);
    const std::string f = dir.at("f");
    if (system(("setfacl -m u:nobody:rw-,g::---,m::rw- '" + f + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "setfacl is missing or the file system has no ACLs";
    }
    if (setxattr(f.c_str(), "user.origin", "test data", 9, 0) != 0) {
        GTEST_SKIP() << "the file system has no user extended attributes";
    }
    const std::string acl = command_output("getfacl -cp '" + f + "'");
    ASSERT_NE(acl.find("user:nobody:rw-"), std::string::npos) << acl;
    const mode_t mode = lstat_of(dir, "f").st_mode & 07777;
    for (const Args& engine : {Args{}, Args{"-b"}}) {
        SCOPED_TRACE(engine.empty() ? "direct writes" : "records");
        const std::string capability = net_raw_capability();
        const bool capable = setxattr(f.c_str(), "security.capability", capability.data(),
                                      capability.size(), 0) == 0;
        Args args = engine;
        args.insert(args.end(), {"-sfoo", "-rfoo", "-o", "f"});
        RunResult r = dir.run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(command_output("getfacl -cp '" + f + "'"), acl);
        EXPECT_EQ(lstat_of(dir, "f").st_mode & 07777, mode);
        char value[64] = {};
        EXPECT_EQ(getxattr(f.c_str(), "user.origin", value, sizeof value), 9);
        EXPECT_EQ(std::string(value), "test data");
        if (capable) {
            EXPECT_LT(getxattr(f.c_str(), "security.capability", value, sizeof value), 0);
        } else {
            std::printf("capability part skipped: security.capability cannot be set here\n");
        }
    }
}

TEST(DestinationFilter, OutputOnTheInputIsRefusedOnlyForAReplacement) {
    struct Case {
        const char* what;
        const char* script;
        std::string err;
        int status;
        Files after;
    };
    const Case cases[] = {
        {"replacement, appended",
         "exec \"$0\" -F -sa -rb < f >> f",
         "brepl: error, stdout is the same file as stdin\n",
         1,
         {{"f", "aaa"}}},
        {"replacement, both opened on the file",
         "exec \"$0\" -F -sa -rb < f 1<> f",
         "brepl: error, stdout is the same file as stdin\n",
         1,
         {{"f", "aaa"}}},
        // A search writes nothing to standard output: it counts as usual.
        {"search, appended",
         "exec \"$0\" -F -sa < f >> f",
         "stdin: 3 matches found\n",
         0,
         {{"f", "aaa"}}},
        {"search with records, appended",
         "exec \"$0\" -F -b -sa < f >> f",
         "stdin: 0x0\nstdin: 0x1\nstdin: 0x2\nstdin: 3 matches found\n",
         0,
         {{"f", "aaa"}}},
        {"another file",
         "exec \"$0\" -F -sa -rb < f > g",
         "stdin: 3 occurrences changed\n",
         0,
         {{"f", "aaa"}, {"g", "bbb"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        dir.write("f", "aaa");
        RunResult r = run_shell(dir, c.script);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(dir.files(), c.after);
    }
}

// A filter's standard output opened for appending (>>) gets the replaced
// input after what the file held, byte for byte: with holes in a large
// input, whose zeros are written there, and long unchanged stretches between
// the occurrences.
TEST(DestinationFilter, AppendedOutputGetsEveryByteAfterWhatItHeld) {
    ScratchDir dir;
    constexpr std::size_t SIZE = 12 << 20;
    struct Data {
        std::size_t at;
        std::string bytes;
    };
    const Data data[] = {{0, "needle" + std::string(300 << 10, 'x') + "needle"},
                         {5 << 20, std::string(1 << 20, 'y') + "need" + "needle"},
                         {SIZE - 9, "a needle"}};
    std::string input(SIZE, '\0');
    const int fd = open(dir.at("in").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(SIZE)), 0);
    for (const Data& d : data) {
        input.replace(d.at, d.bytes.size(), d.bytes);
        ASSERT_EQ(pwrite(fd, d.bytes.data(), d.bytes.size(), static_cast<off_t>(d.at)),
                  static_cast<ssize_t>(d.bytes.size()));
    }
    close(fd);
    std::string expected = "held before\n";
    dir.write("out", expected);
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t found = input.find("needle", at);
        expected += input.substr(at, found - at);
        if (found == std::string::npos)
            break;
        expected += "pin";
        at = found + 6;
    }
    RunResult r = run_shell(dir, "exec \"$0\" -F -sneedle -rpin < in >> out");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "stdin: 4 occurrences changed\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(dir.read("out") == expected);
}

} // namespace
