// Random command lines through the real binary, some of them with writes
// that fail: whatever the words hold, the program ends with status 0 or 1
// and never on a signal, says why whenever it ends with 1, and leaves the
// files alone unless a replacement was asked for; after a replacement no
// temporary file is left behind.
#include "support/cli.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// A text file, a file in a subdirectory, and a binary file whose content is
// drawn anew for each command line: random bytes with the words and line
// ends that the command lines look for mixed in.
void write_fixture(const ScratchDir& dir, std::mt19937& rng) {
    dir.write("a.txt", "foo bar foo\nFOO\r\nline two\n");
    dir.write("sub/c.txt", "in a directory: foo");
    const char* const pieces[] = {"foo", "FOO", "oo", "\r\n", "\n", ":"};
    std::string bytes;
    const int length = std::uniform_int_distribution<int>(0, 3000)(rng);
    while (static_cast<int>(bytes.size()) < length) {
        const int pick = std::uniform_int_distribution<int>(0, 9)(rng);
        if (pick < 6) {
            bytes += pieces[pick];
        } else {
            bytes += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
        }
    }
    dir.write("b.bin", bytes);
}

class WordMaker {
  public:
    explicit WordMaker(unsigned seed) : rng_(seed) {}

    // Half of the command lines start from one that works, so that the
    // random words also reach the modes and not only the option checks.
    Args command_line() {
        Args args;
        if (pick(0, 1) == 0) {
            args = one_of<Args>({
                {"-sfoo", "a.txt", "b.bin"},
                {"-sfoo", "-rbar", "a.txt", "out.txt"},
                {"-sfoo", "-rX", "-o", "a.txt", "b.bin", "sub/c.txt"},
                {"-F", "-sfoo", "-rbar"},
                {"-du", "-o", "a.txt"},
                {"-sfoo", "-b", "-c20", "a.txt", "b.bin", "sub"},
            });
        }
        for (int n = pick(0, args.empty() ? 7 : 2); n > 0; --n) {
            const auto at = static_cast<std::ptrdiff_t>(pick(0, static_cast<int>(args.size())));
            args.insert(args.begin() + at, word());
        }
        return args;
    }

  private:
    int pick(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(rng_);
    }

    template <class T> const T& one_of(const std::vector<T>& choices) {
        return choices[static_cast<std::size_t>(pick(0, static_cast<int>(choices.size()) - 1))];
    }

    // Text for an attached argument or a pattern.
    std::string argument() {
        switch (pick(0, 8)) {
        case 0:
            return "";
        case 1:
            return one_of<std::string>({"foo", "FOO", "o", "oo", "\n", "bar"});
        case 2: // colon escapes, valid and not
            return one_of<std::string>({":000", ":x0a", ":013:010", "::", ":::", ":12", ":x",
                                        ":xg1", ":-01", ": 65", ":999", "a:1", ":X0D:X0A"});
        case 3: // numbers, as for -c and -x
            return one_of<std::string>({"16", "512", "15", "513", "0x20", "-1", "99999999999999",
                                        "017", "1e3", " 20", "20 "});
        case 4: // long: at, past and far past the longest pattern
            return std::string(static_cast<std::size_t>(one_of<int>({127, 128, 129, 5000})),
                               static_cast<char>(one_of<int>({'o', 'x', ':', 0xE9})));
        case 5: { // bytes 0x80 to 0xFF
            std::string s;
            for (int n = pick(1, 8); n > 0; --n) {
                s += static_cast<char>(pick(0x80, 0xFF));
            }
            return s;
        }
        case 6:
            return one_of<std::string>({"u", "d", "du", "ud", "uu"});
        default: { // any printable bytes
            std::string s;
            for (int n = pick(1, 6); n > 0; --n) {
                s += static_cast<char>(pick(0x21, 0x7E));
            }
            return s;
        }
        }
    }

    std::string word() {
        switch (pick(0, 9)) {
        case 0:
            return "";
        case 1:
            return one_of<std::string>({"-", "--", "--help", "---", "-:", "-|"});
        case 2:
        case 3: // a file name, existing or not
            return one_of<std::string>(
                {"a.txt", "b.bin", "sub/c.txt", "sub", "missing", "out.txt", "sub/out", "."});
        case 4:
            return argument();
        default: { // option letters, several per word, the last one maybe with an argument
            // Mostly real option letters, now and then one that is not.
            const std::string letters = "ssrriiBffoocxxbblhhduFGz?";
            std::string w = "-";
            for (int n = pick(1, 4); n > 0; --n) {
                w += letters[static_cast<std::size_t>(
                    pick(0, static_cast<int>(letters.size()) - 1))];
            }
            if (pick(0, 2) != 0) {
                w += argument();
            }
            return w;
        }
        }
    }

    std::mt19937 rng_;
};

// A replacement can only be asked for by an option word holding r, d or u.
bool may_replace(const Args& args) {
    for (const std::string& a : args) {
        if (a.size() > 1 && a[0] == '-' && a.find_first_of("rdu") != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string shown(const Args& args) {
    std::string s;
    for (const std::string& a : args) {
        s += " [" +
             (a.size() > 40 ? a.substr(0, 40) + "...(" + std::to_string(a.size()) + ")" : a) + "]";
    }
    return s;
}

TEST(HostileCommandLine, EndsCleanlyAndTouchesOnlyWhatItMay) {
    WordMaker maker(20261222);
    std::mt19937 content_rng(7);
    for (int round = 0; round < 300; ++round) {
        const Args args = maker.command_line();
        SCOPED_TRACE("brepl" + shown(args));
        ScratchDir dir;
        write_fixture(dir, content_rng);
        const Files before = dir.files();
        RunOptions options;
        options.stdin_data = round % 2 == 0 ? "" : "stdin with foo and FOO\n";
        // Now and then the writes fail too: a small file size limit, or a
        // standard output that is always full.
        if (round % 5 == 4) {
            options.file_size_limit = 200;
        } else if (round % 7 == 6) {
            options.stdout_path = "/dev/full";
        }
        const RunResult r = dir.run(args, options);

        ASSERT_EQ(r.signal, 0);
        ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status;
        // Status 1 always comes with a reason; status 0 never with a fatal one.
        if (r.status == 1) {
            EXPECT_TRUE(r.err.find("brepl: ") != std::string::npos ||
                        r.out.find("brepl: ") != std::string::npos)
                << "silent failure";
        } else {
            EXPECT_EQ(r.err.find("brepl: "), std::string::npos) << r.err;
        }
        const Files after = dir.files();
        if (!may_replace(args)) {
            EXPECT_TRUE(after == before) << "files changed without a replacement";
        } else {
            for (const auto& [name, content] : after) {
                EXPECT_EQ(name.find("brp_"), std::string::npos) << "left behind: " << name;
            }
        }
    }
}

} // namespace
