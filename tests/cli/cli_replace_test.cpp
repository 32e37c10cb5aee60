// Replacement through the real binary: into a named output file, in place
// through temporary files, and as a filter from standard input to standard
// output. Every case checks stdout, stderr, the exit status and every file
// left in the scratch directory.
#include "support/cli.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Uses non-fatal checks so that one failing run shows all its differences at once. The signal is
// compared apart from the status, so a program that was killed cannot pass as one that exited.
void expect_run(const RunResult& r, const std::string& out, const std::string& err, int status) {
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.signal, 0);
}

// ASSERT_EQ returns from this helper alone: after a failure the calling test goes on, with the
// failure recorded. It also requires the void return type.
void make_dir(const ScratchDir& dir, const std::string& name) {
    ASSERT_EQ(mkdir(dir.at(name).c_str(), 0755), 0) << name;
}

// Checks that name is still a symbolic link to target, then removes it:
// ScratchDir::files() lists a link under the name of what it points to.
void expect_symlink_then_drop(const ScratchDir& dir, const std::string& name,
                              const std::string& target) {
    // readlink() writes no terminating NUL. The zeroed buffer and the size reduced by one supply
    // it, so a target of up to 255 bytes compares correctly and a longer one would be cut.
    char buffer[256] = {};
    ASSERT_GT(readlink(dir.at(name).c_str(), buffer, sizeof buffer - 1), 0)
        << name << " is no longer a symbolic link";
    EXPECT_EQ(std::string(buffer), target);
    ASSERT_EQ(unlink(dir.at(name).c_str()), 0);
}

// Follows symbolic links. The check is EXPECT_EQ because ASSERT_EQ cannot be used in a function
// that returns a value; if stat() fails, the caller gets the zero-initialised struct and the test
// is already marked as failed.
struct stat stat_of(const ScratchDir& dir, const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat(dir.at(name).c_str(), &st), 0) << name;
    return st;
}

// Lines "line <n>\n" with a few bytes that text tools mangle, over many blocks.
std::string unix_text() {
    // Builds 900 lines, about 8 KB. The ten lines whose number is a multiple of 97 (0, 97, ...
    // 873) carry the extra bytes. The length 4 is needed because the literal starts with a NUL,
    // and the final x keeps the CR from standing directly before the newline, where it would form
    // a CRLF in text meant to have none.
    std::string s;
    for (int i = 0; i < 900; ++i) {
        s += "line " + std::to_string(i);
        if (i % 97 == 0) {
            s += std::string("\0\xff\rx", 4); // a lone CR stays a lone CR
        }
        s += "\n";
    }
    return s;
}

// Puts a CR before each LF and copies everything else, lone CRs included. The text must not hold a
// CRLF yet: its CR would be doubled, and the result would no longer be the plain counterpart of
// the input.
std::string with_crlf(const std::string& text) {
    std::string s;
    for (char c : text) {
        if (c == '\n') {
            s += '\r';
        }
        s += c;
    }
    return s;
}

// Expects the singular noun in what and adds the plural s unless n is 1. A run that changes
// nothing prints no summary, so the tests compare with an empty string there and do not call this
// with 0.
std::string count_line(const std::string& name, std::size_t n, const char* what) {
    return name + ": " + std::to_string(n) + " " + what + (n == 1 ? "" : "s") + " changed\n";
}

// ---------------------------------------------------------------------------
// Named output

struct Case {
    const char* name;
    // Runs in the fresh scratch directory before the program starts, so whatever it creates must
    // be accounted for in after.
    std::function<void(const ScratchDir&)> setup;
    Args args;
    std::string out, err;
    int status;
    // The complete listing expected after the run, inputs included, so a stray or missing file
    // fails the case. A directory is listed under its name with a trailing slash and empty
    // content.
    Files after;
};

void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps the files of one case out of the listing of the
        // next.
        ScratchDir dir;
        c.setup(dir);
        RunResult r = dir.run(c.args);
        expect_run(r, c.out, c.err, c.status);
        EXPECT_EQ(dir.files(), c.after);
    }
}

