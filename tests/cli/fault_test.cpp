// File-system faults through the real binary: inputs that cannot be read,
// directories that cannot be written, names the system refuses, read errors
// and writes that fail part way or at the very end. Each case checks the
// exact messages, the exit status and every file left behind.
#include "common/sanitizers.h"
#include "support/cli.h"
#include "support/other_user.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Fault {
    const char* name;
    std::function<void(const ScratchDir&)> setup;
    Args args;
    std::string out, err;
    int status;
    Files after;
    RunOptions options = {};
    // Permissions decide the case: as root, it runs as an unprivileged user.
    bool needs_permissions = false;
    // Checks made before the files are compared, e.g. on a symbolic link,
    // which ScratchDir::files() lists under the name of its target.
    std::function<void(const ScratchDir&)> inspect = nullptr;
};

// Checks that name is still a symbolic link to target, then removes it.
void expect_link_then_drop(const ScratchDir& dir, const std::string& name,
                           const std::string& target) {
    char buffer[256] = {};
    ASSERT_GT(readlink(dir.at(name).c_str(), buffer, sizeof buffer - 1), 0)
        << name << " is no longer a symbolic link";
    EXPECT_EQ(std::string(buffer), target);
    ASSERT_EQ(unlink(dir.at(name).c_str()), 0);
}

