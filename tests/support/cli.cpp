/*
 * Runs a program in a child process with chosen arguments, streams, limits and user, and gathers
 * what it wrote and how it ended. A test fills a scratch directory, runs the program inside it
 * through run_brepl, then compares the result and the directory's later contents. Everything that
 * shapes the child is set between fork and execv, in an order that matters, since some steps take
 * away the right to do later ones. The parent meanwhile serves all the pipes from one poll loop,
 * so neither side can block the other, and reaps the child last.
 */
#include "support/cli.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

const char* brepl_binary() {
    return BREPL_BINARY;
}

const char* brepl_seam_binary() {
    return BREPL_SEAM_BINARY;
}

ScratchDir::ScratchDir() : ScratchDir(std::filesystem::temp_directory_path().string()) {}

ScratchDir::ScratchDir(const std::string& parent) {
    std::string templ = (std::filesystem::path(parent) / "brepl-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so templ holds the real path
    // afterwards.
    if (mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path = templ;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // Make everything removable again, whatever a test did to permissions.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // An entry is yielded before the iterator descends into it, so a locked directory is
        // opened up here in time for the next increment to enter it. Symbolic links are passed
        // over because chmod would follow them out of the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            chmod(it->path().c_str(), 0700);
        }
    }
    // The walk yields what lies below path but not path itself, and removing entries needs write
    // and search permission there too.
    chmod(path.c_str(), 0700);
    std::filesystem::remove_all(path, ignored);
}

std::string ScratchDir::at(const std::string& name) const {
    return path + "/" + name;
}

// Missing parent directories are made, and an existing file is replaced. Throws if the bytes
// cannot be written.
void ScratchDir::write(const std::string& name, const std::string& bytes, int mode) const {
    std::string full = at(name);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream f(full, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, so that an error met while flushing the last buffered bytes is seen
    // as well.
    f.close();
    if (!f) {
        throw std::runtime_error("cannot write " + full);
    }
    // Set by chmod after the writing, so the umask takes nothing from mode and a mode without
    // write permission does not hinder the write.
    chmod(full.c_str(), static_cast<mode_t>(mode));
}

std::string ScratchDir::read(const std::string& name) const {
    std::ifstream f(at(name), std::ios::binary);
    if (!f) {
        throw std::runtime_error("cannot read " + at(name));
    }
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool ScratchDir::exists(const std::string& name) const {
    struct stat st;
    // lstat looks at the name itself, so a dangling symbolic link counts as existing.
    return lstat(at(name).c_str(), &st) == 0;
}

// A snapshot that two directories can be compared by. A directory gets a trailing slash and no
// bytes, a regular file its contents, and a link or other kind an empty string: a file a with "x"
// inside sub gives "sub/" -> "" and "sub/a" -> "x".
std::map<std::string, std::string> ScratchDir::files() const {
    std::map<std::string, std::string> result;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = it->path().lexically_relative(path).string();
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            result[rel + "/"] = "";
        } else if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
            std::ifstream f(it->path(), std::ios::binary);
            result[rel] =
                std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        } else {
            result[rel] = "";
        }
    }
    return result;
}

RunResult ScratchDir::run(const std::vector<std::string>& args, const RunOptions& options) const {
    return run_brepl(args, path, options);
}

static void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Keeps the lowest-numbered CPUs of those already allowed: from {2, 3, 5}, cpus = 2 leaves {2, 3}.
// Asking for more than there are keeps them all. The choice survives execv, and cpus must be above
// 0, as an empty set is refused.
void limit_to_cpus(int cpus) {
    cpu_set_t all;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    if (sched_getaffinity(0, sizeof all, &all) == 0) {
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &chosen);
                ++taken;
            }
        }
        sched_setaffinity(0, sizeof chosen, &chosen);
    }
}