TEST(CliNamedOutput, RewritesIntoTheOutputAndNamesTheInput) {
    // The pair 00 ff occurs at offsets 0 and 3. Deleting both from 00 ff 61 00 ff 00 leaves 61 00,
    // so neither a NUL in the data nor one in the search string may end anything early.
    const std::string binary_in = bytes_of({0x00, 0xff, 'a', 0x00, 0xff, 0x00});
    // In the "aaaaa" case the search resumes behind each match: offsets 0 and 2 are replaced, the
    // single a at offset 4 remains, and the result is "XXa". The records give offsets in the
    // input, hence 0x2 for the second match although its X lands at offset 1 of the output. The
    // second case also mixes options and names: the first name is the input and the second the
    // output, wherever the options stand.
    run_cases({
        {"one occurrence",
         [](const ScratchDir& d) { d.write("in.txt", "a foo b"); },
         {"-sfoo", "-rbar", "in.txt", "out.txt"},
         "in.txt: 1 occurrence changed\n",
         "",
         0,
         {{"in.txt", "a foo b"}, {"out.txt", "a bar b"}}},
        {"several occurrences",
         [](const ScratchDir& d) { d.write("in.txt", "foofoo foo"); },
         {"in.txt", "-sfoo", "out.txt", "-rbar"},
         "in.txt: 3 occurrences changed\n",
         "",
         0,
         {{"in.txt", "foofoo foo"}, {"out.txt", "barbar bar"}}},
        {"binary bytes, deleted, input with a directory part",
         [&](const ScratchDir& d) { d.write("sub/in.bin", binary_in); },
         {"-s:x00:xff", "-r", "sub/in.bin", "out.bin"},
         "sub/in.bin: 2 occurrences changed\n",
         "",
         0,
         {{"sub/", ""}, {"sub/in.bin", binary_in}, {"out.bin", bytes_of({'a', 0})}}},
        {"records before the summary, overlapped occurrences not reported",
         [](const ScratchDir& d) { d.write("in.txt", "aaaaa"); },
         {"-b", "-saa", "-rX", "in.txt", "out.txt"},
         "in.txt: 0x0\nin.txt: 0x2\nin.txt: 2 occurrences changed\n",
         "",
         0,
         {{"in.txt", "aaaaa"}, {"out.txt", "XXa"}}},
        {"everything deleted still leaves an empty output",
         [](const ScratchDir& d) { d.write("in.txt", "foo"); },
         {"-sfoo", "-r", "in.txt", "out.txt"},
         "in.txt: 1 occurrence changed\n",
         "",
         0,
         {{"in.txt", "foo"}, {"out.txt", ""}}},
        {"-f replaces an existing output",
         [](const ScratchDir& d) {
             // The old output is longer than the new "bar", so bytes surviving from it would show
             // in the comparison.
             d.write("in.txt", "foo");
             d.write("out.txt", "an older and longer output");
         },
         {"-f", "-sfoo", "-rbar", "in.txt", "out.txt"},
         "in.txt: 1 occurrence changed\n",
         "",
         0,
         {{"in.txt", "foo"}, {"out.txt", "bar"}}},
        {"no match leaves no output",
         [](const ScratchDir& d) { d.write("in.txt", "nothing"); },
         {"-sfoo", "-rbar", "in.txt", "out.txt"},
         "",
         "",
         0,
         {{"in.txt", "nothing"}}},
        {"no match under -f removes the old output",
         [](const ScratchDir& d) {
             // The old content must not survive: with no match there is no output at all, and the
             // run still ends with status 0.
             d.write("in.txt", "nothing");
             d.write("out.txt", "old");
         },
         {"-f", "-sfoo", "-rbar", "in.txt", "out.txt"},
         "",
         "",
         0,
         {{"in.txt", "nothing"}}},
    });
}

