// The directory part that a temporary name is formed in.
#include "modes/temp_name.h"

#include <gtest/gtest.h>

namespace {

TEST(TempName, DirectoryPartEndsAtTheLastSeparator) {
    struct Case {
        const char* path;
        const char* directory;
    } cases[] = {
        {"file", ""},
        {"dir/file", "dir/"},
        {"a\\b", "a\\"},
        {"c:file", "c:"},
        {"c:\\d\\f", "c:\\d\\"},
        {"a/b\\c:d", "a/b\\c:"},
        {"dir/", "dir/"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(directory_prefix(c.path), c.directory) << c.path;
    }
}

} // namespace