RunResult run_brepl(const std::vector<std::string>& args, const std::string& cwd,
                    const RunOptions& options) {
    // A child that stops reading its standard input must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    int tty_master = -1;
    std::string tty_name;
    if (options.stdin_tty) {
        tty_master = posix_openpt(O_RDWR | O_NOCTTY);
        if (tty_master < 0 || grantpt(tty_master) != 0 || unlockpt(tty_master) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        tty_name = ptsname(tty_master);
    }
    std::string binary = options.binary.empty() ? brepl_binary() : options.binary;
    std::vector<char*> argv;
    argv.push_back(binary.data());
    // execv takes pointers to writable characters, so the arguments are copied, and the copies
    // must stay unchanged while argv points into them.
    std::vector<std::string> copies(args);
    for (auto& a : copies) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        if (options.stdin_tty) {
            int slave = open(tty_name.c_str(), O_RDWR | O_NOCTTY);
            dup2(slave, 0);
        } else if (!options.stdin_path.empty()) {
            const int fd = open(options.stdin_path.c_str(), O_RDONLY);
            if (fd < 0) {
                _exit(127);
            }
            dup2(fd, 0);
        } else {
            dup2(in_pipe[0], 0);
        }
        // The stream paths are opened before the chdir below, so relative ones are resolved
        // against the test's own directory, not cwd.
        if (!options.stdout_path.empty()) {
            int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
        } else {
            dup2(out_pipe[1], 1);
        }
        if (!options.stderr_path.empty()) {
            int fd = open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
        } else {
            dup2(err_pipe[1], 2);
        }
        // Among these is the child's copy of the write end of its own input pipe; left open, it
        // would keep standard input from ever reaching its end.
        for (int fd = 3; fd < 256; ++fd) {
            close(fd);
        }
        // An ignored signal stays ignored across execv, so the parent's SIG_IGN has to be undone
        // here.
        signal(SIGPIPE, SIG_DFL);
        if (options.file_size_limit >= 0) {
            // The default action (end the process) stays: brepl must ignore
            // SIGXFSZ itself, so that a write past the limit fails instead.
            signal(SIGXFSZ, SIG_DFL);
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.file_size_limit);
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.cpu_seconds_limit >= 0) {
            // A run that goes past it is ended by SIGXCPU.
            signal(SIGXCPU, SIG_DFL);
            struct rlimit limit;
            limit.rlim_cur = static_cast<rlim_t>(options.cpu_seconds_limit);
            limit.rlim_max = limit.rlim_cur + 5; // SIGKILL only after SIGXCPU
            setrlimit(RLIMIT_CPU, &limit);
        }
        if (options.cpus > 0) {
            limit_to_cpus(options.cpus);
        }
        if (options.open_files_limit >= 0) {
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.open_files_limit);
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (options.user >= 0) {
            const auto id = static_cast<uid_t>(options.user);
            // Groups first and the user last: after setuid to an ordinary user the process may no
            // longer change its groups. The user's number serves as the group's too.
            if (setgroups(options.groups.size(), options.groups.data()) != 0 ||
                setgid(static_cast<gid_t>(id)) != 0 || setuid(id) != 0) {
                _exit(126);
            }
        }
        // This limit is counted per real user, so it is set once the child runs as the chosen one.
        if (options.process_limit >= 0) {
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.process_limit);
            setrlimit(RLIMIT_NPROC, &limit);
        }
        // Done as the chosen user, who therefore needs access to cwd. A relative binary path is
        // resolved from here.
        if (chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        // Left to the end because it already binds this forked copy of the test process, which may
        // be larger than the limit; only execv follows.
        if (options.address_space_limit >= 0) {
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.address_space_limit);
            setrlimit(RLIMIT_AS, &limit);
        }
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    // While the parent holds the write ends, the output pipes cannot reach their end and the loop
    // below would not finish. Without the read end, writing to a child that is gone fails instead
    // of filling the pipe.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (options.stdin_tty || !options.stdin_path.empty()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
    }
    set_nonblocking(out_pipe[0]);
    set_nonblocking(err_pipe[0]);
    int stdin_fd = in_pipe[1];
    if (stdin_fd >= 0) {
        // A blocking write of much input could wait for a child that itself waits for its full
        // output pipe to be read.
        set_nonblocking(stdin_fd);
        // With nothing to send, closing at once gives the child an empty input.
        if (options.stdin_data.empty()) {
            close(stdin_fd);
            stdin_fd = -1;
        }
    }
    RunResult result;
    std::size_t written = 0;
    bool out_open = true, err_open = true;
    char chunk[65536];
    // Ends when both output pipes are at their end, which needs every process holding a write end
    // to close it. A stream sent to a file ends its pipe early, as the child closes the unused
    // end.
    while (out_open || err_open) {
        struct pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) {
            fds[n] = {out_pipe[0], POLLIN, 0};
            out_i = n++;
        }
        if (err_open) {
            fds[n] = {err_pipe[0], POLLIN, 0};
            err_i = n++;
        }
        if (stdin_fd >= 0) {
            fds[n] = {stdin_fd, POLLOUT, 0};
            in_i = n++;
        }
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // POLLERR means the reader has gone; the write then fails with EPIPE and the input is
        // given up.
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(stdin_fd, options.stdin_data.data() + written,
                                options.stdin_data.size() - written);
            if (w > 0) {
                written += static_cast<std::size_t>(w);
            }
            if ((w < 0 && errno != EAGAIN) || written == options.stdin_data.size()) {
                close(stdin_fd);
                stdin_fd = -1;
            }
        }
        auto drain = [&](int index, int fd, std::string& into, bool& open_flag) {
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) {
                return;
            }
            ssize_t r = ::read(fd, chunk, sizeof chunk);
            if (r > 0) {
                // A hang-up can arrive with bytes still in the pipe, so the stream counts as open
                // until a read returns 0.
                into.append(chunk, static_cast<std::size_t>(r));
            } else if (r == 0 || errno != EAGAIN) {
                open_flag = false;
            }
        };
        drain(out_i, out_pipe[0], result.out, out_open);
        drain(err_i, err_pipe[0], result.err, err_open);
    }
    // Comes before waitpid, so that a child that has closed its outputs but still reads its input
    // gets to the end of it.
    if (stdin_fd >= 0) {
        close(stdin_fd);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Kept open until the child is reaped, since closing the master hangs up the terminal.
    if (tty_master >= 0) {
        close(tty_master);
    }
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    return result;
}