TEST(CliNamedOutput, RefusesBeforeWritingAnything) {
    // Combines the common input file with the extra setup of one case. The returned lambda
    // captures more by value because it is called after input_and has returned.
    auto input_and = [](std::function<void(const ScratchDir&)> more) {
        return [more](const ScratchDir& d) {
            d.write("in.txt", "foo");
            more(d);
        };
    };
    // Shared by the file and the directory case: without -f, any existing name is refused with the
    // same text. With -f the directory gets past that check and fails when it is opened.
    const std::string exists =
        "brepl: error, output file 'out.txt' already exists. Use the 'f' option to force "
        "overwrite\n";
    // Problems with the output are reported on stderr, while an input that is missing or not a
    // regular file is reported on stdout. All of them end with status 1 here; the in-place mode
    // passes over such inputs and ends with 0.
    run_cases({
        {"existing output without -f",
         input_and([](const ScratchDir& d) { d.write("out.txt", "old"); }),
         {"-sfoo", "-rbar", "in.txt", "out.txt"},
         "",
         exists,
         1,
         {{"in.txt", "foo"}, {"out.txt", "old"}}},
        {"directory as output without -f",
         input_and([](const ScratchDir& d) { make_dir(d, "out.txt"); }),
         {"-sfoo", "-rbar", "in.txt", "out.txt"},
         "",
         exists,
         1,
         {{"in.txt", "foo"}, {"out.txt/", ""}}},
        {"directory as output with -f",
         input_and([](const ScratchDir& d) { make_dir(d, "outdir"); }),
         {"-f", "-sfoo", "-rbar", "in.txt", "outdir"},
         "",
         "brepl: error, unable to open output file 'outdir' \n",
         1,
         {{"in.txt", "foo"}, {"outdir/", ""}}},
        {"output cannot be created",
         input_and([](const ScratchDir&) {}),
         {"-sfoo", "-rbar", "in.txt", "nodir/out.txt"},
         "",
         "brepl: error, unable to open output file 'nodir/out.txt' \n",
         1,
         {{"in.txt", "foo"}}},
        {"input is a directory",
         [](const ScratchDir& d) { make_dir(d, "d"); },
         {"-sfoo", "-rbar", "d", "out.txt"},
         "brepl: warning, not a regular file 'd'\n",
         "",
         1,
         {{"d/", ""}}},
        {"input missing",
         [](const ScratchDir&) {},
         {"-sfoo", "-rbar", "missing", "out.txt"},
         "brepl: unable to open input file 'missing'\n",
         "",
         1,
         {}},
    });
}

