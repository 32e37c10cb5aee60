// Many files on several workers against the same run on one CPU (the
// sequential path): on random trees with errors in the middle, names given
// twice or through links, unreadable and special files, standard output,
// standard error, the exit status and every file left behind must be the
// same, byte for byte.
#include "support/cli.h"
#include "support/reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <random>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int usable_cpus() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Every entry below dir with what it is: type, permission bits, and the
// content of a regular file or the target of a link.
std::map<std::string, std::string> tree_of(const ScratchDir& dir) {
    std::map<std::string, std::string> tree;
    for (const auto& [name, content] : dir.files()) {
        std::string path = dir.at(name);
        if (!path.empty() && path.back() == '/') {
            path.pop_back();
        }
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            tree[name] = "gone";
            continue;
        }
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o ", static_cast<unsigned>(st.st_mode & 07777));
        std::string what = mode;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(path.c_str(), target, sizeof target);
            what += "link " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            what += "file " + content;
        } else if (S_ISDIR(st.st_mode)) {
            what += "directory";
        } else {
            what += "special";
        }
        tree[name] = what;
    }
    return tree;
}

// A tree drawn from seed, and the file names of a command line over it.
struct RandomTree {
    bool with_read_error = false; // a name that reads as an error (/proc/self/mem)
    bool with_large_file = false; // a file past the file-size limit of the run
    std::vector<std::string> names;
};

std::string random_data(std::mt19937& random, std::size_t size) {
    // Mostly "a" and "b", so that the needle "ab" is frequent, and a few
    // other bytes, NUL included.
    static const char alphabet[] = {'a', 'b', 'b', 'x', '\n', '\0', 'a', 'B'};
    std::string data(size, 'x');
    for (char& c : data) {
        c = alphabet[random() % sizeof alphabet];
    }
    return data;
}

RandomTree make_tree(const ScratchDir& dir, unsigned seed, bool in_place) {
    std::mt19937 random(seed);
    RandomTree tree;
    std::vector<std::string> pool;
    for (const char* sub : {"d0", "d1", "d1/d2"}) {
        mkdir(dir.at(sub).c_str(), 0755);
    }
    const int files = 20 + static_cast<int>(random() % 40);
    for (int i = 0; i < files; ++i) {
        static const char* const dirs[] = {"", "d0/", "d1/", "d1/d2/"};
        std::string name = dirs[random() % 4];
        name += 'f';
        name += std::to_string(i);
        std::size_t size = random() % 600;
        if (random() % 10 == 0) {
            size = 20000 + random() % 60000; // records past one file's output budget
        }
        if (random() % 12 == 0) {
            size = random() % 3 == 0 ? 0 : 1 + random() % 4;
        }
        dir.write(name, random_data(random, size), random() % 5 == 0 ? 0600 : 0644);
        pool.push_back(name);
    }
    // Other names for the same files, special files and names that fail.
    const std::string first = pool[0];
    const std::string second = pool[1];
    symlink(("../" + first).c_str(), dir.at("d0/link_to_first").c_str());
    link(dir.at(second).c_str(), dir.at("hard_link_to_second").c_str());
    mkfifo(dir.at("fifo").c_str(), 0644);
    symlink("/dev/null", dir.at("null_device").c_str());
    for (const char* extra : {"d0/link_to_first", "hard_link_to_second", "fifo", "null_device",
                              "d1", "missing", "d0/missing"}) {
        pool.push_back(extra);
    }
    pool.push_back("./" + first);
    pool.push_back("d1/../" + second);
    // The name of a temporary file that an earlier file of the run creates.
    pool.push_back("brp_0000.tmp");
    tree.with_read_error = random() % 3 == 0;
    if (tree.with_read_error) {
        symlink("/proc/self/mem", dir.at("unreadable").c_str());
        pool.push_back("unreadable");
    }
    tree.with_large_file = in_place && random() % 4 == 0;
    if (tree.with_large_file) {
        dir.write("large", repeat("ab", 100000));
        pool.push_back("large");
    }

    const int count = 30 + static_cast<int>(random() % 60);
    for (int i = 0; i < count; ++i) {
        tree.names.push_back(pool[random() % pool.size()]);
    }
    // Early in the list, so that the runs meet them among files still to
    // come: a file named twice and a name that is an earlier temporary file.
    tree.names.insert(tree.names.begin() + 1, {first, "brp_0000.tmp", first});
    return tree;
}

