// Runs the real brepl binary in a fresh scratch directory and captures
// everything it does: stdout, stderr, exit status and the files left behind.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// A command line after the program name, and the files of a directory by
// relative name with their contents, as ScratchDir::files() gives them.
using Args = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

struct RunOptions {
    std::string stdin_data;      // fed through a pipe, then closed
    bool stdin_tty = false;      // a pseudo-terminal instead of the pipe
    std::string stdin_path;      // a file opened as standard input instead of the pipe
    std::string stdout_path;     // redirect stdout to this file (e.g. /dev/full)
    std::string stderr_path;     // the same for stderr; err then stays empty
    long file_size_limit = -1;   // RLIMIT_FSIZE in bytes, SIGXFSZ at its default; -1 = none
    long cpu_seconds_limit = -1; // RLIMIT_CPU, SIGXCPU at its default; -1 = none
    std::string binary;          // default: the brepl under test
    int cpus = 0;                // run on the first cpus CPUs the test may use; 0 = all of them
    long open_files_limit = -1;  // RLIMIT_NOFILE; -1 = as inherited
    // Run as this user (and the group of the same number, with groups as
    // the supplementary groups) with RLIMIT_NPROC at process_limit, set
    // after the change of user so that the program itself still starts;
    // -1 = as inherited. Needs root; see support/other_user.h.
    int user = -1;
    std::vector<gid_t> groups;
    long process_limit = -1;
    long address_space_limit = -1; // RLIMIT_AS in bytes, set just before the exec; -1 = none
};

struct RunResult {
    std::string out;
    std::string err;
    int status = -1; // exit status, or -1 when ended by a signal
    int signal = 0;  // the signal that ended it, or 0
};

// A temporary directory removed (recursively) when the object goes away.
struct ScratchDir {
    std::string path;
    ScratchDir();
    // A scratch directory inside parent (a file system of the test's own).
    explicit ScratchDir(const std::string& parent);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string at(const std::string& name) const; // path + "/" + name
    void write(const std::string& name, const std::string& bytes, int mode = 0644) const;
    std::string read(const std::string& name) const; // throws if missing
    bool exists(const std::string& name) const;      // lstat succeeds
    // Every entry below the directory (relative names, sorted; directories end in '/'),
    // mapped to its content ("" for directories and non-regular files).
    std::map<std::string, std::string> files() const;
    // Runs brepl with args, the scratch directory as working directory.
    RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) const;
};

// Runs brepl with args in working directory cwd.
RunResult run_brepl(const std::vector<std::string>& args, const std::string& cwd,
                    const RunOptions& options = {});

// Lets the calling process run on its first cpus usable CPUs only (brepl
// takes its number of workers from them). For a child before its exec.
void limit_to_cpus(int cpus);

// Runs the shell command (brepl as "$0") in a private mount namespace in
// which name, a file of dir, is bind-mounted on itself: a rename over it or
// a removal of it then fails. Returns false, having run nothing, where no
// such namespace can be had (no unshare, no privilege); the probe leaves
// nothing in dir.
bool run_with_bind_mount(const ScratchDir& dir, const std::string& name, const std::string& command,
                         RunResult& result);

// Byte helpers for readable fixtures.
std::string bytes_of(const std::vector<int>& values);
std::string repeat(const std::string& piece, std::size_t times);

// Path of the binary under test, of the test build with the commit seam, and
// of the one whose progress line is drawn at every chance.
const char* brepl_binary();
const char* brepl_seam_binary();
const char* brepl_progress_seam_binary();