// Opening the output for writing would empty the input before it is read.
TEST(CliNamedOutput, OutputThatIsTheInputIsRefusedUnderForce) {
    struct Row {
        std::string input, output;
    };
    // Each row reaches one file by two names or by the same name twice. The hard link is the
    // strictest: no normalising of paths can show that "hard" and "in.txt" are the same file, only
    // a comparison of the files themselves.
    const Row rows[] = {
        {"in.txt", "in.txt"}, {"in.txt", "./in.txt"}, {"in.txt", "hard"},
        {"in.txt", "sym"},    {"sym", "in.txt"},      {"sub/../in.txt", "in.txt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input + " into " + row.output);
        ScratchDir dir;
        dir.write("in.txt", "foo foo");
        // Needed for the row "sub/../in.txt": the path resolves only while sub exists.
        make_dir(dir, "sub");
        ASSERT_EQ(link(dir.at("in.txt").c_str(), dir.at("hard").c_str()), 0);
        ASSERT_EQ(symlink("in.txt", dir.at("sym").c_str()), 0);
        // Without -f each row would already be refused because the output exists, and the check
        // for the same file would not be reached. The message quotes the output name as typed.
        RunResult r = dir.run({"-f", "-sfoo", "-rbar", row.input, row.output});
        expect_run(r, "", "brepl: error, output file '" + row.output + "' is the input file\n", 1);
        expect_symlink_then_drop(dir, "sym", "in.txt");
        EXPECT_EQ(dir.files(), (Files{{"in.txt", "foo foo"}, {"hard", "foo foo"}, {"sub/", ""}}));
    }
}

TEST(CliNamedOutput, LineEndConversionsRoundTripByteForByte) {
    const std::string unix_in = unix_text();
    const std::string dos_in = with_crlf(unix_in);
    // Must match the loop bound in unix_text(): each line has one line end to convert, and the ten
    // lone CRs must not be counted.
    const std::size_t lines = 900;
    // start is the content of "a", middle the expected result of the first conversion in "b". The
    // second conversion reads "b" and must give start again in "c".
    struct Trip {
        const char* first;
        const char* second;
        std::string start, middle;
    };
    const Trip trips[] = {{"-ud", "-du", unix_in, dos_in}, {"-du", "-ud", dos_in, unix_in}};
    for (const auto& t : trips) {
        SCOPED_TRACE(std::string(t.first) + " then " + t.second);
        ScratchDir dir;
        dir.write("a", t.start);
        expect_run(dir.run({t.first, "a", "b"}), count_line("a", lines, "occurrence"), "", 0);
        expect_run(dir.run({t.second, "b", "c"}), count_line("b", lines, "occurrence"), "", 0);
        Files files = dir.files();
        // Compared inside EXPECT_TRUE so that a failure does not print kilobytes of binary text.
        EXPECT_TRUE(files["a"] == t.start);
        EXPECT_TRUE(files["b"] == t.middle) << "converted size " << files["b"].size();
        EXPECT_TRUE(files["c"] == t.start) << "round trip size " << files["c"].size();
        // Catches an extra file. A missing one would be hidden here, as operator[] inserts an
        // empty entry for it, but the content checks above have failed by then.
        EXPECT_EQ(files.size(), 3u);
    }
}

TEST(CliNamedOutput, FailedWriteRemovesTheOutput) {
    // 15 bytes times 400 is 6000 bytes, and the replacement has the same length as the match, so
    // the output is bound to run into the limit of 100 bytes set below.
    const std::string big = repeat("0123456789 foo ", 400);
    for (bool old_output : {false, true}) {
        SCOPED_TRACE(old_output ? "over an old output with -f" : "new output");
        ScratchDir dir;
        dir.write("in.txt", big);
        Args args = {"-sfoo", "-rbar", "in.txt", "out.txt"};
        if (old_output) {
            dir.write("out.txt", "old");
            args.insert(args.begin(), "-f");
        }
        RunOptions options;
        // The write has to fail as an error the program handles: expect_run() also demands that no
        // signal ended the run.
        options.file_size_limit = 100;
        expect_run(dir.run(args, options), "brepl: error in writing file 'out.txt' - cleaning up\n",
                   "", 1);
        // The same listing holds for both rounds: under -f the old output is gone as well, not
        // restored.
        EXPECT_EQ(dir.files(), (Files{{"in.txt", big}}));
    }
}

// /proc/self/mem is a regular file whose first read fails: the copy must not
// be taken for a complete one.
TEST(CliNamedOutput, ReadErrorRemovesTheOutput) {
    ScratchDir dir;
    // The path is resolved by the program under test, so it reads its own memory. The message goes
    // to stdout, as for a failed write to a named output.
    expect_run(dir.run({"-sfoo", "-rbar", "/proc/self/mem", "out.txt"}),
               "brepl: error reading input file '/proc/self/mem' - cleaning up\n", "", 1);
    EXPECT_EQ(dir.files(), Files{});
}

// Only a regular output is ever removed: a FIFO given as output under -f
// receives the unchanged copy and stays.
TEST(CliNamedOutput, FifoOutputWithoutMatchIsNotRemoved) {
    ScratchDir dir;
    dir.write("in.txt", "no match here");
    ASSERT_EQ(mkfifo(dir.at("out.fifo").c_str(), 0644), 0);
    // A reader that is already there, so that opening the FIFO for writing
    // does not wait; the copy is small enough for the pipe's buffer.
    int reader = open(dir.at("out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The FIFO already exists, so -f is required to use it as output. With no match there is
    // neither a summary nor an error.
    expect_run(dir.run({"-f", "-sfoo", "-rbar", "in.txt", "out.fifo"}), "", "", 0);
    std::string received;
    char chunk[256];
    ssize_t got;
    // The program has ended, so once the data is drained read() returns 0 because no writer is
    // left. If some writer did remain, the non-blocking descriptor would return -1 and not hang
    // the test.
    while ((got = read(reader, chunk, sizeof chunk)) > 0) {
        received.append(chunk, static_cast<std::size_t>(got));
    }
    close(reader);
    EXPECT_EQ(received, "no match here");
    struct stat st {};
    ASSERT_EQ(lstat(dir.at("out.fifo").c_str(), &st), 0) << "the FIFO was removed";
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir.files(), (Files{{"in.txt", "no match here"}, {"out.fifo", ""}}));
}

// ---------------------------------------------------------------------------
// In place

TEST(CliInPlace, RewritesEveryListedFile) {
    // Each component has 70 characters and is valid by itself; it is the path as a whole that is
    // long.
    const std::string long_dir = repeat(std::string(70, 'd') + "/", 5); // 355 bytes
    // Giving "a" twice shows that each file is finished before the next is read: "a" becomes "aa",
    // and the second pass finds two matches and leaves "aaaa". Names that are missing or are
    // directories put their message on stdout in command-line order and leave the status at 0.
    run_cases({
        {"names with directory parts, no temporary file left anywhere",
         [](const ScratchDir& d) {
             d.write("sub/deep/x.txt", "foo foo");
             d.write("y.txt", "foo");
         },
         {"-sfoo", "-rbar", "-o", "sub/deep/x.txt", "y.txt"},
         "sub/deep/x.txt: 2 occurrences changed\ny.txt: 1 occurrence changed\n",
         "",
         0,
         {{"sub/", ""}, {"sub/deep/", ""}, {"sub/deep/x.txt", "bar bar"}, {"y.txt", "bar"}}},
        {"a name given twice is rewritten twice",
         [](const ScratchDir& d) { d.write("a", "a"); },
         {"-sa", "-raa", "-o", "a", "a"},
         "a: 1 occurrence changed\na: 2 occurrences changed\n",
         "",
         0,
         {{"a", "aaaa"}}},
        {"missing names and directories are passed over",
         [](const ScratchDir& d) {
             d.write("a.txt", "xfoo");
             make_dir(d, "d");
         },
         {"-sfoo", "-rbar", "-o", "missing", "d", "a.txt"},
         "brepl: unable to open input file 'missing'\nbrepl: warning, not a regular file "
         "'d'\na.txt: 1 occurrence changed\n",
         "",
         0,
         {{"a.txt", "xbar"}, {"d/", ""}}},
        {"a file without a match is left alone",
         [](const ScratchDir& d) {
             d.write("a.txt", "nothing");
             d.write("b.txt", "foo");
         },
         {"-sfoo", "-rbar", "-o", "a.txt", "b.txt"},
         "b.txt: 1 occurrence changed\n",
         "",
         0,
         {{"a.txt", "nothing"}, {"b.txt", "bar"}}},
        {"a directory part longer than any fixed name buffer",
         [&](const ScratchDir& d) { d.write(long_dir + "in.txt", "foo"); },
         {"-sfoo", "-rbar", "-o", long_dir + "in.txt"},
         long_dir + "in.txt: 1 occurrence changed\n",
         "",
         0,
         [&] {
             // The listing has an entry for each level, so the loop adds the prefixes of 71, 142,
             // ... 355 characters, each ending in a slash, before the file itself.
             Files f;
             std::string at;
             for (int i = 0; i < 5; ++i) {
                 at += std::string(70, 'd') + "/";
                 f[at] = "";
             }
             f[long_dir + "in.txt"] = "bar";
             return f;
         }()},
    });
}

TEST(CliInPlace, FileWithoutMatchKeepsInodeTimesAndMode) {
    ScratchDir dir;
    dir.write("b.txt", "nothing to see", 0640);
    // A time far in the past: a rewrite during the test would give the file a current one.
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.at("b.txt").c_str(), old_times, 0), 0);
    const struct stat before = stat_of(dir, "b.txt");
    expect_run(dir.run({"-sfoo", "-rbar", "-o", "b.txt"}), "", "", 0);
    const struct stat after = stat_of(dir, "b.txt");
    // A file replaced by renaming a temporary file over it would get another inode, even if
    // content, mode and times had been copied faithfully.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(dir.files(), (Files{{"b.txt", "nothing to see"}}));
}