struct Outcome {
    RunResult result;
    std::map<std::string, std::string> tree;
};

Outcome run_on(unsigned seed, bool in_place, const Args& options, int cpus) {
    ScratchDir dir;
    const RandomTree tree = make_tree(dir, seed, in_place);
    Args args = options;
    args.insert(args.end(), tree.names.begin(), tree.names.end());
    RunOptions run;
    run.cpus = cpus;
    if (tree.with_large_file) {
        run.file_size_limit = 150000;
    }
    Outcome outcome;
    outcome.result = dir.run(args, run);
    outcome.tree = tree_of(dir);
    return outcome;
}

void expect_same_runs(bool in_place, const std::vector<Args>& option_sets) {
    if (usable_cpus() < 2) {
        GTEST_SKIP() << "one CPU: every run is the sequential one";
    }
    int ended_with_one = 0;
    int ended_with_zero = 0;
    for (unsigned seed = 1; seed <= 24; ++seed) {
        const Args& options = option_sets[seed % option_sets.size()];
        std::string trace = "seed " + std::to_string(seed);
        for (const auto& option : options) {
            trace += " " + option;
        }
        SCOPED_TRACE(trace);
        const Outcome sequential = run_on(seed, in_place, options, 1);
        for (int cpus : {3, 0}) {
            SCOPED_TRACE(cpus == 0 ? "all CPUs" : "3 CPUs");
            const Outcome parallel = run_on(seed, in_place, options, cpus);
            EXPECT_EQ(parallel.result.out, sequential.result.out);
            EXPECT_EQ(parallel.result.err, sequential.result.err);
            EXPECT_EQ(parallel.result.status, sequential.result.status);
            EXPECT_EQ(parallel.result.signal, 0);
            EXPECT_EQ(parallel.tree, sequential.tree);
        }
        ended_with_one += sequential.result.status == 1 ? 1 : 0;
        ended_with_zero += sequential.result.status == 0 ? 1 : 0;
    }
    // The trees are meant to reach both endings; a change of generator
    // that loses one would make the test weaker without failing it.
    EXPECT_GT(ended_with_one, 0);
    EXPECT_GT(ended_with_zero, 0);
}

TEST(ParallelRuns, SearchPrintsWhatTheSequentialRunPrints) {
    expect_same_runs(false, {{"-sab"}, {"-sab", "-b"}, {"-i", "-sAB", "-c16"}, {"-sab", "-x16"}});
}

// The replacement holds its own search string, so a file rewritten twice
// shows it; temporary files are named in the messages of failed writes. A
// rare needle leaves most files without a match: they are only read.
TEST(ParallelRuns, InPlaceLeavesWhatTheSequentialRunLeaves) {
    expect_same_runs(true, {{"-o", "-sab", "-rabab"},
                            {"-o", "-sab", "-rX", "-b"},
                            {"-o", "-sb", "-r"},
                            {"-o", "-saxBa", "-raxBaaxBa"},
                            {"-o", "-saxBa", "-rX", "-b"}});
}

