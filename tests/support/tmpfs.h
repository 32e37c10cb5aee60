// A tmpfs for the tests: a file system that allocates a page to a hole read
// through a shared mapping, and that can be made full. Mounted in a scratch
// directory of its own where the test may mount (root), else a scratch
// directory in /dev/shm, which no test may fill. Tests only.
#pragma once

#include "support/cli.h"

#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

struct Tmpfs {
    ScratchDir outer;
    bool mounted = false;
    std::unique_ptr<ScratchDir> dir; // the scratch directory on the tmpfs, null when none
    std::string skipped;             // why there is none

    // size: the mount's size in bytes; own_mount: only a mount of the
    // test's own will do (one to fill).
    explicit Tmpfs(std::size_t size, bool own_mount = false) {
        const std::string options = "size=" + std::to_string(size) + ",mode=0700";
        if (geteuid() == 0 &&
            mount("tmpfs", outer.path.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted = true;
            dir = std::make_unique<ScratchDir>(outer.path);
            return;
        }
        if (own_mount) {
            skipped = "no tmpfs of the test's own can be mounted here (needs root)";
            return;
        }
        struct statfs fs;
        if (statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994 ||
            access("/dev/shm", W_OK) != 0) {
            skipped = "no tmpfs can be mounted and /dev/shm is no writable tmpfs";
            return;
        }
        dir = std::make_unique<ScratchDir>("/dev/shm");
    }
    ~Tmpfs() {
        dir.reset();
        if (mounted)
            umount2(outer.path.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
};
