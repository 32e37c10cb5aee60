// Search mode through the program: per-file summaries, skipped inputs, read
// and write errors, case folding, and inputs past 4 GiB.
#include "support/cli.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the real program in search mode on files made in a scratch directory and compares standard
// output, standard error and exit status with exact expected text. Most tests walk a table of
// cases; where a case could be affected by the one before it, the directory is built anew inside
// the loop. Messages about skipped or unreadable inputs are expected on standard output, in
// sequence with the summaries, while standard error stays empty unless standard output itself
// fails. Tests that depend on the system, such as sparse files or special kernel files, probe for
// it first and skip when it is absent.
struct SearchCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
};

// A directory of inputs: with one, two and no occurrences of foo, an empty
// file, a subdirectory, and links to a file and to nothing.
void make_inputs(const ScratchDir& dir) {
    dir.write("one", "xx foo xx");
    dir.write("two", "foofoo");
    // Holds the letters of foo but never in one unbroken run, so it must count as no match.
    dir.write("none", "bar fo o");
    dir.write("empty", "");
    dir.write("sub/deep.txt", "a foo");
    // 70000 bytes is more than 64 KiB, so a search for a single a has to carry its count across
    // any read block of that size or smaller.
    dir.write("many", std::string(70000, 'a'));
    // The targets are relative, so they resolve from the directory that holds the link. A failed
    // assertion here returns from this helper only; the calling test goes on.
    ASSERT_EQ(symlink("one", dir.at("link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.at("dangling").c_str()), 0);
}

TEST(SearchModeCliTest, SummariesAndSkippedInputs) {
    const std::vector<SearchCase> cases = {
        {"one match is singular", {"-sfoo", "one"}, "one: 1 match found\n"},
        {"two matches are plural", {"-sfoo", "two"}, "two: 2 matches found\n"},
        {"a count of many blocks", {"-sa", "many"}, "many: 70000 matches found\n"},
        {"no match and an empty file print nothing", {"-sfoo", "none", "empty"}, ""},
        {"files in command-line order",
         {"-sfoo", "two", "none", "one"},
         "two: 2 matches found\none: 1 match found\n"},
        {"a missing file is reported and the next searched",
         {"-sfoo", "missing", "one"},
         "brepl: unable to open input file 'missing'\none: 1 match found\n"},
        {"only a missing file",
         {"-sfoo", "missing"},
         "brepl: unable to open input file 'missing'\n"},
        {"the empty name",
         {"-sfoo", "", "one"},
         "brepl: unable to open input file ''\none: 1 match found\n"},
        {"a directory is not a regular file",
         {"-sfoo", "sub", "two"},
         "brepl: warning, not a regular file 'sub'\ntwo: 2 matches found\n"},
        {"a device is not a regular file",
         {"-sfoo", "/dev/null", "one"},
         "brepl: warning, not a regular file '/dev/null'\none: 1 match found\n"},
        {"a name given twice is searched twice",
         {"-sfoo", "one", "one"},
         "one: 1 match found\none: 1 match found\n"},
        {"names as typed, directory parts included",
         {"-sfoo", "sub/deep.txt", "./sub/../one", "sub//deep.txt"},
         "sub/deep.txt: 1 match found\n./sub/../one: 1 match found\nsub//deep.txt: 1 match "
         "found\n"},
        {"links are followed",
         {"-sfoo", "link", "dangling", "one"},
         "link: 1 match found\nbrepl: unable to open input file 'dangling'\none: 1 match found\n"},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        make_inputs(dir);
        // Snapshot taken after the inputs exist and before the run: a search must neither change a
        // file nor leave a new one behind.
        const auto before = dir.files();
        RunResult r = dir.run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // A missing, dangling or non-regular input does not count as failure: the status is 0 even
        // when the only file named was missing.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(dir.files(), before);
    }
}

// A regular file that cannot be opened for reading: one without read
// permission, or, where permissions do not stop the test (root), a
// write-only kernel attribute.
std::string unopenable_file(const ScratchDir& dir) {
    // Mode 0000 stops an ordinary user, but root may read such a file regardless, hence the other
    // route below.
    if (geteuid() != 0) {
        dir.write("locked", "foo", 0000);
        return "locked";
    }
    const std::string attribute = "/sys/bus/pci/rescan";
    struct stat st;
    // The file must pass as regular, or the run would give the warning for non-regular files
    // instead of the open error under test.
    if (stat(attribute.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (FILE* f = std::fopen(attribute.c_str(), "rb")) {
            std::fclose(f);
        } else {
            return attribute;
        }
    }
    // An empty name tells the caller that no suitable file exists, and it skips the test.
    return "";
}

TEST(SearchModeCliTest, FileThatCannotBeOpenedIsSkipped) {
    ScratchDir dir;
    const std::string name = unopenable_file(dir);
    if (name.empty()) {
        GTEST_SKIP() << "no regular file here that fails to open";
    }
    dir.write("one", "foo");
    RunResult r = dir.run({"-sfoo", name, "one"});
    EXPECT_EQ(r.out, "brepl: unable to open input file '" + name + "'\none: 1 match found\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(SearchModeCliTest, IgnoreCaseFoldsAsciiLettersOnly) {
    // The four two-letter words start at 0, 3, 6 and 9 and take 12 bytes with their spaces, so
    // 0xC9 lies at 0xc and 0xE9 at 0xd. Those two bytes differ only in bit 0x20, as do @ and `,
    // just like an upper and lower case letter; folding by that bit alone would wrongly join them.
    const std::string data = "ab aB AB Ab " + bytes_of({0xC9, 0xE9, ' ', '@', '`'});
    const std::vector<SearchCase> cases = {
        {"-i", {"-sAb", "-i", "-b", "f"}, "f: 0x0\nf: 0x3\nf: 0x6\nf: 0x9\nf: 4 matches found\n"},
        {"exact", {"-sAb", "-b", "f"}, "f: 0x9\nf: 1 match found\n"},
        {"high byte with -i", {"-s:xc9", "-i", "-b", "f"}, "f: 0xc\nf: 1 match found\n"},
        {"lower high byte with -i", {"-s:xe9", "-i", "-b", "f"}, "f: 0xd\nf: 1 match found\n"},
        {"@ is not A", {"-sa", "-i", "-h", "-b", "f"}, "0x0\n0x3\n0x6\n0x9\nf: 4 matches found\n"},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.write("f", data);
        RunResult r = dir.run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(SearchModeCliTest, ReadErrorIsReportedAndTheRunGoesOn) {
    // Reading a process's own memory at address 0 fails with EIO, although
    // the file passes as regular.
    struct stat st;
    // The test process checks its own entry, while the program later opens the one of its own
    // process, since /proc/self resolves separately for each.
    if (stat("/proc/self/mem", &st) != 0 || !S_ISREG(st.st_mode)) {
        GTEST_SKIP() << "/proc/self/mem is not a regular file here";
    }
    const std::string message = "brepl: error reading input file '/proc/self/mem'\n";
    const std::vector<SearchCase> cases = {
        {"then a normal file",
         {"-sfoo", "/proc/self/mem", "one"},
         message + "one: 1 match found\n"},
        {"after a normal file",
         {"-sfoo", "one", "/proc/self/mem"},
         "one: 1 match found\n" + message},
        {"with records asked for",
         {"-sfoo", "-b", "/proc/self/mem", "one"},
         message + "one: 0x0\none: 1 match found\n"},
        {"alone", {"-sfoo", "/proc/self/mem"}, message},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.write("one", "foo");
        RunResult r = dir.run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // Unlike a file that cannot be opened, which leaves the status at 0, a read error makes it
        // 1, even when another file was searched successfully.
        EXPECT_EQ(r.status, 1);
    }
}

// A child process whose mappings stay as they are while it waits: its
// /proc/PID/maps says its size is 0 and gives its lines in short reads of
// about a page, so that a copy taken while it waits is its exact content.
struct StillProcess {
    pid_t pid = -1;
    int release = -1; // closed: the child ends
    std::string maps;

    StillProcess() {
        int ready[2];
        int hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            // Every other page readable: 512 lines that cannot merge.
            const long page = sysconf(_SC_PAGESIZE);
            void* area = mmap(nullptr, 1024 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            for (int i = 0; area != MAP_FAILED && i < 1024; i += 2)
                mprotect(static_cast<char*>(area) + i * page, page, PROT_READ);
            close(ready[0]);
            close(hold[1]);
            (void)!write(ready[1], "x", 1);
            char byte;
            (void)!read(hold[0], &byte, 1);
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        release = hold[1];
        char byte;
        if (pid < 0 || read(ready[0], &byte, 1) != 1)
            pid = -1;
        close(ready[0]);
        if (pid > 0) {
            const int fd = open(path().c_str(), O_RDONLY | O_CLOEXEC);
            char buffer[4096];
            ssize_t got;
            while (fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0)
                maps.append(buffer, static_cast<std::size_t>(got));
            if (fd >= 0)
                close(fd);
        }
    }
    ~StillProcess() {
        if (release >= 0)
            close(release);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    std::string path() const {
        return "/proc/" + std::to_string(pid) + "/maps";
    }
};

std::string with_name(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
        text.replace(at, from.size(), to), at += to.size();
    return text;
}

// A file whose size says 0 but that has content is read until a read returns
// nothing: counted, recorded and replaced as its copy is.
TEST(SearchModeCliTest, FileSizedZeroWithContentIsReadToItsEnd) {
    StillProcess still;
    struct stat st;
    if (still.pid <= 0 || stat(still.path().c_str(), &st) != 0 || st.st_size != 0 ||
        still.maps.size() < 3 * 4096)
        GTEST_SKIP() << "no /proc/PID/maps of size 0 and several pages here";
    const std::string proc = still.path();
    ScratchDir dir;
    dir.write("copy", still.maps);
    const std::vector<Args> runs = {
        {"-sr--p", "NAME"},
        {"-b", "-sr--p", "NAME"},
        {"-x16", "-sr--p", "NAME"},
        {"-sr--p", "NAME", "copy"}, // many files, on workers where there are CPUs
        {"-sr--p", "-rR--P", "NAME", "out"},
        {"-b", "-sr--p", "-rR--P", "NAME", "out"},
    };
    for (const Args& args : runs) {
        std::string shown;
        for (const std::string& arg : args)
            shown += arg + " ";
        SCOPED_TRACE(shown);
        auto as = [&](const std::string& name) {
            Args named = args;
            for (std::string& arg : named)
                arg = arg == "NAME" ? name : arg;
            return named;
        };
        unlink(dir.at("out").c_str());
        const RunResult expected = dir.run(as("copy"));
        const std::string expected_out = dir.exists("out") ? dir.read("out") : "";
        unlink(dir.at("out").c_str());
        const RunResult r = dir.run(as(proc));
        EXPECT_EQ(with_name(r.out, proc, "copy"), expected.out);
        EXPECT_EQ(with_name(r.err, proc, "copy"), expected.err);
        EXPECT_EQ(r.status, expected.status);
        EXPECT_EQ(dir.exists("out") ? dir.read("out") : "", expected_out);
    }
    // The filter from such a file as standard input.
    RunOptions from_proc;
    from_proc.stdin_path = proc;
    RunOptions from_copy;
    from_copy.stdin_path = dir.at("copy");
    const RunResult expected = dir.run({"-F", "-sr--p", "-rR--P"}, from_copy);
    const RunResult r = dir.run({"-F", "-sr--p", "-rR--P"}, from_proc);
    EXPECT_EQ(r.out, expected.out);
    EXPECT_EQ(r.err, expected.err);
    EXPECT_EQ(r.status, 0);
}

TEST(SearchModeCliTest, FailedWriteToStandardOutputEndsWithStatusOne) {
    ScratchDir dir;
    dir.write("one", "foo");
    dir.write("none", "bar");
    std::string many;
    // Gives 20000 matches in 80000 bytes. With -b each has its own record, so the output is far
    // larger than a summary line and fails while records are still being produced.
    for (int i = 0; i < 20000; ++i) {
        many += "foo.";
    }
    dir.write("many", many);
    RunOptions full;
    // This device can be opened, but every write to it fails with ENOSPC, so the error shows up
    // only once output is really written.
    full.stdout_path = "/dev/full";
    // Has no expected output, because what goes to the full device cannot be read back.
    struct WriteCase {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<WriteCase> failing = {
        {"a summary", {"-sfoo", "one"}},
        {"thousands of records", {"-sfoo", "-b", "many"}},
        {"a skipped-file message", {"-sfoo", "missing", "none"}},
    };
    for (const WriteCase& c : failing) {
        SCOPED_TRACE(c.name);
        RunResult r = dir.run(c.args, full);
        EXPECT_EQ(r.err, "brepl: error writing standard output\n");
        EXPECT_EQ(r.status, 1);
    }
    // Nothing to write, nothing that fails.
    RunResult quiet = dir.run({"-sfoo", "none"}, full);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.status, 0);
}

// Records that cannot be written end the search: over a gibibyte of zero
// bytes, each of them a match, the run ends with the message of any failed
// write and leaves the rest unformatted. Its CPU time is capped far below
// what formatting every record would take.
TEST(SearchModeCliTest, RecordsThatCannotBeWrittenEndTheSearch) {
    ScratchDir dir;
    dir.write("zeros", "");
    // Extending the file this way writes no data: the added range is a hole that reads as zero
    // bytes.
    if (truncate(dir.at("zeros").c_str(), std::int64_t{1} << 30) != 0) {
        GTEST_SKIP() << "the file system cannot hold a sparse file of 1 GiB";
    }
    // The explicit length keeps both zero bytes; without it the string would end at the first one.
    dir.write("few", std::string("a\0b\0", 4));
    struct Case {
        const char* name;
        Args args;
        int cpus;
    };
    const Case cases[] = {
        {"one file, split across the CPUs", {"-x", "-s:000", "zeros"}, 0},
        {"one file on one CPU", {"-b", "-s:000", "zeros"}, 1},
        {"among other files", {"-c", "-s:000", "few", "zeros", "few"}, 0},
        {"among other files on one CPU", {"-x", "-s:000", "few", "zeros", "few"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.stdout_path = "/dev/full";
        options.cpu_seconds_limit = 20;
        options.cpus = c.cpus;
        const RunResult r = dir.run(c.args, options);
        // No signal means the run ended by itself and was not killed for using up its CPU time.
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.err, "brepl: error writing standard output\n");
        EXPECT_EQ(r.status, 1);
    }
}

// A sparse file of 4 GiB and a little more, with needles written around
// 2^31 and 2^32 and at the very end; zero bytes everywhere else.
class LargeFileTest : public ::testing::Test {
  protected:
    // 4294971392 bytes, or 0x100001000, so both offsets and the count of zero bytes exceed 32
    // bits.
    static constexpr std::int64_t kSize = (std::int64_t{1} << 32) + 4096;
    static constexpr std::int64_t kOffsets[] = {
        (std::int64_t{1} << 31) - 3, // across 2^31
        (std::int64_t{1} << 32) - 3, // across 2^32
        (std::int64_t{1} << 32) + 1000,
        kSize - 6, // ends on the last byte
    };

    void SetUp() override {
        const std::string path = dir.at("big");
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        bool ok = ftruncate(fd, kSize) == 0;
        for (std::int64_t at : kOffsets) {
            // Once a step has failed, no further write is tried, so errno still belongs to that
            // step.
            ok = ok && pwrite(fd, "needle", 6, at) == 6;
        }
        // Saved before close and unlink, either of which may overwrite errno.
        const int saved = errno;
        close(fd);
        if (!ok) {
            unlink(path.c_str());
            // A skip in SetUp also keeps the test body from running, so no test sees a partly
            // written file.
            GTEST_SKIP() << "the file system cannot hold a sparse file of " << kSize
                         << " bytes: " << std::strerror(saved);
        }
    }

    // The framework builds a new fixture for each test, so each one gets its own directory and
    // large file.
    ScratchDir dir;
};

TEST_F(LargeFileTest, OffsetsPastFourGigabytes) {
    RunResult r = dir.run({"-sneedle", "-b", "big"});
    // The first needle starts at 2^31 - 3 = 0x7ffffffd, with three bytes on either side of the
    // boundary. The last starts at 0x100001000 - 6 = 0x100000ffa. An offset cut to 32 bits would
    // print the third as 0x3e8.
    EXPECT_EQ(r.out, "big: 0x7ffffffd\n"
                     "big: 0xfffffffd\n"
                     "big: 0x1000003e8\n"
                     "big: 0x100000ffa\n"
                     "big: 4 matches found\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(LargeFileTest, CountOfNeedlesAcrossWindowBoundaries) {
    // 2^31 and 2^32 are boundaries of the raw reads, too.
    RunResult r = dir.run({"-sneedle", "big"});
    // A needle split between two reads must be counted once, neither missed nor doubled.
    EXPECT_EQ(r.out, "big: 4 matches found\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(LargeFileTest, CountPastFourBillion) {
    // Every zero byte is a match: more than 2^32 of them.
    RunResult r = dir.run({"-s:000", "big"});
    // The four needles do not overlap and contain no zero byte, so they take away 24 matches:
    // 4294971392 - 24 = 4294971368. A 32-bit counter would wrap round and report 4072.
    const std::int64_t zeros = kSize - 6 * 4;
    EXPECT_EQ(r.out, "big: " + std::to_string(zeros) + " matches found\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

} // namespace
