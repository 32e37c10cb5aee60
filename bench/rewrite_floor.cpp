// rewrite_floor LIST THREADS PATTERN REPLACEMENT
//
// The parallel floor of an in-place run over many files: what the file
// system itself takes to rewrite them when nothing is ordered. THREADS
// threads take the names of LIST 200 at a time, as xargs -n 200 hands them
// out, and each rewrites its files one after the other with the calls any
// rewrite makes: open and read the file, and when PATTERN occurs, create a
// copy beside it exclusively, write the replaced text, give it the file's
// mode, close the file and rename the copy over it. No order between the
// threads, no messages, no attributes beyond the mode: the pace of a rewrite
// that keeps no order at all. On the benchmark's 20,000 files neither more
// threads nor freeing the replaced files on other threads lowers it (see
// docs/performance.md, "Many files on several CPUs"); on a tree of
// fewer than 200 files per thread, some threads have none. Prints nothing;
// exits 1 at the first failure.
#include "common/write_all.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t NAMES_AT_A_TIME = 200;

std::atomic<bool> failed{false};

void fail(const char* what, const std::string& name) {
    std::fprintf(stderr, "rewrite_floor: %s '%s': %s\n", what, name.c_str(), std::strerror(errno));
    failed = true;
}

bool read_all(int fd, std::string& text) {
    char block[1 << 16];
    for (;;) {
        const ssize_t got = read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0;
        }
        text.append(block, static_cast<std::size_t>(got));
    }
}

// text with every occurrence of pattern, left to right, replaced; false when
// there is none.
bool replaced(const std::string& text, const std::string& pattern, const std::string& replacement,
              std::string& out) {
    out.clear();
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(pattern, from)) != std::string::npos;
         from = at + pattern.size()) {
        out.append(text, from, at - from);
        out += replacement;
    }
    if (from == 0) {
        return false;
    }
    out.append(text, from, std::string::npos);
    return true;
}

void rewrite(const std::string& name, std::size_t number, const std::string& pattern,
             const std::string& replacement, std::string& text, std::string& out) {
    const int input = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        return fail("cannot open", name);
    }
    struct stat about;
    text.clear();
    if (fstat(input, &about) != 0 || !read_all(input, text)) {
        close(input);
        return fail("cannot read", name);
    }
    if (!replaced(text, pattern, replacement, out)) {
        close(input);
        return;
    }
    const std::string copy = name + ".floor" + std::to_string(number);
    const int output = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (output < 0) {
        close(input);
        return fail("cannot create", copy);
    }
    const bool written =
        write_all(output, out.data(), out.size()) && fchmod(output, about.st_mode & 07777) == 0;
    if (close(output) != 0 || !written) {
        close(input);
        unlink(copy.c_str());
        return fail("cannot write", copy);
    }
    close(input);
    if (rename(copy.c_str(), name.c_str()) != 0) {
        unlink(copy.c_str());
        return fail("cannot rename over", name);
    }
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 5 || std::atoi(argv[2]) < 1 || argv[3][0] == '\0') {
        std::fprintf(stderr, "usage: rewrite_floor LIST THREADS PATTERN REPLACEMENT\n");
        return 1;
    }
    std::vector<std::string> names;
    {
        const int list = open(argv[1], O_RDONLY | O_CLOEXEC);
        std::string text;
        if (list < 0 || !read_all(list, text)) {
            fail("cannot read", argv[1]);
            return 1;
        }
        close(list);
        for (std::size_t from = 0, end; from < text.size(); from = end + 1) {
            end = text.find('\n', from);
            if (end == std::string::npos) {
                end = text.size();
            }
            if (end > from) {
                names.emplace_back(text, from, end - from);
            }
        }
    }
    const std::string pattern = argv[3];
    const std::string replacement = argv[4];
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int i = std::atoi(argv[2]); i > 0; --i) {
        threads.emplace_back([&] {
            std::string text, out;
            for (;;) {
                const std::size_t first = next.fetch_add(NAMES_AT_A_TIME);
                if (first >= names.size() || failed) {
                    return;
                }
                const std::size_t end = std::min(names.size(), first + NAMES_AT_A_TIME);
                for (std::size_t n = first; n < end && !failed; ++n) {
                    rewrite(names[n], n, pattern, replacement, text, out);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return failed ? 1 : 0;
}