TEST(CliInPlace, RewrittenFileKeepsModeAndOwner) {
    // Set-id bits show an owner change made after the mode: changing the
    // owner clears them.
    const mode_t modes[] = {0600, 0755, 0640, 04755, 02750};
    for (mode_t mode : modes) {
        // The trace shows the mode in decimal: 04755 appears as 2541.
        SCOPED_TRACE("mode " + std::to_string(mode));
        ScratchDir dir;
        dir.write("f", "foo", static_cast<int>(mode));
        // Giving a file to another owner takes privileges, so an ordinary user runs the mode
        // checks alone.
        const bool root = geteuid() == 0;
        if (root) {
            ASSERT_EQ(chown(dir.at("f").c_str(), 1234, 5678), 0);
            // Has to follow chown(), which clears the set-id bits that dir.write() was asked to
            // set. Without it the rows 04755 and 02750 would start without the bits they test.
            ASSERT_EQ(chmod(dir.at("f").c_str(), mode), 0);
        }
        expect_run(dir.run({"-sfoo", "-rbar", "-o", "f"}), "f: 1 occurrence changed\n", "", 0);
        const struct stat st = stat_of(dir, "f");
        // The mask drops the file type and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, mode);
        if (root) {
            EXPECT_EQ(st.st_uid, 1234u);
            EXPECT_EQ(st.st_gid, 5678u);
        }
        EXPECT_EQ(dir.files(), (Files{{"f", "bar"}}));
    }
}

// /proc/self/status is a regular file in a directory where nothing can be
// created.
TEST(CliInPlace, TemporaryFileThatCannotBeCreatedIsFatal) {
    ScratchDir dir;
    // The search string must occur in the file, since an input without a match needs no temporary
    // file; the status text has a "Name:" line. The path in the message shows that the temporary
    // file is placed in the directory of the input.
    expect_run(dir.run({"-sName", "-rname", "-o", "/proc/self/status"}), "",
               "brepl: error, unable to open output file '/proc/self/brp_0000.tmp' \n", 1);
    EXPECT_EQ(dir.files(), Files{});
}

