#include "common/progress.h"

#include "common/interrupt_state.h"
#include "common/settings.h"
#include "common/write_all.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
using Clock = Progress::Clock;

// Carriage return, then erase to the end of the line.
constexpr char ERASE[] = "\r\x1b[K";

// A terminal that cannot be written to gets no line any more.
void give_up() {
    interrupt_state.progress_line.store(PROGRESS_LINE_OFF);
}

void erase() {
    interrupt_state.progress_line.store(0);
    if (!write_all(STDERR_FILENO, ERASE, sizeof ERASE - 1)) {
        give_up();
    }
}

// Bytes below 1024 as they are, then in the largest unit that leaves at
// least 1 with one decimal: 1024 is "1.0 KiB", and a value that would round
// to 1024.0 of a unit is 1.0 of the next.
std::string human_bytes(double bytes) {
    static const char* const UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while ((bytes >= 1024 || (unit > 0 && bytes >= 1023.95)) && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, UNITS[unit]);
    return text;
}

// The file's size for "x of y"; looked up once per file, when first drawn.
std::int64_t current_size(Progress& progress, const char* name) {
    if (name != progress.size_of) {
        progress.size_of = name;
        struct stat st;
        const bool known =
            progress.file_total == 0 ? fstat(STDIN_FILENO, &st) == 0 : stat(name, &st) == 0;
        progress.size = known && S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
    }
    return progress.size;
}

// The width assumed when the terminal does not tell (a query that fails, or
// a width of 0 as some serial lines report).
constexpr std::size_t DEFAULT_COLUMNS = 80;

// The terminal's width now, asked at every drawing: a window resized during
// the run gets a line that fits its new width at the next redraw.
std::size_t terminal_columns() {
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return DEFAULT_COLUMNS;
}

// A name as the line shows it: every byte that is not printable ASCII
// becomes '?'. Control bytes would move the cursor or recolour the screen,
// and bytes from 0x80 up may be C1 controls to the terminal; none of them
// can be measured in columns either.
std::string printable(const char* name) {
    std::string shown(name);
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) {
            c = '?';
        }
    }
    return shown;
}

// The counters a hook's scan counts in.
FileProgress& counted_in(const ProgressHook& hook) {
    return hook.file != nullptr ? *hook.file : hook.progress->current;
}

// The line's text for a terminal of columns columns, with file the current
// file's counters (null: nothing of it counted yet). It stays one column
// short of the width: a terminal that wraps as soon as its last column is
// written would put the cursor on the next row, out of reach of the erase.
std::string line_text(Progress& progress, const FileProgress* file, Clock::time_point now,
                      std::size_t columns) {
    const std::int64_t count =
        progress.count_before.load() + (file != nullptr ? file->count.load() : 0);
    progress.bytes_drawn =
        std::max(progress.bytes_drawn,
                 progress.bytes_before.load() + (file != nullptr ? file->bytes.load() : 0));
    const std::int64_t bytes = progress.bytes_drawn;
    const char* const noun = progress.replacing ? "replaced" : "matches";
    const char* const name = progress.current_name.load();
    const std::size_t limit = columns - 1;
    char head[128];
    if (progress.file_total > 1) {
        std::snprintf(head, sizeof head,
                      "brepl: %" PRId64 "/%" PRId64 " files, %s, %" PRId64 " %s, ",
                      progress.files_started.load() - 1, progress.file_total,
                      human_bytes(static_cast<double>(bytes)).c_str(), count, noun);
        std::string text = head;
        std::string shown = printable(name != nullptr ? name : "");
        const std::size_t room = limit > text.size() ? limit - text.size() : 0;
        if (shown.size() > room) {
            // Keep the end of a long name, which tells files apart: after
            // "..." where that and a letter fit, else its last letters alone.
            shown = room >= 4 ? "..." + shown.substr(shown.size() - (room - 3))
                              : shown.substr(shown.size() - room);
        }
        text += shown;
        if (text.size() > limit) {
            text.resize(limit);
        }
        return text;
    }
    const double seconds =
        std::chrono::duration<double>(now.time_since_epoch() -
                                      Clock::duration(progress.current_started.load()))
            .count();
    const std::string rate = seconds > 0 ? human_bytes(bytes / seconds) + "/s" : "-";
    const std::int64_t total = name != nullptr ? current_size(progress, name) : -1;
    std::string text = "brepl: " + human_bytes(static_cast<double>(bytes));
    if (total > 0) {
        char percent[32];
        std::snprintf(percent, sizeof percent, " (%d%%)",
                      static_cast<int>(100.0 * static_cast<double>(bytes) / total));
        text += " of " + human_bytes(static_cast<double>(total)) + percent;
    }
    std::snprintf(head, sizeof head, ", %s, %" PRId64 " %s", rate.c_str(), count, noun);
    text += head;
    if (text.size() > limit) {
        text.resize(limit);
    }
    return text;
}
} // namespace

