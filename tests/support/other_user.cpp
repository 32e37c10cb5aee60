#include "support/other_user.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The largest range of ids that the user namespace maps, from
// /proc/self/uid_map or gid_map, as [first, end); all ids where the file
// cannot be read.
std::pair<std::uint64_t, std::uint64_t> mapped_ids(const char* map) {
    std::pair<std::uint64_t, std::uint64_t> best = {0, 0xffffffffu};
    std::ifstream in(map);
    std::uint64_t inside = 0, outside = 0, count = 0, most = 0;
    bool read_any = false;
    while (in >> inside >> outside >> count) {
        if (!read_any || count > most) {
            best = {inside, inside + count};
            most = count;
            read_any = true;
        }
    }
    return best;
}

// Whether a process of this namespace has id as one of its user or group ids.
bool held_by_a_process(std::uint64_t id) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return true;
    }
    bool held = false;
    while (const dirent* entry = readdir(proc)) {
        if (held) {
            break;
        }
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) != 0 && line.rfind("Gid:", 0) != 0) {
                continue;
            }
            std::istringstream fields(line.substr(4));
            std::uint64_t value = 0;
            while (fields >> value) {
                held = held || value == id;
            }
        }
    }
    closedir(proc);
    return held;
}

// An id free as user and as group, or -1. The search covers the upper half
// of what the namespace maps (kept within an int, as RunOptions takes it),
// starting at a point given by the process id, so that test processes
// running at the same time try different ids.
long unused_id() {
    const auto users = mapped_ids("/proc/self/uid_map");
    const auto groups = mapped_ids("/proc/self/gid_map");
    const std::uint64_t lo = std::max(users.first, groups.first);
    const std::uint64_t end = std::min(users.second, groups.second);
    if (end < lo + 8) {
        return -1;
    }
    // The last two ids of a range are often nobody and the invalid id.
    std::uint64_t first = lo + (end - lo) / 2;
    std::uint64_t last = end - 3;
    if (last > INT_MAX) {
        last = INT_MAX;
        first = std::max(lo, last - (std::uint64_t{1} << 30));
    }
    const std::uint64_t span = last - first + 1;
    // Process ids are below 2^22, so steps of that size keep two live
    // processes apart where the span allows.
    constexpr std::uint64_t kStep = std::uint64_t{1} << 22;
    const auto start = static_cast<std::uint64_t>(getpid());
    for (std::uint64_t attempt = 0; attempt < 64; ++attempt) {
        const std::uint64_t id = first + (start + attempt * kStep + attempt) % span;
        if (getpwuid(static_cast<uid_t>(id)) == nullptr &&
            getgrgid(static_cast<gid_t>(id)) == nullptr && !held_by_a_process(id)) {
            return static_cast<long>(id);
        }
    }
    return -1;
}

// The first directory on the way to path (path included) that other users
// cannot enter, or "" when there is none.
std::string closed_on_the_way(const std::filesystem::path& path) {
    std::filesystem::path at;
    for (const auto& part : path) {
        at /= part;
        struct stat st {};
        if (stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) {
            return at.string();
        }
    }
    return "";
}

} // namespace

OtherUser::OtherUser(const std::string& original) {
    if (geteuid() != 0) {
        why_not = "needs root to run the binary as another user";
        return;
    }
    const long id = unused_id();
    if (id < 0) {
        why_not = "no user id is free here for a run as another user";
        return;
    }
    uid = static_cast<uid_t>(id);
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    if (const std::string closed = closed_on_the_way(temp); !closed.empty()) {
        why_not = "other users cannot enter " + closed +
                  (closed == temp.string() ? "" : ", on the way to " + temp.string());
        return;
    }
    std::string dir = (temp / "brepl-other-user-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        why_not = "cannot make a directory in " + temp.string();
        return;
    }
    const std::string copy = dir + "/" + std::filesystem::path(original).filename().string();
    std::error_code failed;
    std::filesystem::copy_file(original, copy, failed);
    if (failed || chmod(dir.c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) {
        std::filesystem::remove_all(dir, failed);
        why_not = "cannot copy " + original + " to " + dir;
        return;
    }
    binary = copy;
    const RunResult probe = run_brepl({"-B", "-sa"}, dir, options());
    if (probe.status != 0) {
        binary.clear();
        std::filesystem::remove_all(dir, failed);
        why_not = "user " + std::to_string(uid) + " cannot run " + copy + " (status " +
                  std::to_string(probe.status) + ")";
    }
}

OtherUser::~OtherUser() {
    if (!binary.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(binary).parent_path(), ignored);
    }
}

RunOptions OtherUser::options(RunOptions base) const {
    base.binary = binary;
    base.user = static_cast<int>(uid);
    return base;
}