// Files read, files mapped on one thread and files split across workers,
// mixed in one run, each against the reference built from its own bytes:
// one CPU and all of them must both print it, file by file.
TEST(ParallelRuns, MixedSizesPrintWhatTheReferenceFinds) {
    struct Form {
        Args options;
        reference::RecordFlags flags;
        bool records;
    };
    const Form forms[] = {
        {{"-b"}, {true, true, false, false, 0}, true},
        {{"-c16"}, {true, false, true, false, 16}, true},
        {{"-b", "-c40"}, {true, true, true, false, 40}, true},
        {{"-x16"}, {true, false, false, true, 16}, true},
        {{"-h", "-b", "-x32"}, {false, true, false, true, 32}, true},
        {{"-h"}, {false, false, false, false, 0}, false},
    };
    // Above this a file is split across workers (two worker shares).
    const std::size_t split_size = 8 << 20;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937 random(seed);
        const Form& form = forms[seed % std::size(forms)];
        const bool ignore_case = seed % 2 == 0;
        const std::string pattern = ignore_case ? "aB" : "ab";
        ScratchDir dir;
        Args args = form.options;
        if (ignore_case) {
            args.push_back("-i");
        }
        args.push_back("-s" + pattern);
        std::string expected;
        const int files = 8 + static_cast<int>(random() % 8);
        for (int i = 0; i < files; ++i) {
            std::string name = "f";
            name += std::to_string(i);
            std::string data;
            if (i == files / 2) { // mapped and split
                data = std::string(split_size + random() % (3 << 20), 'x');
            } else if (random() % 3 == 0) { // mapped, on one thread
                data = std::string((256 << 10) + random() % (3 << 20), 'x');
            } else {
                data = random_data(random, random() % 600);
            }
            // Rare matches in the large files, also across chunk and block
            // edges and at both ends.
            if (data.size() > 1000) {
                for (int k = 0; k < 30; ++k) {
                    const std::size_t at = random() % (data.size() - 1);
                    data.replace(at, 2, random() % 2 == 0 ? "ab" : "Ab");
                }
                for (std::size_t edge = 1 << 20; edge < data.size(); edge += 1 << 20) {
                    data.replace(edge - 1, 2, "ab");
                }
                data.replace(0, 2, "ab");
                data.replace(data.size() - 2, 2, "aB");
            }
            dir.write(name, data);
            args.push_back(name);
            expected += reference::search_output(form.flags, form.records, name.c_str(), data,
                                                 pattern, ignore_case);
        }
        for (int cpus : {1, 0}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << args[0] << ", "
                                            << (cpus == 1 ? "one CPU" : "all CPUs"));
            RunOptions run;
            run.cpus = cpus;
            const RunResult result = dir.run(args, run);
            EXPECT_TRUE(result.out == expected)
                << "first difference at byte "
                << std::mismatch(result.out.begin(), result.out.end(), expected.begin(),
                                 expected.end())
                           .first -
                       result.out.begin();
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
        }
    }
}

// In place over many files at once, each against the reference built from
// its own bytes: enough files that the workers close the replaced inputs
// while later files are renamed, some large enough to be mapped or split.
// From the third seed on, most files hold no match, and those that do hold
// few, often at either end.
TEST(ParallelRuns, InPlaceLeavesWhatTheReferenceMakes) {
    const std::size_t split_size = 8 << 20;
    for (unsigned seed = 1; seed <= 4; ++seed) {
        const bool rare = seed > 2;
        for (int cpus : {1, 0}) {
            SCOPED_TRACE(testing::Message()
                         << "seed " << seed << ", " << (cpus == 1 ? "one CPU" : "all CPUs"));
            ScratchDir dir;
            Args args = {"-o", "-sab", "-rXYZ"};
            std::string expected_out;
            std::map<std::string, std::string> expected_files;
            std::mt19937 files_random(seed);
            const int files = 150 + static_cast<int>(files_random() % 100);
            for (int i = 0; i < files; ++i) {
                const std::string name = "f" + std::to_string(i);
                std::string data;
                if (i == files / 2) {
                    data = std::string(split_size + files_random() % (1 << 20), 'x');
                } else if (files_random() % 40 == 0) {
                    data = std::string((256 << 10) + files_random() % (1 << 20), 'x');
                } else {
                    data = random_data(files_random, files_random() % 600);
                }
                if (rare) {
                    // No "a" left, then a match in one file of five: at the
                    // first byte, ending at the last, or anywhere.
                    std::replace(data.begin(), data.end(), 'a', 'x');
                    if (data.size() >= 2 && files_random() % 5 == 0) {
                        const std::size_t last = data.size() - 2;
                        const std::size_t at = files_random() % 3 == 0 ? 0
                                               : files_random() % 2 == 0
                                                   ? last
                                                   : files_random() % (last + 1);
                        data.replace(at, 2, "ab");
                    }
                } else if (data.size() > 1000) {
                    for (int k = 0; k < 30; ++k) {
                        data.replace(files_random() % (data.size() - 1), 2, "ab");
                    }
                }
                dir.write(name, data);
                args.push_back(name);
                const auto taken = reference::replaced(data, "ab", false);
                expected_files[name] = reference::replace(data, "ab", "XYZ", taken);
                if (!taken.empty()) {
                    expected_out += name + ": " + std::to_string(taken.size()) + " occurrence" +
                                    (taken.size() == 1 ? "" : "s") + " changed\n";
                }
            }
            RunOptions run;
            run.cpus = cpus;
            const RunResult result = dir.run(args, run);
            EXPECT_EQ(result.out, expected_out);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
            EXPECT_TRUE(dir.files() == expected_files);
        }
    }
}

} // namespace
