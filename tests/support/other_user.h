// Runs of a binary under test as a user other than the one running the
// tests: where permissions decide a result (which root would bypass) or a
// limit counts every process of a user.
#pragma once

#include "support/cli.h"

#include <string>
#include <sys/types.h>

// A user and group id that nothing on the machine uses, and a copy of a
// binary that this user can run.
//
// The build tree may lie under a private directory (a home directory of
// mode 0700) that another user cannot enter, so the runs use a copy placed
// in a fresh directory of mode 0755 in the temporary directory, which every
// user may enter. The copy is removed with the object.
//
// The id is not in the password or group file and no running process holds
// it, and each test process starts its search from a point of its own, so
// that neither a daemon running as some user nor another test running at
// the same time shares the id (a process limit counts them all).
struct OtherUser {
    uid_t uid = 0;       // the group id is the same number
    std::string binary;  // the copy; "" when runs as another user are not possible
    std::string why_not; // then the reason, for the test's skip message

    explicit OtherUser(const std::string& original = brepl_binary());
    ~OtherUser();
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    bool available() const {
        return !binary.empty();
    }
    // Options that run the copy as this user, with no supplementary group.
    RunOptions options(RunOptions base = {}) const;
};