bool progress_start(Progress& progress, const Settings& settings, int file_count,
                    const char* first_name) {
    if (!isatty(STDERR_FILENO)) {
        return false;
    }
    progress.stdout_terminal = isatty(STDOUT_FILENO);
    if (settings.filter_mode && progress.stdout_terminal) {
        return false; // the data itself goes to the terminal
    }
    const bool one_input = settings.filter_mode ||
                           (settings.replace_mode && file_count == 2 && !settings.overwrite_mode);
    progress.file_total = settings.filter_mode ? 0 : one_input ? 1 : file_count;
    progress.replacing = settings.replace_mode;
    progress.timing = progress_timing();
    progress.run_started = Clock::now();
    progress.last_drawn = progress.run_started - progress.timing.interval;
    if (one_input) {
        // Counted only: the run's first drawing waits for the mode's hooks.
        progress_take_file({&progress, nullptr, false},
                           settings.filter_mode ? "stdin" : first_name);
    }
    return true;
}

// Draws the line when the run is old enough and the last drawing is not too
// recent. The line overwrites the one drawn before.
void progress_poll(Progress& progress, const FileProgress* file) {
    if (interrupt_state.progress_line.load() == PROGRESS_LINE_OFF) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (now - progress.run_started < progress.timing.first ||
        now - progress.last_drawn < progress.timing.interval) {
        return;
    }
    progress.last_drawn = now;
    if (progress.stdout_terminal) {
        std::fflush(stdout); // the line goes below whatever stdout holds
    }
    const std::string text = ERASE + line_text(progress, file, now, terminal_columns());
    // Before the write: a signal must find the line to erase it.
    interrupt_state.progress_line.store(PROGRESS_LINE_DRAWN |
                                        (progress.stdout_terminal ? PROGRESS_LINE_STDOUT_TOO : 0));
    if (!write_all(STDERR_FILENO, text.data(), text.size())) {
        give_up();
    }
}

void progress_poll_waiting(Progress& progress, const FileProgress& file, bool straight_out) {
    if (!(straight_out && progress.stdout_terminal)) {
        progress_poll(progress, &file);
    }
}

void progress_take_file(const ProgressHook& hook, const char* name) {
    Progress& progress = *hook.progress;
    progress.files_started.fetch_add(1);
    progress.current_name.store(name);
    progress.current_started.store(Clock::now().time_since_epoch().count());
    if (hook.draws) {
        progress_poll(progress, nullptr);
    }
}

void progress_add_done(const ProgressHook& hook, std::int64_t count) {
    Progress& progress = *hook.progress;
    FileProgress& file = counted_in(hook);
    if (count > 0) {
        progress.count_before.fetch_add(count);
    }
    progress.bytes_before.fetch_add(file.bytes.load());
    file.bytes.store(0);
    file.count.store(0);
}

void progress_update(const ProgressHook& hook, std::int64_t bytes_read, std::int64_t count) {
    FileProgress& file = counted_in(hook);
    file.bytes.store(bytes_read, std::memory_order_relaxed);
    file.count.store(count, std::memory_order_relaxed);
    if (hook.draws) {
        progress_poll(*hook.progress, &file);
    }
}

void progress_clear(FILE* stream) {
    const int line = interrupt_state.progress_line.load();
    if ((line & PROGRESS_LINE_DRAWN) != 0 &&
        (stream == stderr || (stream == stdout && (line & PROGRESS_LINE_STDOUT_TOO) != 0))) {
        erase();
    }
}

void progress_end() {
    if ((interrupt_state.progress_line.load() & PROGRESS_LINE_DRAWN) != 0) {
        erase();
    }
    interrupt_state.progress_line.store(PROGRESS_LINE_OFF);
}

void progress_erase_from_signal() {
    if ((interrupt_state.progress_line.load() & PROGRESS_LINE_DRAWN) != 0) {
        // The result does not matter: the process ends right after.
        [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, ERASE, sizeof ERASE - 1);
    }
}
