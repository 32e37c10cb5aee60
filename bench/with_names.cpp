// with_names LIST PROGRAM [ARGUMENT...]
//
// Runs PROGRAM with its arguments followed by every line of LIST, one
// argument per line. The many-file benchmarks give 20,000 names to each
// command; expanded by the shell ("$(cat LIST)"), the list costs a fork, a
// read through a pipe and the splitting of 900 KB of words, some 15 ms that
// every command would be charged alike and that hyperfine does not take
// off. This reads the list and replaces itself with PROGRAM, so that the
// timed run is the command's own (its start with that many arguments
// included).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int fail(const char* what, const char* name) {
    std::fprintf(stderr, "with_names: %s '%s': %s\n", what, name, std::strerror(errno));
    return 127;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: with_names LIST PROGRAM [ARGUMENT...]\n");
        return 127;
    }
    std::FILE* list = std::fopen(argv[1], "r");
    if (list == nullptr) {
        return fail("cannot open", argv[1]);
    }
    std::string text;
    char block[1 << 16];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, list)) > 0) {
        text.append(block, got);
    }
    if (std::ferror(list) || std::fclose(list) != 0) {
        return fail("cannot read", argv[1]);
    }

    std::vector<char*> arguments(argv + 2, argv + argc);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            text[end] = '\0'; // text keeps its terminator: end may be size()
            arguments.push_back(&text[start]);
        }
        start = end + 1;
    }
    arguments.push_back(nullptr);
    execvp(arguments[0], arguments.data());
    return fail("cannot run", arguments[0]);
}
