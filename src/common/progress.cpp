#include "common/progress.h"

#include "common/settings.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

std::atomic<bool> progress_on{false};

namespace {
using Clock = std::chrono::steady_clock;

// Carriage return, then erase to the end of the line.
constexpr char ERASE[] = "\r\x1b[K";

// Counters: bumped by whichever thread reads or finishes a file.
std::atomic<std::int64_t> files_started{0};
std::atomic<std::int64_t> count_before{0}; // matches of the finished files
std::atomic<std::int64_t> current_bytes{0};
std::atomic<std::int64_t> current_count{0};
std::atomic<const char*> current_name{nullptr};
std::atomic<std::int64_t> current_started{0}; // Clock ticks, for the rate

// Drawing state: touched only by the thread that writes the output, except
// that a signal handler reads line_drawn.
std::atomic<bool> line_drawn{false};
// The thread that writes the output (the one that started the line). Files
// that workers prepare ahead are not the one shown: their reads and counts
// leave the line alone, and the writing thread reports each file at its turn.
std::thread::id drawing_thread;
std::int64_t file_total = 0; // 0: standard input
bool stdout_terminal = false;
bool replacing = false; // the count is of replacements, not matches
std::size_t columns = 80;
Clock::time_point run_started;
Clock::time_point last_drawn;
ProgressTiming timing;
const char* size_of = nullptr; // the name whose size is known
std::int64_t size = -1;        // -1: not a regular file

bool write_all(const char* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t put = ::write(STDERR_FILENO, bytes, length);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        bytes += put;
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

// A terminal that cannot be written to gets no line any more.
void give_up() {
    progress_on.store(false, std::memory_order_relaxed);
    line_drawn.store(false);
}

void erase() {
    if (line_drawn.load()) {
        line_drawn.store(false);
        if (!write_all(ERASE, sizeof ERASE - 1)) {
            give_up();
        }
    }
}

std::string human_bytes(double bytes) {
    static const char* const UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, UNITS[unit]);
    return text;
}

// The file's size for "x of y"; looked up once per file, when first drawn.
std::int64_t current_size(const char* name) {
    if (name != size_of) {
        size_of = name;
        struct stat st;
        const bool known = file_total == 0 ? fstat(STDIN_FILENO, &st) == 0 : stat(name, &st) == 0;
        size = known && S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
    }
    return size;
}

// A name shown as it is, except the bytes that would move the cursor.
std::string printable(const char* name) {
    std::string shown(name);
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return shown;
}

std::string line_text(Clock::time_point now) {
    const std::int64_t count = count_before.load() + current_count.load();
    const char* const noun = replacing ? "replaced" : "matches";
    const char* const name = current_name.load();
    char head[128];
    if (file_total > 1) {
        std::snprintf(head, sizeof head, "brepl: %" PRId64 "/%" PRId64 " files, %" PRId64 " %s, ",
                      files_started.load() - 1, file_total, count, noun);
        std::string text = head;
        std::string shown = printable(name != nullptr ? name : "");
        const std::size_t room = columns - 1 > text.size() + 3 ? columns - 1 - text.size() : 3;
        if (shown.size() > room) {
            // Keep the end of a long name, which tells files apart.
            std::size_t cut = shown.size() - (room - 3);
            while (cut < shown.size() && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) {
                ++cut;
            }
            shown = "..." + shown.substr(cut);
        }
        return text + shown;
    }
    const std::int64_t bytes = current_bytes.load();
    const double seconds = std::chrono::duration<double>(now.time_since_epoch() -
                                                         Clock::duration(current_started.load()))
                               .count();
    const std::string rate = seconds > 0 ? human_bytes(bytes / seconds) + "/s" : "-";
    const std::int64_t total = name != nullptr ? current_size(name) : -1;
    std::string text = "brepl: " + human_bytes(static_cast<double>(bytes));
    if (total > 0) {
        char percent[32];
        std::snprintf(percent, sizeof percent, " (%d%%)",
                      static_cast<int>(100.0 * static_cast<double>(bytes) / total));
        text += " of " + human_bytes(static_cast<double>(total)) + percent;
    }
    std::snprintf(head, sizeof head, ", %s, %" PRId64 " %s", rate.c_str(), count, noun);
    text += head;
    if (text.size() > columns - 1) {
        text.resize(columns - 1);
    }
    return text;
}

// Draws the line when the run is old enough and the last drawing is not too
// recent. The line overwrites the one drawn before.
void poll() {
    const Clock::time_point now = Clock::now();
    if (now - run_started < timing.first || now - last_drawn < timing.interval) {
        return;
    }
    last_drawn = now;
    if (stdout_terminal) {
        std::fflush(stdout); // the line goes below whatever stdout holds
    }
    const std::string text = ERASE + line_text(now);
    line_drawn.store(true); // before the write: a signal must find it to erase
    if (!write_all(text.data(), text.size())) {
        give_up();
    }
}
} // namespace

void progress_start(const Settings& settings, int file_count, const char* first_name) {
    if (!isatty(STDERR_FILENO)) {
        return;
    }
    stdout_terminal = isatty(STDOUT_FILENO);
    if (settings.filter_mode && stdout_terminal) {
        return; // the data itself goes to the terminal
    }
    const bool one_input = settings.filter_mode ||
                           (settings.replace_mode && file_count == 2 && !settings.overwrite_mode);
    file_total = settings.filter_mode ? 0 : one_input ? 1 : file_count;
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 40) {
        columns = size.ws_col;
    }
    replacing = settings.replace_mode;
    drawing_thread = std::this_thread::get_id();
    timing = progress_timing();
    run_started = Clock::now();
    last_drawn = run_started - timing.interval;
    if (one_input) {
        progress_next_file(settings.filter_mode ? "stdin" : first_name);
    }
    progress_on.store(true, std::memory_order_relaxed);
}

void progress_next_file(const char* name) {
    files_started.fetch_add(1);
    current_name.store(name);
    current_bytes.store(0);
    current_count.store(0);
    current_started.store(Clock::now().time_since_epoch().count());
    if (progress_on.load(std::memory_order_relaxed)) {
        poll();
    }
}

void progress_file_done(std::int64_t count) {
    if (std::this_thread::get_id() != drawing_thread) {
        return;
    }
    if (count > 0) {
        count_before.fetch_add(count);
    }
    current_count.store(0);
}

void progress_update(std::int64_t bytes_read, std::int64_t count) {
    if (std::this_thread::get_id() != drawing_thread) {
        return;
    }
    current_bytes.store(bytes_read, std::memory_order_relaxed);
    current_count.store(count, std::memory_order_relaxed);
    poll();
}

void progress_clear(FILE* stream) {
    if (progress_on.load(std::memory_order_relaxed) &&
        (stream == stderr || (stream == stdout && stdout_terminal))) {
        erase();
    }
}

void progress_end() {
    if (progress_on.load(std::memory_order_relaxed)) {
        erase();
        progress_on.store(false, std::memory_order_relaxed);
    }
}

void progress_erase_from_signal() {
    if (line_drawn.load()) {
        // The result does not matter: the process ends right after.
        [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, ERASE, sizeof ERASE - 1);
    }
}