// Checks that name still has mode, then opens it up so that the files can be
// compared also when the tests do not run as root.
auto mode_kept(const std::string& name, mode_t mode) {
    return [name, mode](const ScratchDir& d) {
        struct stat st {};
        ASSERT_EQ(lstat(d.at(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
        chmod(d.at(name).c_str(), S_ISDIR(st.st_mode) ? 0755 : 0644);
    };
}

auto link_kept(const std::string& name, const std::string& target) {
    return [name, target](const ScratchDir& d) { expect_link_then_drop(d, name, target); };
}

void make_dir(const ScratchDir& dir, const std::string& name, mode_t mode = 0755) {
    ASSERT_EQ(mkdir(dir.at(name).c_str(), 0755), 0) << name;
    ASSERT_EQ(chmod(dir.at(name).c_str(), mode), 0) << name;
}

// Runs the case as given, or, when permissions decide it and the tests run
// as root, as another user (the scratch directory opened up for it).
void run_faults(const std::vector<Fault>& faults) {
    const bool as_other_user = geteuid() == 0;
    static const OtherUser user;
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        if (as_other_user && f.needs_permissions && !user.available()) {
            GTEST_SKIP() << "running as root: " << user.why_not;
        }
        ScratchDir dir;
        f.setup(dir);
        RunOptions options = f.options;
        if (as_other_user && f.needs_permissions) {
            chmod(dir.path.c_str(), 0777);
            options = user.options(options);
        }
        const RunResult r = dir.run(f.args, options);
        EXPECT_EQ(r.out, f.out);
        EXPECT_EQ(r.err, f.err);
        EXPECT_EQ(r.status, f.status);
        EXPECT_EQ(r.signal, 0);
        if (f.inspect) {
            f.inspect(dir);
        }
        EXPECT_EQ(dir.files(), f.after);
    }
}

RunOptions size_limit(long bytes) {
    RunOptions options;
    options.file_size_limit = bytes;
    return options;
}

RunOptions stdout_to(const std::string& path) {
    RunOptions options;
    options.stdout_path = path;
    return options;
}

auto write_files(Files files) {
    return [files](const ScratchDir& d) {
        for (const auto& [name, content] : files) {
            d.write(name, content);
        }
    };
}

TEST(FaultPermissions, UnreadableInputsAndUnwritableDirectories) {
    run_faults({
        {"unreadable input of a named output",
         [](const ScratchDir& d) { d.write("locked", "foo", 0000); },
         {"-sfoo", "-rbar", "locked", "out.txt"},
         "",
         "brepl: error, unable to open input file 'locked'\n",
         1,
         {{"locked", "foo"}},
         {},
         true,
         mode_kept("locked", 0000)},
        {"unreadable input in place is passed over",
         [](const ScratchDir& d) {
             d.write("locked", "foo", 0000);
             d.write("a.txt", "foo");
         },
         {"-sfoo", "-rbar", "-o", "locked", "a.txt"},
         "brepl: unable to open input file 'locked'\na.txt: 1 occurrence changed\n",
         "",
         0,
         {{"locked", "foo"}, {"a.txt", "bar"}},
         {},
         true,
         mode_kept("locked", 0000)},
        {"input in a directory that cannot be searched",
         [](const ScratchDir& d) {
             d.write("closed/x.txt", "foo");
             chmod(d.at("closed").c_str(), 0000);
             d.write("a.txt", "foo foo");
         },
         {"-sfoo", "closed/x.txt", "a.txt"},
         "brepl: unable to open input file 'closed/x.txt'\na.txt: 2 matches found\n",
         "",
         0,
         {{"closed/", ""}, {"closed/x.txt", "foo"}, {"a.txt", "foo foo"}},
         {},
         true,
         mode_kept("closed", 0000)},
        {"in place, no room for the temporary file: the run stops there",
         [](const ScratchDir& d) {
             write_files({{"a.txt", "foo"}, {"ro/in.txt", "foo"}, {"c.txt", "foo"}})(d);
             chmod(d.at("ro").c_str(), 0555);
         },
         {"-sfoo", "-rbar", "-o", "a.txt", "ro/in.txt", "c.txt"},
         "a.txt: 1 occurrence changed\n",
         "brepl: error, unable to open output file 'ro/brp_0001.tmp' \n",
         1,
         {{"a.txt", "bar"}, {"ro/", ""}, {"ro/in.txt", "foo"}, {"c.txt", "foo"}},
         {},
         true},
        {"in place, a taken name where nothing can be created is passed over first",
         [](const ScratchDir& d) {
             write_files({{"a.txt", "foo"}, {"ro/in.txt", "foo"}, {"ro/brp_0001.tmp", "left"}})(d);
             chmod(d.at("ro").c_str(), 0555);
         },
         {"-sfoo", "-rbar", "-o", "a.txt", "ro/in.txt"},
         "a.txt: 1 occurrence changed\n",
         "brepl: error, unable to open output file 'ro/brp_0002.tmp' \n",
         1,
         {{"a.txt", "bar"}, {"ro/", ""}, {"ro/brp_0001.tmp", "left"}, {"ro/in.txt", "foo"}},
         {},
         true},
        {"read-only output under -f is left as it was",
         [](const ScratchDir& d) {
             d.write("in.txt", "foo");
             d.write("out.txt", "old", 0444);
         },
         {"-f", "-sfoo", "-rbar", "in.txt", "out.txt"},
         "",
         "brepl: error, unable to open output file 'out.txt' \n",
         1,
         {{"in.txt", "foo"}, {"out.txt", "old"}},
         {},
         true,
         mode_kept("out.txt", 0444)},
        {"named output in a directory that cannot be written",
         [](const ScratchDir& d) {
             d.write("in.txt", "foo");
             make_dir(d, "ro", 0555);
         },
         {"-sfoo", "-rbar", "in.txt", "ro/out.txt"},
         "",
         "brepl: error, unable to open output file 'ro/out.txt' \n",
         1,
         {{"in.txt", "foo"}, {"ro/", ""}},
         {},
         true},
    });
}

TEST(FaultNames, MissingDirectoriesAndNamesTooLong) {
    const std::string long_name(300, 'n');
    run_faults({
        {"output directory does not exist",
         write_files({{"in.txt", "foo"}}),
         {"-sfoo", "-rbar", "in.txt", "nodir/out.txt"},
         "",
         "brepl: error, unable to open output file 'nodir/out.txt' \n",
         1,
         {{"in.txt", "foo"}}},
        {"output directory does not exist, with -f",
         write_files({{"in.txt", "foo"}}),
         {"-f", "-sfoo", "-rbar", "in.txt", "nodir/out.txt"},
         "",
         "brepl: error, unable to open output file 'nodir/out.txt' \n",
         1,
         {{"in.txt", "foo"}}},
        {"search input name too long",
         write_files({{"a.txt", "foo"}}),
         {"-sfoo", long_name, "a.txt"},
         "brepl: unable to open input file '" + long_name + "'\na.txt: 1 match found\n",
         "",
         0,
         {{"a.txt", "foo"}}},
        {"named output: input name too long",
         [](const ScratchDir&) {},
         {"-sfoo", "-rbar", long_name, "out.txt"},
         "brepl: unable to open input file '" + long_name + "'\n",
         "",
         1,
         {}},
        {"named output: output name too long",
         write_files({{"in.txt", "foo"}}),
         {"-sfoo", "-rbar", "in.txt", long_name},
         "",
         "brepl: error, unable to open output file '" + long_name + "' \n",
         1,
         {{"in.txt", "foo"}}},
        {"in place: input name too long",
         write_files({{"a.txt", "foo"}}),
         {"-sfoo", "-rbar", "-o", "sub/" + long_name, "a.txt"},
         "brepl: unable to open input file 'sub/" + long_name + "'\na.txt: 1 occurrence changed\n",
         "",
         0,
         {{"a.txt", "bar"}}},
    });
}

// A directory chain whose relative name has directory_length bytes, the
// final '/' included, holding the file "f". Built, read and removed through
// directory descriptors: its absolute names are too long for path calls.
class DeepTree {
  public:
    DeepTree(const std::string& root, std::size_t directory_length) : root_(root) {
        for (std::size_t left = directory_length; left > 0;) {
            const std::size_t size = left > 256 ? 200 : left - 1;
            components_.push_back(std::string(size, 'd'));
            left -= size + 1;
        }
        int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
        for (const std::string& c : components_) {
            mkdirat(fd, c.c_str(), 0755);
            const int next = openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            fd = next;
            directory_ += c + "/";
        }
        const int out = openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ok_ = out >= 0 && write(out, "foo", 3) == 3;
        close(out);
        close(fd);
    }
    ~DeepTree() {
        const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
        remove_below(fd, 0);
        close(fd);
    }
    DeepTree(const DeepTree&) = delete;
    DeepTree& operator=(const DeepTree&) = delete;

    bool ok() const {
        return ok_;
    }
    const std::string& directory() const {
        return directory_;
    }

    // The names in the deepest directory and their contents.
    Files deepest_files() const {
        Files files;
        const int fd = open_deepest();
        DIR* d = fdopendir(dup(fd));
        for (struct dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            const int in = openat(fd, name.c_str(), O_RDONLY);
            char buffer[64];
            for (ssize_t got; in >= 0 && (got = read(in, buffer, sizeof buffer)) > 0;) {
                files[name].append(buffer, static_cast<std::size_t>(got));
            }
            close(in);
        }
        if (d != nullptr) {
            closedir(d);
        }
        close(fd);
        return files;
    }

  private:
    int open_deepest() const {
        int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
        for (const std::string& c : components_) {
            const int next = openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            fd = next;
        }
        return fd;
    }

    void remove_below(int fd, std::size_t level) const {
        if (level == components_.size()) {
            DIR* d = fdopendir(dup(fd));
            for (struct dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) {
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
                    unlinkat(fd, e->d_name, 0);
                }
            }
            if (d != nullptr) {
                closedir(d);
            }
            return;
        }
        const char* name = components_[level].c_str();
        const int next = openat(fd, name, O_RDONLY | O_DIRECTORY);
        if (next >= 0) {
            remove_below(next, level + 1);
            close(next);
        }
        unlinkat(fd, name, AT_REMOVEDIR);
    }

    std::string root_;
    std::vector<std::string> components_;
    std::string directory_;
    bool ok_ = false;
};

TEST(FaultNames, TemporaryNameTooLongStopsBeforeTouchingTheInput) {
    ScratchDir dir;
    const long path_max = pathconf(dir.path.c_str(), _PC_PATH_MAX);
    if (path_max <= 0 || path_max > 65536) {
        GTEST_SKIP() << "no usable path length limit";
    }
    // The input's name fits the limit; the temporary name in its directory
    // does not.
    DeepTree tree(dir.path, static_cast<std::size_t>(path_max) - 3);
    ASSERT_TRUE(tree.ok());
    const std::string input = tree.directory() + "f";
    const std::string temp = tree.directory() + "brp_0000.tmp";
    ASSERT_LT(input.size(), static_cast<std::size_t>(path_max));
    ASSERT_GE(temp.size(), static_cast<std::size_t>(path_max));
    RunResult r = dir.run({"-sfoo", "-rbar", "-o", input});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "brepl: error, unable to open output file '" + temp + "' \n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tree.deepest_files(), (Files{{"f", "foo"}}));
}

// Every name the counter forms in one call, 0000 to 7fff for the first file
// of a run, is taken: the run stops before it writes anything.
TEST(FaultNames, NoFreeTemporaryName) {
    ScratchDir dir;
    make_dir(dir, "full");
    for (int counter = 0; counter < 32768; ++counter) {
        char name[32];
        std::snprintf(name, sizeof name, "full/brp_%04x.tmp", counter);
        const int fd = open(dir.at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
    dir.write("full/in.txt", "foo");
    dir.write("keep.txt", "foo");
    RunResult r = dir.run({"-sfoo", "-rbar", "-o", "full/in.txt", "keep.txt"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "brepl: error, unable to create a temporary file name\n");
    EXPECT_EQ(r.status, 1);
    const Files files = dir.files();
    EXPECT_EQ(files.size(), 32768u + 3u); // the names taken, full/ and the two inputs
    EXPECT_EQ(files.at("full/in.txt"), "foo");
    EXPECT_EQ(files.at("keep.txt"), "foo");
}

// The counter is a signed 16-bit number that runs on from one file to the
// next, whatever their directories: past 7fff it wraps to -32768, written in
// eight digits. The failing write of the second file names the temporary
// file it was given, on one CPU and with files prepared ahead by workers.
TEST(FaultNames, CounterPast7fffTakesEightDigits) {
    ScratchDir dir;
    make_dir(dir, "full");
    for (int counter = 0; counter < 0x7fff; ++counter) {
        char name[32];
        std::snprintf(name, sizeof name, "full/brp_%04x.tmp", counter);
        const int fd = open(dir.at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
    const std::string big = repeat("foo ", 2000);
    for (int cpus : {1, 0}) {
        dir.write("full/a.txt", "foo");
        dir.write("sub/b.txt", big);
        RunOptions options;
        options.file_size_limit = 100;
        options.cpus = cpus;
        RunResult r = dir.run({"-sfoo", "-rbar", "-o", "full/a.txt", "sub/b.txt"}, options);
        EXPECT_EQ(r.out, "full/a.txt: 1 occurrence changed\n"
                         "brepl: error in writing file 'sub/brp_ffff8000.tmp' - cleaning up\n")
            << "cpus " << cpus;
        EXPECT_EQ(r.err, "") << "cpus " << cpus;
        EXPECT_EQ(r.status, 1) << "cpus " << cpus;
        const Files files = dir.files();
        EXPECT_EQ(files.size(), 0x7fffu + 4u) << "cpus " << cpus; // full/, sub/, the two inputs
        EXPECT_EQ(files.at("full/a.txt"), "bar") << "cpus " << cpus;
        EXPECT_EQ(files.at("sub/b.txt"), big) << "cpus " << cpus;
    }
}

// Records (-b) make the replacement go through the stream buffers; without
// them the output is written in large raw writes. A failure must be caught
// on both paths, whether it shows during the copy or only when the output is
// closed, and an output that just fits must not be taken for a failure. The
// runs start with SIGXFSZ at its default action, which would end them with
// the half-written output left behind: the write must fail instead.
TEST(FaultWrites, FileSizeLimitFailsTheWriteAndCleansUp) {
    const std::string hundred = "foo" + std::string(97, 'x');
    const std::string hundred_out = "bar" + std::string(97, 'x');
    const std::string big = "foo" + std::string(40000, 'x');
    const std::string named_failure = "brepl: error in writing file 'out.txt' - cleaning up\n";
    run_faults({
        {"output exactly at the limit",
         write_files({{"in.txt", hundred}}),
         {"-sfoo", "-rbar", "in.txt", "out.txt"},
         "in.txt: 1 occurrence changed\n",
         "",
         0,
         {{"in.txt", hundred}, {"out.txt", hundred_out}},
         size_limit(100)},
        {"output one byte over the limit",
         write_files({{"in.txt", hundred}}),
         {"-sfoo", "-rbar", "in.txt", "out.txt"},
         named_failure,
         "",
         1,
         {{"in.txt", hundred}},
         size_limit(99)},
        {"records: output exactly at the limit",
         write_files({{"in.txt", hundred}}),
         {"-b", "-sfoo", "-rbar", "in.txt", "out.txt"},
         "in.txt: 0x0\nin.txt: 1 occurrence changed\n",
         "",
         0,
         {{"in.txt", hundred}, {"out.txt", hundred_out}},
         size_limit(100)},
        {"records: failure seen only when the output is closed",
         write_files({{"in.txt", hundred}}),
         {"-b", "-sfoo", "-rbar", "in.txt", "out.txt"},
         "in.txt: 0x0\n" + named_failure,
         "",
         1,
         {{"in.txt", hundred}},
         size_limit(99)},
        {"records: failure during the copy",
         write_files({{"in.txt", big}}),
         {"-b", "-sfoo", "-rbar", "in.txt", "out.txt"},
         "in.txt: 0x0\n" + named_failure,
         "",
         1,
         {{"in.txt", big}},
         size_limit(100)},
        {"nothing may be written at all",
         write_files({{"in.txt", hundred}}),
         {"-sfoo", "-r", "in.txt", "out.txt"},
         named_failure,
         "",
         1,
         {{"in.txt", hundred}},
         size_limit(0)},
        {"in place, records: the temporary file is removed",
         write_files({{"a.txt", hundred}}),
         {"-b", "-o", "-sfoo", "-rbar", "a.txt"},
         "a.txt: 0x0\nbrepl: error in writing file 'brp_0000.tmp' - cleaning up\n",
         "",
         1,
         {{"a.txt", hundred}},
         size_limit(99)},
        {"in place: the temporary file is removed",
         write_files({{"a.txt", hundred}}),
         {"-o", "-sfoo", "-rbar", "a.txt"},
         "brepl: error in writing file 'brp_0000.tmp' - cleaning up\n",
         "",
         1,
         {{"a.txt", hundred}},
         size_limit(99)},
        {"in place: output that shrinks below the limit is written",
         write_files({{"a.txt", hundred}}),
         {"-o", "-sfoo", "-r", "a.txt"},
         "a.txt: 1 occurrence changed\n",
         "",
         0,
         {{"a.txt", std::string(97, 'x')}},
         size_limit(97)},
    });
}

// A device that is always full stands for a full disk: every write fails
// with ENOSPC. Given as the output through a link, it shows that only a
// regular output is ever removed.
TEST(FaultWrites, FullDevice) {
    auto input_and_link = [](const std::string& input) {
        return [input](const ScratchDir& d) {
            d.write("in.txt", input);
            ASSERT_EQ(symlink("/dev/full", d.at("full").c_str()), 0);
        };
    };
    const std::string failure = "brepl: error in writing file 'full' - cleaning up\n";
    const Files after = {{"in.txt", "a foo b"}};
    run_faults({
        {"named output",
         input_and_link("a foo b"),
         {"-f", "-sfoo", "-rbar", "in.txt", "full"},
         failure,
         "",
         1,
         after,
         {},
         false,
         link_kept("full", "/dev/full")},
        {"named output with records",
         input_and_link("a foo b"),
         {"-f", "-b", "-sfoo", "-rbar", "in.txt", "full"},
         "in.txt: 0x2\n" + failure,
         "",
         1,
         after,
         {},
         false,
         link_kept("full", "/dev/full")},
        {"named output, nothing to replace",
         input_and_link("a foo b"),
         {"-f", "-sxyz", "-rbar", "in.txt", "full"},
         failure,
         "",
         1,
         after,
         {},
         false,
         link_kept("full", "/dev/full")},
    });
    for (const Fault& f : std::vector<Fault>{
             {"filter with records",
              [](const ScratchDir&) {},
              {"-F", "-b", "-sfoo", "-rbar"},
              "",
              "stdin: 0x2\nbrepl: error in writing file to stdout\n\n",
              1,
              {}},
             {"usage text",
              [](const ScratchDir&) {},
              {},
              "",
              "brepl: error writing standard output\n",
              1,
              {}},
             {"licence",
              [](const ScratchDir&) {},
              {"-G"},
              "",
              "brepl: error writing standard output\n",
              1,
              {}},
             {"buffer display",
              [](const ScratchDir&) {},
              {"-sfoo", "-B"},
              "",
              "brepl: error writing standard output\n",
              1,
              {}},
         }) {
        SCOPED_TRACE(f.name);
        ScratchDir dir;
        RunOptions options = stdout_to("/dev/full");
        options.stdin_data = "a foo b";
        RunResult r = dir.run(f.args, options);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, f.err);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(dir.files(), Files{});
    }
}

// /proc/self/mem passes as a regular file, but its first read fails. With
// records the replacement reads through the stream buffer and must see the
// error there as well.
// A directory as standard input: the first read fails with EISDIR, also when
// standard input is only searched.
TEST(FaultReads, FilterSearchReadErrorIsFatal) {
    for (const Args& flags : {Args{}, Args{"-b"}}) {
        SCOPED_TRACE(flags.empty() ? "count only" : "with records");
        ScratchDir dir;
        make_dir(dir, "d");
        std::string command = "exec \"$0\" -F -sfoo";
        for (const std::string& f : flags) {
            command += " " + f;
        }
        RunOptions shell;
        shell.binary = "/bin/sh";
        RunResult r = dir.run({"-c", command + " < d", brepl_binary()}, shell);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "brepl: error reading stdin\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(dir.files(), (Files{{"d/", ""}}));
    }
}

TEST(FaultReads, ReadErrorWithRecordsNeverCommits) {
    struct stat st {};
    if (stat("/proc/self/mem", &st) != 0 || !S_ISREG(st.st_mode)) {
        GTEST_SKIP() << "/proc/self/mem is not a regular file here";
    }
    run_faults({
        {"named output",
         [](const ScratchDir&) {},
         {"-b", "-sfoo", "-rbar", "/proc/self/mem", "out.txt"},
         "brepl: error reading input file '/proc/self/mem' - cleaning up\n",
         "",
         1,
         {}},
        {"in place",
         [](const ScratchDir& d) {
             write_files({{"a.txt", "foo"}, {"c.txt", "foo"}})(d);
             ASSERT_EQ(symlink("/proc/self/mem", d.at("mem").c_str()), 0);
         },
         {"-b", "-o", "-sfoo", "-rbar", "a.txt", "mem", "c.txt"},
         "a.txt: 0x0\na.txt: 1 occurrence changed\n"
         "brepl: error reading input file 'mem' - cleaning up\n",
         "",
         1,
         {{"a.txt", "bar"}, {"c.txt", "foo"}},
         {},
         false,
         link_kept("mem", "/proc/self/mem")},
    });
}

// No descriptor left for an input, with nothing of the run holding one (the
// limit is the three standard descriptors): the usual "unable to open input
// file" and the next file, on one CPU and on all, in search and in place; a
// named output's input is a fatal error as ever. Standard input starts
// closed, so that the loader has a descriptor for the libraries.
TEST(FaultDescriptors, NoDescriptorForAnInputSkipsIt) {
    if (BUILT_WITH_ADDRESS_SANITIZER || BUILT_WITH_THREAD_SANITIZER) {
        GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
    }
    const std::string skipped = "brepl: unable to open input file 'a'\n"
                                "brepl: unable to open input file 'b'\n";
    struct Row {
        const char* name;
        const char* options;
        std::string out;
        std::string err;
        int status;
    };
    const Row rows[] = {
        {"search", "-sfoo a b", skipped, "", 0},
        {"in place", "-sfoo -rbar -o a b", skipped, "", 0},
        {"named output", "-sfoo -rbar a out", "", "brepl: error, unable to open input file 'a'\n",
         1},
    };
    for (const int cpus : {1, 0}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (cpus == 1 ? ", one CPU" : ", all CPUs"));
            ScratchDir dir;
            dir.write("a", "foo\n");
            dir.write("b", "foo foo\n");
            const Files before = dir.files();
            RunOptions shell;
            shell.binary = "/bin/sh";
            shell.cpus = cpus;
            const std::string command =
                std::string("exec 0<&- && ulimit -n 3 && exec \"$0\" ") + row.options;
            const RunResult r = dir.run({"-c", command, brepl_binary()}, shell);
            EXPECT_EQ(r.out, row.out);
            EXPECT_EQ(r.err, row.err);
            EXPECT_EQ(r.status, row.status);
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(dir.files(), before);
        }
    }
}

// Started with standard input and standard output closed, the program must
// not let the files it opens take descriptors 0 and 1: the per-match records
// for standard output would then be written into the output file. What
// cannot be written or read is reported, and the files are right.
TEST(FaultDescriptors, ClosedStandardDescriptorsAreReportedAndNeverReachAFile) {
    const std::string input = repeat("foo.", 50000);
    const std::string rewritten = repeat("bar.", 50000);
    const std::string no_stdout = "brepl: error writing standard output\n";
    struct Row {
        const char* name;
        std::string command;
        std::string err;
        Files after;
    };
    const Row rows[] = {
        {"named output",
         "exec \"$0\" -b -sfoo -rbar in out <&- >&-",
         no_stdout,
         {{"in", input}, {"out", rewritten}}},
        {"in place", "exec \"$0\" -b -o -sfoo -rbar in <&- >&-", no_stdout, {{"in", rewritten}}},
        {"search", "exec \"$0\" -sfoo in >&-", no_stdout, {{"in", input}}},
        {"filter",
         "exec \"$0\" -F -sfoo -rbar <&-",
         "brepl: error reading stdin\n",
         {{"in", input}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        dir.write("in", input);
        RunOptions shell;
        shell.binary = "/bin/sh";
        const RunResult r = dir.run({"-c", row.command, brepl_binary()}, shell);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.signal, 0);
        const Files files = dir.files();
        EXPECT_EQ(files.size(), row.after.size());
        for (const auto& [name, content] : row.after) {
            const auto found = files.find(name);
            ASSERT_NE(found, files.end()) << name;
            EXPECT_TRUE(found->second == content)
                << name << " holds " << found->second.size() << " bytes; it begins "
                << found->second.substr(0, 40);
        }
    }
}

} // namespace
