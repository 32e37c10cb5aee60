// In place, a file is read up to its first occurrence before anything is
// written for it: one without an occurrence is only read. Nothing is created
// or removed in its directory, so neither a directory it cannot write nor a
// full file system stops the run for it, and the directory's times stay.
// Where the first occurrence lies (the first byte, the last, across the
// read size, across a chunk of a mapped file, in a file split across the
// CPUs) must not change a byte of what is written. Each run on one CPU and
// on all of them, against the bytes expected.
#include "support/cli.h"
#include "support/other_user.h"
#include "support/reference.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const Args kReplace = {"-o", "-sneedle", "-rNEEDLE!"};

std::string changed(const std::string& name, std::size_t count = 1) {
    return name + ": " + std::to_string(count) + " occurrence" + (count == 1 ? "" : "s") +
           " changed\n";
}

void make_dir(const ScratchDir& dir, const std::string& name) {
    ASSERT_EQ(mkdir(dir.at(name).c_str(), 0755), 0) << name;
}

// The files a run over unchanged and changed files must leave, and what it
// prints: the changed files rewritten, in order.
struct Tree {
    Files before;
    Args names;
    Files after;
    std::string out;
};

// a/ holds files with the needle, quiet/ files without; listed mixed.
Tree mixed_tree(const std::string& quiet) {
    Tree t;
    for (int i = 0; i < 6; ++i) {
        const std::string changing = "a/c" + std::to_string(i);
        const std::string unchanged = quiet + "/u" + std::to_string(i);
        t.before[changing] = "a needle " + std::to_string(i) + "\n";
        t.after[changing] = "a NEEDLE! " + std::to_string(i) + "\n";
        t.before[unchanged] = "nothing to see " + std::to_string(i) + "\n";
        t.after[unchanged] = t.before[unchanged];
        t.names.push_back(unchanged);
        t.names.push_back(changing);
        t.out += changed(changing);
    }
    return t;
}

void write_tree(const ScratchDir& dir, const Tree& t) {
    for (const auto& [name, bytes] : t.before) {
        dir.write(name, bytes);
    }
}

Args with_names(const Args& options, const Args& names) {
    Args args = options;
    args.insert(args.end(), names.begin(), names.end());
    return args;
}

// Files without a match in a directory the run may not write: the other
// files are rewritten and the run ends with status 0, on one CPU and on all.
TEST(UnchangedFiles, DirectoryThatCannotBeWrittenIsOnlyRead) {
    static const OtherUser user;
    const bool as_other_user = geteuid() == 0;
    if (as_other_user && !user.available()) {
        GTEST_SKIP() << "running as root: " << user.why_not;
    }
    for (int cpus : {1, 0}) {
        SCOPED_TRACE(cpus == 1 ? "one CPU" : "all CPUs");
        ScratchDir dir;
        make_dir(dir, "a");
        make_dir(dir, "ro");
        const Tree t = mixed_tree("ro");
        write_tree(dir, t);
        RunOptions options;
        options.cpus = cpus;
        if (as_other_user) {
            chmod(dir.path.c_str(), 0777);
            chmod(dir.at("a").c_str(), 0777);
            options = user.options(options);
        }
        ASSERT_EQ(chmod(dir.at("ro").c_str(), 0555), 0);
        const RunResult r = dir.run(with_names(kReplace, t.names), options);
        chmod(dir.at("ro").c_str(), 0755);
        EXPECT_EQ(r.out, t.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        Files after = t.after;
        after["a/"] = "";
        after["ro/"] = "";
        EXPECT_EQ(dir.files(), after);
    }
}

// A file system of a given size mounted on a directory of the scratch
// directory while the object lives; mounted is false where that is refused.
struct SmallFileSystem {
    std::string path;
    bool mounted = false;
    SmallFileSystem(const ScratchDir& dir, const std::string& name, const std::string& size)
        : path(dir.at(name)) {
        mkdir(path.c_str(), 0755);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted) {
            umount2(path.c_str(), MNT_DETACH);
        }
    }
};

// Files without a match on a file system with no byte free: a copy of
// them could not be written, and none is made.
TEST(UnchangedFiles, FullFileSystemIsOnlyRead) {
    for (int cpus : {1, 0}) {
        SCOPED_TRACE(cpus == 1 ? "one CPU" : "all CPUs");
        ScratchDir dir;
        SmallFileSystem fs(dir, "full", "1m");
        if (!fs.mounted) {
            GTEST_SKIP() << "cannot mount a small file system here";
        }
        make_dir(dir, "a");
        const Tree t = mixed_tree("full");
        write_tree(dir, t);
        // Whatever room is left goes to one filler file.
        const std::string filler = dir.at("full/filler");
        FILE* f = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
               std::fflush(f) == 0) {
        }
        std::fclose(f);
        std::string filled;
        {
            FILE* in = std::fopen(filler.c_str(), "rb");
            ASSERT_NE(in, nullptr);
            char buffer[4096];
            std::size_t got;
            while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
                filled.append(buffer, got);
            }
            std::fclose(in);
        }
        RunOptions options;
        options.cpus = cpus;
        const RunResult r = dir.run(with_names(kReplace, t.names), options);
        EXPECT_EQ(r.out, t.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        Files after = t.after;
        after["a/"] = "";
        after["full/"] = "";
        after["full/filler"] = filled;
        EXPECT_TRUE(dir.files() == after);
    }
}