// Runs command where name is a mount point, in user and mount namespaces of its own, so no
// privilege is needed and the mount goes away with them. Returns false, leaving result alone,
// where that is not possible; true says nothing of how command fared, which result tells.
bool run_with_bind_mount(const ScratchDir& dir, const std::string& name, const std::string& command,
                         RunResult& result) {
    RunOptions unshare;
    unshare.binary = "/usr/bin/unshare";
    if (access(unshare.binary.c_str(), X_OK) != 0) {
        return false;
    }
    const std::string probe = ".bind-probe";
    dir.write(probe, "");
    // Tries the same kind of mount on an empty file first, so that a refusal by the system is not
    // taken for a failure of command.
    const bool available =
        dir.run({"-rm", "sh", "-c", "mount --bind " + probe + " " + probe}, unshare).status == 0;
    unlink(dir.at(probe).c_str());
    if (!available) {
        return false;
    }
    // The argument after the script becomes $0, so command can call the program as "$0". The name
    // stands in single quotes and must hold none itself.
    result = dir.run({"-rm", "sh", "-c", "mount --bind '" + name + "' '" + name + "' && " + command,
                      brepl_binary()},
                     unshare);
    return true;
}

std::string bytes_of(const std::vector<int>& values) {
    std::string s;
    for (int v : values) {
        // Values from 128 to 255 keep their bits: 200 becomes the byte 0xC8. A 0 is stored like
        // any other byte.
        s.push_back(static_cast<char>(v));
    }
    return s;
}

std::string repeat(const std::string& piece, std::size_t times) {
    std::string s;
    s.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        s += piece;
    }
    return s;
}

const char* brepl_progress_seam_binary() {
    return BREPL_PROGRESS_SEAM_BINARY;
}