TEST(CliInPlace, LeftoverTemporaryNameIsPassedOverAndKept) {
    ScratchDir dir;
    // Occupies the first name a run tries. It must be neither overwritten nor cleaned up.
    dir.write("brp_0000.tmp", "leftover");
    dir.write("in.txt", "foo");
    expect_run(dir.run({"-sfoo", "-rbar", "-o", "in.txt"}), "in.txt: 1 occurrence changed\n", "",
               0);
    EXPECT_EQ(dir.files(), (Files{{"brp_0000.tmp", "leftover"}, {"in.txt", "bar"}}));

    // A failing write names the temporary file that was really used.
    const std::string big = repeat("foo ", 2000);
    // The first run renamed its temporary file away, so the name it used cannot be seen. This one
    // fails on purpose to reveal it: the count starts at 0000 again in the new process, finds that
    // name taken and moves on to 0001.
    dir.write("in.txt", big);
    RunOptions options;
    options.file_size_limit = 100;
    expect_run(dir.run({"-sfoo", "-rbar", "-o", "in.txt"}, options),
               "brepl: error in writing file 'brp_0001.tmp' - cleaning up\n", "", 1);
    EXPECT_EQ(dir.files(), (Files{{"brp_0000.tmp", "leftover"}, {"in.txt", big}}));
}

// The name counter runs on across files and directories; a failure stops
// the run with the files before it rewritten and the later ones untouched.
TEST(CliInPlace, FailedWriteStopsTheRunAndRemovesTheTemporaryFile) {
    ScratchDir dir;
    const std::string big = repeat("foo ", 2000);
    dir.write("a.txt", "foo");
    dir.write("sub/b.txt", big);
    dir.write("c.txt", "foo");
    RunOptions options;
    // Leaves a.txt its rewrite, as "bar" has 3 bytes, and stops sub/b.txt, whose output would need
    // 8000. So a.txt uses up name 0000, sub/b.txt draws 0001, and c.txt is not reached.
    options.file_size_limit = 100;
    expect_run(dir.run({"-sfoo", "-rbar", "-o", "a.txt", "sub/b.txt", "c.txt"}, options),
               "a.txt: 1 occurrence changed\n"
               "brepl: error in writing file 'sub/brp_0001.tmp' - cleaning up\n",
               "", 1);
    EXPECT_EQ(dir.files(),
              (Files{{"a.txt", "bar"}, {"sub/", ""}, {"sub/b.txt", big}, {"c.txt", "foo"}}));
}

// Only an input with an occurrence draws the next temporary name: one
// without, an empty one and a name that is skipped draw none. The failing
// write shows which name the third file that changes got, on one CPU and
// with files prepared ahead by workers.
TEST(CliInPlace, OnlyAFileThatChangesDrawsATemporaryName) {
    const std::string big = repeat("foo ", 2000);
    // A value of 0 lets the run use all CPUs. Both rounds must give the same names, the same
    // messages in command-line order and the same files.
    for (int cpus : {1, 0}) {
        SCOPED_TRACE("cpus " + std::to_string(cpus));
        ScratchDir dir;
        make_dir(dir, "d");
        dir.write("a.txt", "a foo");
        dir.write("none.txt", "nothing");
        dir.write("b.txt", "foo b");
        dir.write("empty", "");
        dir.write("sub/big.txt", big);
        RunOptions options;
        options.file_size_limit = 100;
        options.cpus = cpus;
        // a.txt draws 0000, b.txt 0001 and sub/big.txt 0002. Had missing, d, none.txt or empty
        // drawn a name as well, the number in the last message would be higher.
        expect_run(dir.run({"-sfoo", "-rbar", "-o", "missing", "a.txt", "d", "none.txt", "b.txt",
                            "empty", "none.txt", "sub/big.txt", "none.txt"},
                           options),
                   "brepl: unable to open input file 'missing'\n"
                   "a.txt: 1 occurrence changed\n"
                   "brepl: warning, not a regular file 'd'\n"
                   "b.txt: 1 occurrence changed\n"
                   "brepl: error in writing file 'sub/brp_0002.tmp' - cleaning up\n",
                   "", 1);
        EXPECT_EQ(dir.files(), (Files{{"a.txt", "a bar"},
                                      {"b.txt", "bar b"},
                                      {"d/", ""},
                                      {"none.txt", "nothing"},
                                      {"empty", ""},
                                      {"sub/", ""},
                                      {"sub/big.txt", big}}));
    }
}

