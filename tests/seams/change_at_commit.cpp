// Test build only: changes an input at the start of the first commit, after
// its replacement has read it and before the rename over it. The file
// seam_change in the current directory says how: "append NAME" adds bytes
// to NAME, "replace NAME" puts another file in NAME's place. The seam acts
// once and removes seam_change. The shipped binary has no such seam.
#include "modes/interrupt.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr char APPENDED[] = "appended meanwhile\n";
constexpr char REPLACEMENT[] = "another file\n";

void write_to(const std::string& name, int flags, const char* text) {
    const int fd = open(name.c_str(), flags, 0644);
    if (fd >= 0) {
        (void)!write(fd, text, std::strlen(text));
        close(fd);
    }
}

} // namespace

void commit_started() {
    std::FILE* f = std::fopen("seam_change", "r");
    if (f == nullptr) {
        return;
    }
    char how[16] = "";
    char name[4096] = "";
    const bool read = std::fscanf(f, "%15s %4095s", how, name) == 2;
    std::fclose(f);
    unlink("seam_change");
    if (!read) {
        return;
    }
    if (std::strcmp(how, "append") == 0) {
        write_to(name, O_WRONLY | O_APPEND, APPENDED);
    } else if (std::strcmp(how, "replace") == 0) {
        const std::string other = std::string(name) + ".other";
        write_to(other, O_WRONLY | O_CREAT | O_EXCL, REPLACEMENT);
        std::rename(other.c_str(), name);
    }
}

void commit_ending() {}
