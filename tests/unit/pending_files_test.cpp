// The table of removable files that the interrupt handler empties: it
// removes exactly the files the run created or opened and still holds, never
// a name that has become another file, and no file created while it runs
// survives.
#include "common/pending_files.h"
#include "support/cli.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::unique_ptr<PendingFiles> fresh_table() {
    return std::make_unique<PendingFiles>();
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(PendingFiles, CreatesExclusivelyAndRefusesWhatCannotBeRecorded) {
    ScratchDir dir;
    auto table = fresh_table();
    int slot = -1;
    const int fd = create_pending(*table, dir.at("t0").c_str(), 0600, &slot);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(mode_of(dir.at("t0")) & 07777, 0600u);
    EXPECT_EQ(table->slots[slot].state.load(), PendingSlot::CREATED);

    struct Case {
        const char* what;
        std::string path;
        int error;
    };
    dir.write("existing", "keep\n");
    const std::string too_long = dir.at(std::string(PENDING_NAME_SIZE, 'x'));
    for (const Case& c : {Case{"existing name", dir.at("existing"), EEXIST},
                          Case{"name longer than any path", too_long, ENAMETOOLONG}}) {
        SCOPED_TRACE(c.what);
        int other = -1;
        errno = 0;
        EXPECT_EQ(create_pending(*table, c.path.c_str(), 0600, &other), -1);
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(dir.read("existing"), "keep\n");

    remove_all_pending(*table);
    EXPECT_FALSE(dir.exists("t0"));
    errno = 0;
    EXPECT_EQ(create_pending(*table, dir.at("t1").c_str(), 0600, &slot), -1);
    EXPECT_EQ(errno, ECANCELED) << "a stopping run creates nothing more";
    EXPECT_FALSE(dir.exists("t1"));
    errno = 0;
    EXPECT_FALSE(record_pending(*table, dir.at("existing").c_str(), 1, 1, &slot));
    EXPECT_EQ(errno, ECANCELED) << "nor records anything more";
    EXPECT_EQ(dir.files(), (std::map<std::string, std::string>{{"existing", "keep\n"}}));
}

// A name of exactly PATH_MAX bytes has no room for its terminating zero: it
// is refused before it is copied, and the slot after the one it claimed (a
// file created earlier) keeps its state and its name.
TEST(PendingFiles, NameOfPathMaxBytesTouchesNoOtherSlot) {
    ScratchDir dir;
    auto table = fresh_table();
    int first = -1;
    int second = -1;
    close(create_pending(*table, dir.at("first").c_str(), 0600, &first));
    close(create_pending(*table, dir.at("second").c_str(), 0600, &second));
    ASSERT_EQ(second, first + 1);
    release_pending(*table, first);
    std::string exact = dir.at("");
    exact.resize(PENDING_NAME_SIZE, 'x');
    ASSERT_EQ(exact.size(), std::size_t{PATH_MAX});
    for (const bool created : {true, false}) {
        SCOPED_TRACE(created ? "created" : "recorded");
        int slot = -1;
        errno = 0;
        if (created) {
            EXPECT_EQ(create_pending(*table, exact.c_str(), 0600, &slot), -1);
        } else {
            EXPECT_FALSE(record_pending(*table, exact.c_str(), 1, 1, &slot));
        }
        EXPECT_EQ(errno, ENAMETOOLONG);
        EXPECT_EQ(table->slots[first].state.load(), PendingSlot::FREE);
        EXPECT_EQ(table->slots[second].state.load(), PendingSlot::CREATED);
        EXPECT_EQ(std::string(table->slots[second].name), dir.at("second"));
    }
    remove_all_pending(*table);
    EXPECT_EQ(dir.files(), (std::map<std::string, std::string>{{"first", ""}}));
}

// A file whose name is already gone (removed by someone else) counts as
// removed, and its slot is free again.
TEST(PendingFiles, NameAlreadyGoneCountsAsRemoved) {
    ScratchDir dir;
    auto table = fresh_table();
    int slot = -1;
    close(create_pending(*table, dir.at("gone").c_str(), 0600, &slot));
    ASSERT_EQ(unlink(dir.at("gone").c_str()), 0);
    EXPECT_TRUE(remove_pending(*table, slot));
    EXPECT_EQ(table->slots[slot].state.load(), PendingSlot::FREE);
}

TEST(PendingFiles, RemovesOnlyWhileTheNameIsStillTheFileCreated) {
    ScratchDir dir;
    auto table = fresh_table();
    auto create = [&](const std::string& name) {
        int slot = -1;
        const int fd = create_pending(*table, dir.at(name).c_str(), 0600, &slot);
        EXPECT_GE(fd, 0) << name;
        close(fd);
        return slot;
    };
    create("plain");
    create("replaced");
    create("linked");
    create("renamed");
    const int released = create("released");
    const int removed = create("removed");
    // A file opened, not created, by the run (a forced output) goes as well.
    dir.write("opened", "emptied by the run\n");
    struct stat opened;
    ASSERT_EQ(lstat(dir.at("opened").c_str(), &opened), 0);
    int opened_slot = -1;
    ASSERT_TRUE(record_pending(*table, dir.at("opened").c_str(), opened.st_dev, opened.st_ino,
                               &opened_slot));

    // Another file now has the name, a symbolic link stands in its place,
    // the file moved away, or it was committed.
    dir.write("other", "another file\n");
    ASSERT_EQ(rename(dir.at("other").c_str(), dir.at("replaced").c_str()), 0);
    dir.write("target", "target\n");
    ASSERT_EQ(unlink(dir.at("linked").c_str()), 0);
    ASSERT_EQ(symlink("target", dir.at("linked").c_str()), 0);
    ASSERT_EQ(rename(dir.at("renamed").c_str(), dir.at("moved").c_str()), 0);
    release_pending(*table, released);
    EXPECT_TRUE(remove_pending(*table, removed));
    EXPECT_FALSE(dir.exists("removed"));
    EXPECT_EQ(table->slots[removed].state.load(), PendingSlot::FREE);

    remove_all_pending(*table);
    EXPECT_EQ(dir.files(), (std::map<std::string, std::string>{{"linked", ""},
                                                               {"moved", ""},
                                                               {"released", ""},
                                                               {"replaced", "another file\n"},
                                                               {"target", "target\n"}}));
    EXPECT_TRUE(S_ISLNK(mode_of(dir.at("linked"))));
}

// Workers create, write and commit (rename) files as fast as they can while
// the cleaner stops the run at some moment: afterwards no temporary file is
// left, every committed file is whole, and every worker was refused at last.
TEST(PendingFiles, NoFileCreatedDuringTheCleanupSurvivesIt) {
    constexpr int kWorkers = 4;
    for (int stop_after : {0, 1, 40, 400}) {
        SCOPED_TRACE("cleanup after " + std::to_string(stop_after) + " creations");
        ScratchDir dir;
        auto table = fresh_table();
        std::atomic<int> created{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&, w] {
                // Every other file is committed under its final name; the
                // rest stay pending, a few at a time, the oldest removed.
                std::vector<int> held;
                for (int n = 0;; ++n) {
                    std::string name = "w";
                    name += std::to_string(w);
                    name += '_';
                    name += std::to_string(n);
                    int slot = -1;
                    const int fd =
                        create_pending(*table, dir.at(name + ".tmp").c_str(), 0600, &slot);
                    if (fd < 0) {
                        EXPECT_EQ(errno, ECANCELED);
                        ++refused;
                        return;
                    }
                    ++created;
                    const bool written = ::write(fd, "data", 4) == 4;
                    close(fd);
                    if (written && n % 2 == 0 &&
                        rename(dir.at(name + ".tmp").c_str(), dir.at(name).c_str()) == 0) {
                        release_pending(*table, slot);
                        continue;
                    }
                    held.push_back(slot);
                    if (held.size() > 8) {
                        remove_pending(*table, held.front());
                        held.erase(held.begin());
                    }
                }
            });
        }
        while (created.load() < stop_after) {
            std::this_thread::yield();
        }
        remove_all_pending(*table);
        for (auto& worker : workers) {
            worker.join();
        }
        EXPECT_EQ(refused.load(), kWorkers);
        for (const auto& [name, bytes] : dir.files()) {
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name << " survived";
            EXPECT_EQ(bytes, "data") << name;
        }
    }
}

} // namespace