// The read fails before any occurrence is found: reported as a
// replacement's read error is, with nothing created, on one CPU and on all.
TEST(CliInPlace, ReadErrorNeverCommits) {
    for (int cpus : {1, 0}) {
        SCOPED_TRACE(cpus == 1 ? "one CPU" : "all CPUs");
        ScratchDir dir;
        dir.write("a.txt", "foo");
        dir.write("c.txt", "foo");
        // The link gives the unreadable file a name inside the scratch directory, so a temporary
        // file created beside it and left there would appear in the listing.
        ASSERT_EQ(symlink("/proc/self/mem", dir.at("mem").c_str()), 0);
        RunOptions options;
        options.cpus = cpus;
        // a.txt comes before the failing input and stays rewritten; c.txt comes after it and must
        // keep its content, even if a worker has already prepared it.
        expect_run(dir.run({"-sfoo", "-rbar", "-o", "a.txt", "mem", "c.txt"}, options),
                   "a.txt: 1 occurrence changed\n"
                   "brepl: error reading input file 'mem' - cleaning up\n",
                   "", 1);
        expect_symlink_then_drop(dir, "mem", "/proc/self/mem");
        EXPECT_EQ(dir.files(), (Files{{"a.txt", "bar"}, {"c.txt", "foo"}}));
    }
}

// The temporary file is renamed over the input in one step. A bind mount on
// the input (in a private mount namespace) makes both that rename and any
// removal of the input fail, which shows which of the two was tried.
TEST(CliInPlace, FailedRenameLeavesTheInputAndRemovesTheTemporaryFile) {
    ScratchDir dir;
    dir.write("in.txt", "foo foo");
    RunResult r;
    // A false result means that the mount could not be set up, in which case the run would prove
    // nothing, so the test is skipped.
    if (!run_with_bind_mount(dir, "in.txt", "exec \"$0\" -sfoo -rbar -o in.txt", r)) {
        GTEST_SKIP() << "no private mount namespace available";
    }
    // The message names the rename, so the input was not removed first to make room. No summary is
    // printed, since the two replacements did not reach the file.
    expect_run(r, "", "brepl: error, unable to rename file 'brp_0000.tmp' to 'in.txt'\n", 1);
    EXPECT_EQ(dir.files(), (Files{{"in.txt", "foo foo"}}));
}

// ---------------------------------------------------------------------------
// Filter

TEST(CliFilterMode, DataOnStdoutMessagesOnStderr) {
    struct Row {
        const char* name;
        Args args;
        std::string in, out, err;
    };
    // Splitting off "foo" is necessary: directly behind \xff its f would be read as a further hex
    // digit. The explicit length 4 keeps the NUL. The input has 7 bytes times 9000, the output 5
    // times 9000, so the data shrinks while it streams through.
    const std::string big_in = repeat(std::string("ab\0\xff", 4) + "foo", 9000);
    const std::string big_out = repeat(std::string("ab\0\xff", 4) + "X", 9000);
    // Messages use "stdin" where a file name would stand. A search writes nothing to stdout,
    // whereas a replacement without a match still has to pass the input through.
    const Row rows[] = {
        {"empty input, search", {"-F", "-sfoo"}, "", "", ""},
        {"empty input, replacement", {"-F", "-sfoo", "-rbar"}, "", "", ""},
        {"search", {"-F", "-sfoo"}, "foo x foo", "", "stdin: 2 matches found\n"},
        {"search with offsets",
         {"-F", "-b", "-sfoo"},
         "x foo",
         "",
         "stdin: 0x2\nstdin: 1 match found\n"},
        {"one replacement",
         {"-F", "-sfoo", "-rbar"},
         "a foo b",
         "a bar b",
         "stdin: 1 occurrence changed\n"},
        {"several replacements",
         {"-F", "-sfoo", "-rX"},
         "foofoo",
         "XX",
         "stdin: 2 occurrences changed\n"},
        {"replacement with records",
         {"-F", "-b", "-sfoo", "-rX"},
         "foo foo",
         "X X",
         "stdin: 0x0\nstdin: 0x4\nstdin: 2 occurrences changed\n"},
        {"no match copies the input", {"-F", "-sfoo", "-rbar"}, "hello", "hello", ""},
        {"file names are not used",
         {"-F", "-sfoo", "-rbar", "nosuch", "in.txt"},
         "a foo",
         "a bar",
         "stdin: 1 occurrence changed\n"},
        {"many blocks of binary data",
         {"-F", "-sfoo", "-rX"},
         big_in,
         big_out,
         "stdin: 9000 occurrences changed\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        dir.write("in.txt", "foo foo foo");
        RunOptions options;
        options.stdin_data = row.in;
        RunResult r = dir.run(row.args, options);
        EXPECT_TRUE(r.out == row.out) << "stdout of " << r.out.size() << " bytes";
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.status, 0);
        // in.txt holds three matches, so a run that used the file name from its arguments would
        // change it or report a different count.
        EXPECT_EQ(dir.files(), (Files{{"in.txt", "foo foo foo"}}));
    }
}