// A directory none of whose files match keeps its modification and change
// times: nothing was created or removed in it.
TEST(UnchangedFiles, DirectoryTimesStayWhereNothingMatched) {
    for (int cpus : {1, 0}) {
        SCOPED_TRACE(cpus == 1 ? "one CPU" : "all CPUs");
        ScratchDir dir;
        make_dir(dir, "a");
        make_dir(dir, "quiet");
        const Tree t = mixed_tree("quiet");
        write_tree(dir, t);
        // Dated in the past, and a clock tick or more before the run, so
        // that any entry made or removed by it shows in both times.
        const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.at("quiet").c_str(), past, 0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        struct stat before {};
        ASSERT_EQ(stat(dir.at("quiet").c_str(), &before), 0);
        RunOptions options;
        options.cpus = cpus;
        const RunResult r = dir.run(with_names(kReplace, t.names), options);
        EXPECT_EQ(r.out, t.out);
        EXPECT_EQ(r.status, 0);
        struct stat after {};
        ASSERT_EQ(stat(dir.at("quiet").c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
        // The other directory did change.
        struct stat changed_dir {};
        ASSERT_EQ(stat(dir.at("a").c_str(), &changed_dir), 0);
        EXPECT_NE(changed_dir.st_mtim.tv_sec, 1000000000);
    }
}

// The first occurrence anywhere in a file: its place decides where the read
// stops, never what is written. Every file also holds later occurrences, and
// each stands among files without one.
TEST(UnchangedFiles, FirstOccurrenceAnywhereGivesThePlainReplacement) {
    struct Place {
        const char* what;
        std::size_t size;
        std::size_t at; // where the first occurrence starts
    };
    const std::size_t needle = 6;
    const Place places[] = {
        {"at the first byte", 600, 0},
        {"ending at the last byte", 600, 600 - needle},
        {"the whole file", needle, 0},
        {"across the read size", (256 << 10) + 5000, (256 << 10) - 3},
        {"ending at the last byte of a mapped file", 3 << 20, (3 << 20) - needle},
        {"across a chunk of a mapped file", 3 << 20, (2 << 20) - 2},
        {"in the first chunk of a split file", 12 << 20, 5000},
        {"across the first chunk of a split file", 12 << 20, (2 << 20) - 3},
        {"in the last chunk of a split file", 12 << 20, (12 << 20) - 100},
        {"across a chunk of a split file", 12 << 20, (6 << 20) - 4},
    };
    const std::string hay = "hay and straw\n";
    auto filled = [&](std::size_t size) {
        std::string data;
        while (data.size() < size) {
            data += hay;
        }
        data.resize(size);
        return data;
    };
    const reference::RecordFlags offsets = {true, true, false, false, 0};
    for (bool records : {false, true}) {
        for (int cpus : {1, 0}) {
            SCOPED_TRACE(std::string(records ? "-b, " : "") + (cpus == 1 ? "one CPU" : "all CPUs"));
            ScratchDir dir;
            Args args = kReplace;
            if (records) {
                args.push_back("-b");
            }
            std::string out;
            Files after;
            int n = 0;
            for (const Place& p : places) {
                const std::string name = "f" + std::to_string(n++);
                std::string data = filled(p.size);
                data.replace(p.at, needle, "needle");
                // Later occurrences, where there is room.
                for (std::size_t later = p.at + 1000; later + needle <= p.size;
                     later += p.size / 3 + 7) {
                    data.replace(later, needle, "needle");
                }
                const std::string quiet = "q" + std::to_string(n) + "_" + name;
                const std::string nothing = filled(p.size);
                dir.write(name, data);
                dir.write(quiet, nothing);
                args.push_back(quiet);
                args.push_back(name);
                const auto taken = reference::replaced(data, "needle", false);
                ASSERT_FALSE(taken.empty()) << p.what;
                ASSERT_EQ(taken.front(), static_cast<std::int64_t>(p.at)) << p.what;
                after[name] = reference::replace(data, "needle", "NEEDLE!", taken);
                after[quiet] = nothing;
                if (records) {
                    out += reference::replace_records(offsets, name.c_str(), data, "needle", taken);
                }
                out += changed(name, taken.size());
            }
            RunOptions options;
            options.cpus = cpus;
            const RunResult r = dir.run(args, options);
            EXPECT_TRUE(r.out == out) << r.out.substr(0, 400);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(dir.files() == after);
        }
    }
}

} // namespace