TEST(CliFilterMode, TerminalInputIsRefused) {
    // Covers search and replacement; the last argument tells the two apart in the trace.
    for (const Args& args : {Args{"-F", "-sfoo"}, Args{"-F", "-sfoo", "-rbar"}}) {
        SCOPED_TRACE(args.back());
        ScratchDir dir;
        RunOptions options;
        options.stdin_tty = true;
        expect_run(dir.run(args, options), "",
                   "brepl: error, input from tty is not supported under MSDOS\n", 1);
        EXPECT_EQ(dir.files(), Files{});
    }
}

TEST(CliFilterMode, FailedWriteToStdoutIsFatal) {
    // One input has a match and the other is merely copied; both must notice the failed write. No
    // summary follows for the first, although its match was found.
    for (const char* input : {"a foo b", "no match"}) {
        SCOPED_TRACE(input);
        ScratchDir dir;
        RunOptions options;
        options.stdin_data = input;
        options.stdout_path = "/dev/full";
        expect_run(dir.run({"-F", "-sfoo", "-rbar"}, options), "",
                   "brepl: error in writing file to stdout\n\n", 1);
        EXPECT_EQ(dir.files(), Files{});
    }
    // Into a file that may not grow past 100 bytes: what was written stays.
    ScratchDir dir;
    RunOptions options;
    // The output would be 5000 times "X.", or 10000 bytes. The limit of 100 bytes leaves exactly
    // 50 of these pairs, which are kept: unlike a named output, the target of stdout is not
    // removed.
    options.stdin_data = repeat("foo.", 5000);
    options.stdout_path = dir.at("out.bin");
    options.file_size_limit = 100;
    expect_run(dir.run({"-F", "-sfoo", "-rX"}, options), "",
               "brepl: error in writing file to stdout\n\n", 1);
    EXPECT_EQ(dir.files(), (Files{{"out.bin", repeat("X.", 50)}}));
}

// In filter mode the summary and the records go to standard error: when it
// takes none of them the run ended 0 as if they had been written. The data
// on standard output is still whole.
TEST(CliFilterMode, FailedWriteToStderrEndsWithStatusOne) {
    struct Case {
        Args args;
        const char* out;
        int status;
    };
    // The last row is the counterpart of the others: stderr is just as unusable, but nothing is
    // written to it, so the status stays 0.
    const Case cases[] = {
        {{"-F", "-sfoo"}, "", 1},
        {{"-F", "-b", "-sfoo"}, "", 1},
        {{"-F", "-sfoo", "-rbar"}, "a bar b bar", 1},
        {{"-F", "-c", "-sfoo", "-rbar"}, "a bar b bar", 1},
        // Nothing replaced: no summary, nothing that failed.
        {{"-F", "-snone", "-rbar"}, "a foo b foo", 0},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& arg : c.args) {
            trace += arg + " ";
        }
        SCOPED_TRACE(trace);
        ScratchDir dir;
        RunOptions options;
        options.stdin_data = "a foo b foo";
        options.stderr_path = "/dev/full";
        // The expected stderr is empty in each row because the text goes to the device and is not
        // captured. The exit status is the one sign that messages were lost.
        expect_run(dir.run(c.args, options), c.out, "", c.status);
        EXPECT_EQ(dir.files(), Files{});
    }
}

// A directory as standard input: the first read fails with EISDIR.
TEST(CliFilterMode, ReadErrorOnStdinIsFatal) {
    ScratchDir dir;
    make_dir(dir, "d");
    RunOptions shell;
    shell.binary = "/bin/sh";
    // The shell takes the argument after the script as $0, which makes it the program to run. exec
    // replaces the shell, so the status and output checked are those of the program. The shell can
    // open the directory for reading; the failure comes with the first read.
    expect_run(dir.run({"-c", "exec \"$0\" -F -sfoo -rbar < d", brepl_binary()}, shell), "",
               "brepl: error reading stdin\n", 1);
    EXPECT_EQ(dir.files(), (Files{{"d/", ""}}));
}

} // namespace
