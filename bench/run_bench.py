#!/usr/bin/env python3
"""Runs brepl and its peers side by side on a corpus built from this machine's
own files, and prints a table of median times and ratios.

Each benchmark first runs every command once and checks that it gives the
same count (or the same output bytes) as brepl; then hyperfine times the
commands in interleaved rounds (every round runs each command once, in a
rotated order, after one warm-up run each), so that drift of the machine
hits all of them alike. The page cache is warm: the inputs are read before
timing, and the corpus must fit in memory (about 2.3 GiB).

Usage: bench/run_bench.py [--runs N] [--work DIR] [--brepl PATH] [--quick]
                          [--only NAME,...] [--markdown FILE] [--svg FILE]
                          [--raw DIR]
       bench/run_bench.py --from-markdown TABLE --svg FILE
--svg draws the results as a bar chart; with --from-markdown it draws a table
saved earlier (by --markdown, or the one in docs/performance.md) and runs
nothing. --raw keeps hyperfine's JSON export of every round in DIR (a run
worth recording keeps them under bench/results/).
Needs: hyperfine, ripgrep, grep, sed, perl, bbe, python3, taskset, xargs, g++ (installed with
apt-get when missing and running as root; otherwise it says what to install). The in-place
peers sd and rpl are installed the same way where they can be, and left out with a note
where they cannot.
"""
import argparse
import atexit
import hashlib
import html
import json
import os
import re
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402
import page_cache  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = {  # command -> Debian package
    "hyperfine": "hyperfine",
    "rg": "ripgrep",
    "grep": "grep",
    "sed": "sed",
    "perl": "perl",
    "bbe": "bbe",
    "cat": "coreutils",
    "taskset": "util-linux",
    "xargs": "findutils",
    "g++": "g++",  # bench/with_names.cpp, bench/rewrite_floor.cpp
}


BUILD_TOOLS = {"cmake": "cmake", "ninja": "ninja-build"}

# Peers of the many-file rewrite that users pick for the job; a run goes on
# without those it cannot install.
OPTIONAL_TOOLS = {"sd": "sd", "rpl": "rpl"}


def ensure_optional_tools():
    missing = [tool for tool in OPTIONAL_TOOLS if shutil.which(tool) is None]
    if missing and os.geteuid() == 0 and shutil.which("apt-get"):
        packages = sorted({OPTIONAL_TOOLS[tool] for tool in missing})
        print("installing " + " ".join(packages), flush=True)
        subprocess.run(["apt-get", "update", "-qq"], check=False)
        subprocess.run(["apt-get", "install", "-y", "-qq"] + packages, check=False)
    for tool in OPTIONAL_TOOLS:
        if shutil.which(tool) is None:
            print("note: %s is not installed (Debian package %s): its rows are left out"
                  % (tool, OPTIONAL_TOOLS[tool]), flush=True)


def ensure_tools(need_build):
    tools = dict(TOOLS, **(BUILD_TOOLS if need_build else {}))
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if not missing:
        return
    packages = sorted({tools[tool] for tool in missing})
    if os.geteuid() == 0 and shutil.which("apt-get"):
        print("installing " + " ".join(packages), flush=True)
        subprocess.run(["apt-get", "update", "-qq"], check=True)
        subprocess.run(["apt-get", "install", "-y", "-qq"] + packages, check=True)
        return
    sys.exit("missing tools: %s\ninstall the packages %s (for instance with "
             "'sudo apt-get install %s') and run again"
             % (" ".join(missing), " ".join(packages), " ".join(packages)))


def build_brepl():
    build = os.path.join(ROOT, "build-bench")
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DBREPL_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", build, "brepl"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build, "brepl")


def build_tool(work, name, *sources):
    """A helper program of the benchmark, bench/NAME.cpp with sources of the
    program's own (paths under src/), built into work."""
    program = os.path.join(work, name)
    subprocess.run(["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-pthread",
                    "-I", os.path.join(ROOT, "src"), "-o", program,
                    os.path.join(ROOT, "bench", name + ".cpp")]
                   + [os.path.join(ROOT, "src", source) for source in sources], check=True)
    return program


def notation(data):
    """brepl's colon notation for any bytes."""
    out = []
    for byte in data:
        if byte == ord(":"):
            out.append("::")
        elif 0x21 <= byte <= 0x7E:
            out.append(chr(byte))
        else:
            out.append(":x%02x" % byte)
    return "".join(out)


def regex_bytes(data):
    """A ripgrep regex matching exactly these bytes."""
    return "(?-u)" + "".join("\\x%02x" % byte for byte in data)


def q(text):
    return shlex.quote(text)


def run_output(command):
    return subprocess.run(command, shell=True, check=False, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE).stdout


def peak_rss_kib(command, program):
    """Peak of the program's own resident memory, run by command, in KiB.

    Read from /proc while it runs (the rusage figure of a child also counts
    the pages it shared with this large process before its exec), as RssAnon
    plus RssShmem: the pages of a mapped input file are page cache, counted
    in RssFile, and are the program's own memory no more than the page cache
    behind a read is."""
    process = subprocess.Popen(["sh", "-c", "exec " + command], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    peak = 0
    status_path = "/proc/%d/status" % process.pid
    while process.poll() is None:
        try:
            if os.readlink("/proc/%d/exe" % process.pid) == program:
                own = 0
                with open(status_path) as f:
                    for line in f:
                        if line.startswith(("RssAnon:", "RssShmem:")):
                            own += int(line.split()[1])
                peak = max(peak, own)
        except OSError:
            pass
    return peak


def time_interleaved(commands, runs, prepare=None, raw=None):
    """Median seconds per command over runs interleaved rounds, median CPU
    seconds (user + system, as hyperfine measures them), and the spread of
    the rounds (fastest and slowest seconds). raw, when given, is a path
    prefix under which each round's hyperfine export is kept."""
    names = list(commands)
    times = {name: [] for name in names}
    cpu = {name: [] for name in names}
    with tempfile.TemporaryDirectory() as scratch:
        for round_number in range(runs):
            shift = round_number % len(names)
            order = names[shift:] + names[:shift]
            export = os.path.join(scratch, "round.json")
            # --ignore-failure: grep's status is 1 when nothing matched.
            argv = ["hyperfine", "--style", "none", "--ignore-failure", "--runs", "1",
                    "--warmup", "1" if round_number == 0 else "0", "--export-json", export]
            if prepare:
                argv += ["--prepare", prepare]
            for name in order:
                argv += ["-n", name, commands[name]]
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
            if raw:
                shutil.copyfile(export, "%s-round%d.json" % (raw, round_number + 1))
            with open(export) as f:
                for result in json.load(f)["results"]:
                    times[result["command"]].extend(result["times"])
                    cpu[result["command"]].append(result["user"] + result["system"])
    return ({name: statistics.median(values) for name, values in times.items()},
            {name: statistics.median(values) for name, values in cpu.items()},
            {name: (min(values), max(values)) for name, values in times.items()})


def serial_floor(paths, runs, restore):
    """Median seconds of what an in-place run must do in order on one thread
    and nothing else: one rename of a finished copy over each file, in order.
    The copies are written before the clock starts."""
    times = []
    for _ in range(runs):
        subprocess.run(restore, shell=True, check=True)
        pairs = []
        for path in paths:
            temp = os.path.join(os.path.dirname(path), "brp_floor.tmp%d" % len(pairs))
            shutil.copyfile(path, temp)
            pairs.append((temp, path))
        subprocess.run("sync", shell=True, check=True)
        started = time.perf_counter()
        for temp, path in pairs:
            os.rename(temp, path)
        times.append(time.perf_counter() - started)
    subprocess.run(restore, shell=True, check=True)
    return statistics.median(times)


def digest(data):
    return hashlib.sha256(data).digest()


def parallel_floor(program, list_file, paths, threads, runs, restore):
    """Median seconds of the same rewrite done by threads threads with no order
    between them and no work beyond the calls every rewrite makes (see
    bench/rewrite_floor.cpp): what the file system allows on this machine.
    The first run's files are checked against a plain replacement."""
    times = []
    for run in range(runs):
        subprocess.run(restore, shell=True, check=True)
        if run == 0:
            want = [digest(open(p, "rb").read().replace(b"define", b"DEFINE")) for p in paths]
        started = time.perf_counter()
        subprocess.run([program, list_file, str(threads), "define", "DEFINE"], check=True)
        times.append(time.perf_counter() - started)
        if run == 0 and [digest(open(p, "rb").read()) for p in paths] != want:
            sys.exit("rewrite_floor gives a different result")
    subprocess.run(restore, shell=True, check=True)
    return statistics.median(times)


class Bench:
    def __init__(self, name, title, commands, checks, goals, prepare=None, rss=True,
                 cpu_goals=(), extra=None, post=None):
        self.name = name
        self.title = title
        self.commands = commands  # name -> shell command, brepl first
        self.checks = checks      # name -> callable giving True when it agrees
        # (peer, limit), (label, [peers], limit) or (ours, peer, limit) where
        # ours names the command measured when it is not the first one
        self.goals = goals
        self.prepare = prepare
        self.rss = rss
        # (command, base, limit): CPU time of command at most limit times base's
        self.cpu_goals = cpu_goals
        # Measured after the commands: name -> seconds, shown beside them
        # (no CPU time), e.g. the serial floor of an in-place run.
        self.extra = extra
        # Run after the timing: gives goal lines of its own (what a run
        # leaves in the page cache, what it allocates).
        self.post = post


FASTEST_EDITOR = ("fastest of sed/perl/bbe/python", ["sed", "perl -pe", "bbe", "python"], 0.5)


def count_from_brepl(output):
    match = re.search(rb": (\d+) match", output)
    return int(match.group(1)) if match else 0


def sparse_file(work, size, extents, extent_size, needles_per_extent):
    """A sparse file of size bytes whose only data are extents of
    extent_size bytes, evenly spread, each with needles_per_extent lines
    "strtoull" among lines without it; made once and kept in work."""
    path = os.path.join(work, "sparse-%d-%d.dat" % (size >> 20, extents))
    if os.path.exists(path) and os.path.getsize(path) == size:
        return path
    line = b"the quick brown fox jumps over the lazy dog\n"
    data = bytearray((line * (extent_size // len(line) + 1))[:extent_size])
    step = extent_size // needles_per_extent
    for k in range(needles_per_extent):
        at = data.index(b"\n", k * step) + 1
        data[at:at + 9] = b"strtoull\n"
    data[-1:] = b"\n"
    with open(path + ".tmp", "wb") as f:
        f.truncate(size)
        for k in range(extents):
            os.pwrite(f.fileno(), data, k * (size // extents) // 4096 * 4096 + 4096)
    os.rename(path + ".tmp", path)
    return path


def sparse_count_bench(args, brepl, work, counts_file):
    """A count in a large sparse file: what matters is not reading the holes."""
    size = (1 if args.quick else 16) << 30
    extents = 8 if args.quick else 64
    per_extent = 16
    path = sparse_file(work, size, extents, 1 << 20, per_extent)
    want = extents * per_extent  # one needle per line, so grep -c agrees
    commands = {
        "brepl": "%s -sstrtoull %s" % (q(brepl), q(path)),
        "brepl 1 CPU": "taskset -c 0 %s -sstrtoull %s" % (q(brepl), q(path)),
        "grep -c": "grep -c -F -a strtoull %s" % q(path),
    }
    checks = {
        "brepl": lambda: count_from_brepl(run_output(commands["brepl"])) == want,
        "brepl 1 CPU": lambda: count_from_brepl(run_output(commands["brepl 1 CPU"])) == want,
        "grep -c": lambda: int(run_output(commands["grep -c"]) or b"0") == want,
    }
    timed = {k: v + " > " + q(counts_file) for k, v in commands.items()}
    # grep reads the holes, so they are not dropped before the timed runs
    # (every run of grep would fill the page cache with 16 GiB of zeros
    # anew); only before the runs that check what brepl leaves there, the
    # last of which leaves them dropped.
    cold = "python3 %s drop-holes %s" % (q(os.path.join(ROOT, "bench", "page_cache.py")), q(path))
    return Bench("count-sparse", "count a rare string in a %d GiB sparse file with %d data "
                 "extents of 1 MiB" % (size >> 30, extents), timed, checks, [("grep -c", 2.0)],
                 post=holes_stay_cold(path, {c: (cold, timed[c], None)
                                             for c in ("brepl", "brepl 1 CPU")}))


def holes_stay_cold(path, runs_of):
    """The goals of a run over a sparse file: after it, at most its data and
    16 MiB of the input is in the page cache (the holes' pages dropped before
    it), and a named output is given at most 1.01 times the input's blocks.
    runs_of: name -> (prepare, command, output path or None)."""
    def post():
        lines = []
        data = page_cache.allocated_bytes(path)
        for name, (prepare, command, output) in runs_of.items():
            subprocess.run(prepare, shell=True, check=True)
            subprocess.run(command, shell=True, check=False, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            held = page_cache.resident_bytes(path)
            lines.append("%s: input resident %.1f MiB, data %.1f MiB (goal <= data + 16 MiB) %s"
                         % (name, held / (1 << 20), data / (1 << 20),
                            "met" if held <= data + (16 << 20) else "NOT MET"))
            if output:
                given = page_cache.allocated_bytes(output)
                lines.append("%s: output allocated %.1f MiB, input %.1f MiB (goal <= 1.01) %s"
                             % (name, given / (1 << 20), data / (1 << 20),
                                "met" if given <= 1.01 * data else "NOT MET"))
        return lines
    return post


def sparse_replace_bench(args, brepl, work, one_cpu, size, extents, extent_size, per_extent,
                         name):
    """Replacement of a sparse file into a named output, with and without
    per-match records (the block engine's path), against cp, the holes'
    pages of the input dropped before every run."""
    if args.quick:
        size, extents = size >> 4, max(1, extents >> 3)
    sparse = sparse_file(work, size, extents, extent_size, per_extent)
    sparse_out = os.path.join(work, "sparse-out.dat")
    fresh_sparse = "rm -f %s && sync && python3 %s drop-holes %s" % (
        q(sparse_out), q(os.path.join(ROOT, "bench", "page_cache.py")), q(sparse))
    replace_sparse = "%s -f -sstrtoull -rSTRTOULL %s %s > /dev/null" % (q(brepl), q(sparse),
                                                                         q(sparse_out))
    commands = {
        "brepl": replace_sparse,
        "brepl 1 CPU": one_cpu + replace_sparse,
        "brepl -b": "%s -b -f -sstrtoull -rSTRTOULL %s %s > /dev/null" % (
            q(brepl), q(sparse), q(sparse_out)),
        "cp": "cp %s %s" % (q(sparse), q(sparse_out)),
    }
    want = extents * per_extent

    def sparse_agrees(command):
        def check():
            subprocess.run(fresh_sparse, shell=True, check=True)
            subprocess.run(command, shell=True, check=True)
            allocated = os.stat(sparse_out).st_blocks
            ok = allocated <= 1.01 * os.stat(sparse).st_blocks
            print("   allocated %.1f MiB of %.1f MiB virtual (input %.1f MiB)" % (
                allocated / 2048, os.path.getsize(sparse_out) / (1 << 20),
                os.stat(sparse).st_blocks / 2048), flush=True)
            found = count_from_brepl(run_output("%s -sSTRTOULL %s" % (q(brepl), q(sparse_out))))
            return ok and found == want and os.path.getsize(sparse_out) == size
        return check

    ours = ("brepl", "brepl 1 CPU", "brepl -b")
    return Bench(name, "replace a rare string in a %d GiB sparse file with %d data extents of "
                 "%d KiB into a named output, against cp" % (size >> 30, extents,
                                                            extent_size >> 10),
                 commands, {c: sparse_agrees(commands[c]) for c in ours},
                 [("cp", 2.0), ("brepl -b", "cp", 2.0)], prepare=fresh_sparse,
                 post=holes_stay_cold(sparse, {c: (fresh_sparse, commands[c], sparse_out)
                                               for c in ours}))


def reflink_bench(args, brepl, work, text):
    """A same-length replacement in place on XFS with reflinks, in a
    loop-mounted image made in work, against brepl's search of the same
    file: the output starts as a clone of the input and only the changed
    blocks are written. None, with a note, where no image can be mounted
    (not root, no mkfs.xfs, no loop devices)."""
    image = os.path.join(work, "xfs-reflink.img")
    mnt = os.path.join(work, "xfs-mnt")
    size = (64 if args.quick else 256) << 20
    mkfs = shutil.which("mkfs.xfs") or "/sbin/mkfs.xfs"
    if os.geteuid() != 0 or not os.path.exists(mkfs):
        print("note: no XFS image can be mounted here (needs root and mkfs.xfs, Debian "
              "package xfsprogs): the reflink row is left out", flush=True)
        return None
    subprocess.run(["umount", mnt], stderr=subprocess.DEVNULL, check=False)
    os.makedirs(mnt, exist_ok=True)
    made = subprocess.run("rm -f %s && truncate -s 2G %s && %s -q -m reflink=1 %s && "
                          "mount -o loop %s %s" % (q(image), q(image), q(mkfs), q(image),
                                                   q(image), q(mnt)), shell=True,
                          stderr=subprocess.PIPE)
    if made.returncode != 0:
        print("note: the XFS image could not be made or mounted (%s): the reflink row is "
              "left out" % made.stderr.decode(errors="replace").strip(), flush=True)
        return None
    atexit.register(lambda: subprocess.run(["umount", mnt], check=False))
    base = os.path.join(mnt, "base.dat")
    copy = os.path.join(mnt, "copy.dat")
    with open(text, "rb") as f:
        data = f.read(size)
    with open(base, "wb") as f:
        f.write(data)
    want = data.replace(b"strtoull", b"STRTOULL")
    changed = data.count(b"strtoull")
    # A fresh clone of the file, read once: both commands find it in the
    # page cache.
    fresh = "cp --reflink=always %s %s && sync && cat %s > /dev/null" % (q(base), q(copy),
                                                                          q(copy))
    commands = {
        "brepl -o": "%s -o -sstrtoull -rSTRTOULL %s > /dev/null" % (q(brepl), q(copy)),
        "brepl -s": "%s -sstrtoull %s > /dev/null" % (q(brepl), q(copy)),
    }

    def used():
        subprocess.run(["sync", "-f", mnt], check=True)
        fs = os.statvfs(mnt)
        return (fs.f_blocks - fs.f_bfree) * fs.f_frsize

    def agrees():
        subprocess.run(fresh, shell=True, check=True)
        subprocess.run(commands["brepl -o"], shell=True, check=True)
        with open(copy, "rb") as f:
            return f.read() == want

    def allocation():
        subprocess.run(fresh, shell=True, check=True)
        before = used()
        subprocess.run(commands["brepl -o"], shell=True, check=True)
        grown = used() - before
        limit = changed * 2 * 4096 + (1 << 20)
        return ["brepl -o: allocated %.2f MiB for %d changed occurrences (goal <= %.2f MiB) %s"
                % (grown / (1 << 20), changed, limit / (1 << 20),
                   "met" if grown <= limit else "NOT MET")]

    return Bench("reflink-in-place", "replace a rare string in place, the same length, in "
                 "%d MiB on XFS with reflinks, against its search" % (size >> 20), commands,
                 {"brepl -o": agrees}, [("brepl -s", 2.0)], prepare=fresh, post=allocation)


def stored_replace_benches(args, brepl, work, text_small, small_bytes, out, fresh_output):
    """Replacement of one large file as the file system stores it: against
    cp (the kernel's copy) and cat, on every CPU and on one, and a sparse
    file whose holes must stay holes."""
    benches = []
    one_cpu = "taskset -c %d " % sorted(os.sched_getaffinity(0))[0]

    def agrees_with(command, want, path=out):
        def check():
            subprocess.run(fresh_output, shell=True, check=True)
            subprocess.run(command, shell=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            with open(path, "rb") as f:
                return f.read() == want
        return check

    def named(name, title, needle, replacement, limit):
        want = small_bytes.replace(needle, replacement)
        n, r = needle.decode(), replacement.decode()
        brepl_command = "%s -f -s%s -r%s %s %s > /dev/null" % (q(brepl), n, r, q(text_small),
                                                                q(out))
        commands = {
            "brepl": brepl_command,
            "brepl 1 CPU": one_cpu + brepl_command,
            "cp": "cp %s %s" % (q(text_small), q(out)),
        }
        checks = {c: agrees_with(commands[c], want) for c in ("brepl", "brepl 1 CPU")}
        benches.append(Bench(name, title, commands, checks, [("cp", limit)],
                             prepare=fresh_output))

    named("stored-rare", "replace a rare string into a named output, against cp (100 MiB)",
          b"strtoull", b"STRTOULL", 1.0)
    named("stored-delete", "delete a rare string into a named output, against cp (100 MiB)",
          b"strtoull", b"", 1.0)
    named("stored-dense", "replace every 'e' by 'E' into a named output, against cp (100 MiB)",
          b"e", b"E", 1.0)

    # In place on a fresh copy of the file, made before every timed run.
    # Beside cp, what replacing any file costs on its own: a copy renamed
    # over the file, which frees the old one inside the rename (and on ext4
    # starts the new one's write-back there).
    copy = os.path.join(work, "in-place.dat")
    fresh_copy = "rm -f %s && cp %s %s && sync" % (q(out), q(text_small), q(copy))
    in_place = "%s -o -sstrtoull -rSTRTOULL %s > /dev/null" % (q(brepl), q(copy))
    commands = {
        "brepl -o": in_place,
        "brepl -o 1 CPU": one_cpu + in_place,
        "cp": "cp %s %s" % (q(text_small), q(out)),
        "cp + mv over the file": "cp %s %s && mv %s %s" % (q(text_small), q(out), q(out),
                                                            q(copy)),
    }
    rewritten = small_bytes.replace(b"strtoull", b"STRTOULL")

    def in_place_agrees(command):
        def check():
            subprocess.run(fresh_copy, shell=True, check=True)
            subprocess.run(command, shell=True, check=True)
            with open(copy, "rb") as f:
                return f.read() == rewritten
        return check

    benches.append(Bench("stored-in-place", "replace a rare string in place in a copy of the "
                         "file, against cp (100 MiB)", commands,
                         {c: in_place_agrees(commands[c]) for c in ("brepl -o", "brepl -o 1 CPU")},
                         [("cp", 1.1), ("cp + mv over the file", 1.0)], prepare=fresh_copy))

    filter_command = "%s -F -ud < %s > %s" % (q(brepl), q(text_small), q(out))
    commands = {
        "brepl -F -ud": filter_command,
        "brepl -F -ud 1 CPU": one_cpu + filter_command,
        "cat IN > OUT": "cat %s > %s" % (q(text_small), q(out)),
    }
    converted = small_bytes.replace(b"\n", b"\r\n")
    benches.append(Bench("stored-filter-ud", "filter LF to CR LF from a regular file, against "
                         "cat (100 MiB)", commands,
                         {c: agrees_with(commands[c], converted)
                          for c in ("brepl -F -ud", "brepl -F -ud 1 CPU")},
                         [("cat IN > OUT", 1.1)], prepare=fresh_output))

    # Sparse files: their holes must stay holes in the output, and stay
    # unread (cold) in the input.
    benches.append(sparse_replace_bench(args, brepl, work, one_cpu, 16 << 30, 64, 1 << 20, 16,
                                        "stored-sparse"))
    benches.append(sparse_replace_bench(args, brepl, work, one_cpu, 4 << 30, 1024, 64 << 10, 4,
                                        "stored-sparse-4g"))
    return benches


def make_benches(args, brepl, work):
    count_size = (64 if args.quick else 1024) << 20
    edit_size = (16 if args.quick else 100) << 20
    tree_files = 2000 if args.quick else 20000
    text = corpus.text_file(work, count_size)
    binary = corpus.binary_file(work, count_size)
    text_small = corpus.text_file(work, edit_size)
    tree_root, tree_paths = corpus.small_tree(work, tree_files)
    if os.path.isdir(tree_root + ".pristine"):
        subprocess.run("rm -rf %s && cp -a %s %s" % (q(tree_root), q(tree_root + ".pristine"),
                                                     q(tree_root)), shell=True, check=True)
    else:
        shutil.copytree(tree_root, tree_root + ".pristine")
    out = os.path.join(work, "out.dat")
    counts_file = os.path.join(work, "count.txt")
    list_file = os.path.join(work, "tree-files.txt")
    with open(list_file, "w") as f:
        f.write("\n".join(tree_paths) + "\n")
    # Each many-file command runs under with_names, which appends the names
    # of the list: "%s brepl -s..." runs brepl with the 20,000 names last.
    listed = "%s %s " % (q(build_tool(work, "with_names")), q(list_file)) + "%s"

    with open(text, "rb") as f:
        text_bytes = f.read()
    with open(binary, "rb") as f:
        binary_bytes = f.read()
    # A 128-byte needle: the first line stretch of the text with 30 distinct
    # bytes and no line end (ripgrep and grep take no line end in -F).
    long_needle = next(m.group(0) for m in re.finditer(rb"[^\n]{128}", text_bytes[:1 << 24])
                       if len(set(m.group(0))) >= 30)
    binary_needle = b"\x00\x00\x00\x00\xff\xff\xff\xff"
    pattern_file = os.path.join(work, "binary-needle.txt")
    with open(pattern_file, "wb") as f:
        f.write(binary_needle + b"\n")

    benches = []

    # The floor of a count of the large file (bench/touch_floor.cpp): the
    # same mapping, chunks, workers and releases as brepl's, one byte read
    # per page instead of a scan.
    touch_floor = build_tool(work, "touch_floor", "engine/io/mapped_input.cpp",
                             "engine/io/mapped_pages.cpp", "engine/io/data_extents.cpp",
                             "engine/io/extent_walk.cpp",
                             "engine/split/chunks.cpp", "engine/split/workers.cpp",
                             "common/cpu_count.cpp")

    def counting(name, title, needle, data, path, ignore_case=False, rg_pattern=None,
                 grep_pattern=None, goals=(), floors=False):
        i = "-i " if ignore_case else ""
        folded = data.lower() if ignore_case else data
        want = folded.count(needle.lower() if ignore_case else needle)
        rg_arg = rg_pattern or "-F " + q(needle.decode("latin-1"))
        grep_arg = grep_pattern or q(needle.decode("latin-1"))
        commands = {
            "brepl": "%s %s-s%s %s" % (q(brepl), i, q(notation(needle)), q(path)),
            # On one CPU the scan is not split.
            "brepl 1 CPU": "taskset -c 0 %s %s-s%s %s" % (q(brepl), i, q(notation(needle)),
                                                        q(path)),
            "rg": "rg --count-matches -a -j1 %s%s %s" % (i, rg_arg, q(path)),
            "grep -c": "grep -c -F -a %s%s %s" % (i, grep_arg, q(path)),
            "python": "python3 -c %s %s %s%s" % (q(
                "import sys; d=open(sys.argv[1],'rb').read(); n=bytes.fromhex(sys.argv[2]); "
                "print((d.lower() if sys.argv[3]=='i' else d).count(n))"), q(path),
                needle.lower().hex() if ignore_case else needle.hex(), " i" if ignore_case else " -"),
            "cat FILE": "cat %s" % q(path),
        }
        if floors:
            commands["touch floor"] = "%s %s" % (q(touch_floor), q(path))
            commands["touch floor 1 CPU"] = "taskset -c 0 %s %s" % (q(touch_floor), q(path))
            # Shown beside it: one byte of every cache line, all of the
            # file's memory read, as any scan must (no goal).
            commands["read floor"] = "%s %s 64" % (q(touch_floor), q(path))
            commands["read floor 1 CPU"] = "taskset -c 0 %s %s 64" % (q(touch_floor), q(path))
        plain = commands
        # grep stops at the first match when its output is /dev/null, so the
        # counts go to a file; cat's floor is the one the goals name.
        commands = {k: v + (" > /dev/null" if k == "cat FILE" or k.startswith("touch")
                            else " > " + q(counts_file))
                    for k, v in commands.items()}
        grep_matches = "grep -o -F -a %s%s %s | wc -l" % (i, grep_arg, q(path))
        checks = {
            "brepl": lambda: count_from_brepl(run_output(plain["brepl"])) == want,
            "brepl 1 CPU": lambda: count_from_brepl(run_output(plain["brepl 1 CPU"])) == want,
            "rg": lambda: int(run_output(plain["rg"]) or b"0") == want,
            # grep -c counts lines; its -o lists the matches themselves.
            "grep -c": lambda: int(run_output(grep_matches) or b"0") == want,
            "python": lambda: int(run_output(plain["python"])) == want,
        }
        benches.append(Bench(name, title, commands, checks, goals))
        return want

    # On one CPU against ripgrep on one and against cat; split across every
    # CPU against cat.
    split_goals = [("brepl 1 CPU", "rg", 0.6), ("brepl 1 CPU", "cat FILE", 0.6),
                   ("cat FILE", 0.25)]
    counting("count-rare8", "count a rare 8-byte string (1 GiB text)", b"strtoull", text_bytes,
             text, floors=True,
             goals=split_goals + [("brepl", "touch floor", 1.1),
                                  ("brepl 1 CPU", "touch floor 1 CPU", 1.1)])
    counting("count-absent15", "count an absent 15-byte string (1 GiB text)",
             b"zq#xx_absent_7!", text_bytes, text, goals=split_goals)
    counting("count-128", "count a 128-byte string (1 GiB text)", long_needle, text_bytes, text,
             goals=[("rg", 0.9), ("cat FILE", 1.25)])
    counting("count-binary", "count 00 00 00 00 ff ff ff ff (1 GiB shared libraries)",
             binary_needle, binary_bytes, binary, rg_pattern=q(regex_bytes(binary_needle)),
             grep_pattern="-f " + q(pattern_file), goals=split_goals)
    counting("count-icase8", "count an 8-byte string with -i (1 GiB text)", b"Sentinel",
             text_bytes, text, ignore_case=True, goals=split_goals)
    counting("count-e", "count the frequent byte 'e' (1 GiB text)", b"e", text_bytes, text,
             goals=[("cat FILE", 1.5)])
    del binary_bytes

    # Offsets of every match of a frequent string.
    frequent = b"the"
    offsets_want = text_bytes.count(frequent)
    commands = {
        "brepl -b": "%s -h -b -s%s %s" % (q(brepl), frequent.decode(), q(text)),
        "brepl -b 1 CPU": "taskset -c 0 %s -h -b -s%s %s" % (q(brepl), frequent.decode(),
                                                            q(text)),
        "rg -b -o": "rg -b -o -F -a -j1 %s %s" % (frequent.decode(), q(text)),
    }

    def same_offsets(commands=commands):
        ours = [int(line, 16) for line in run_output(commands["brepl -b"]).split(b"\n")
                if line.startswith(b"0x")]
        theirs = [int(line.split(b":")[0]) for line in
                  run_output(commands["rg -b -o"]).split(b"\n") if line]
        return ours == theirs and len(ours) == offsets_want

    benches.append(Bench("offsets", "offsets of the frequent string 'the' (-b, 1 GiB text)",
                         {k: v + " > /dev/null" for k, v in commands.items()},
                         {"brepl -b": same_offsets}, [("rg -b -o", 0.3)]))
    del text_bytes

    # The rare count split over 1, 2, 4, ... CPUs: the workers are the CPUs
    # the process may run on, so taskset sets their number. The ratio column
    # is then the time on one CPU over the time on n: the speed-up.
    cpus = sorted(os.sched_getaffinity(0))
    steps = sorted({n for n in (1, 2, 4, 8, 12, 16, 24, 32) if n < len(cpus)} | {len(cpus)})
    commands = {"brepl %d CPU%s" % (n, "" if n == 1 else "s"): "taskset -c %s %s -sstrtoull %s > /dev/null"
                % (",".join(str(c) for c in cpus[:n]), q(brepl), q(text)) for n in steps}
    benches.append(Bench("scaling", "count strtoull on 1 to %d CPUs (1 GiB text)" % len(cpus),
                         commands, {}, [], rss=False))

    with open(text_small, "rb") as f:
        small_bytes = f.read()

    # Before each timed run that writes a file: no output left from the run
    # before and no dirty pages, or the shell's truncation of the old output
    # waits for its write-back (30 to 50 ms here, whichever tool runs next).
    fresh_output = "rm -f %s && sync" % q(out)

    def replacing(name, title, needle, replacement, goals):
        want = small_bytes.replace(needle, replacement)
        n, r = needle.decode(), replacement.decode()
        commands = {
            "brepl": "%s -f -s%s -r%s %s %s" % (q(brepl), n, r, q(text_small), q(out)),
            "cat IN > OUT": "cat %s > %s" % (q(text_small), q(out)),
            "sed": "sed 's/%s/%s/g' %s > %s" % (n, r, q(text_small), q(out)),
            "perl -pe": "perl -pe 's/%s/%s/g' %s > %s" % (n, r, q(text_small), q(out)),
            "bbe": "bbe -e 's/%s/%s/' -o %s %s" % (n, r, q(out), q(text_small)),
            "python": "python3 -c %s %s %s %s %s" % (q(
                "import sys; a=sys.argv; open(a[2],'wb').write(open(a[1],'rb').read()"
                ".replace(a[3].encode(), a[4].encode()))"), q(text_small), q(out), n, q(r)),
        }

        def agrees(command):
            def check():
                if os.path.exists(out):
                    os.unlink(out)
                subprocess.run(commands[command], shell=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                with open(out, "rb") as f:
                    return f.read() == want
            return check

        checks = {c: agrees(c) for c in commands if c != "cat IN > OUT"}
        benches.append(Bench(name, title, commands, checks, goals, prepare=fresh_output))

    replacing("replace-rare", "replace a rare string into a named output (100 MiB text)",
              b"strtoull", b"STRTOULL",
              [("cat IN > OUT", 1.3), FASTEST_EDITOR])
    replacing("replace-delete", "delete a rare string into a named output (100 MiB text)",
              b"strtoull", b"", [("cat IN > OUT", 1.3), FASTEST_EDITOR])
    replacing("replace-frequent", "replace the frequent 'int' by 'long' (100 MiB text)",
              b"int", b"long", [("cat IN > OUT", 2.0), FASTEST_EDITOR])

    converted = small_bytes.replace(b"\n", b"\r\n")
    commands = {
        "brepl -F -ud": "%s -F -ud < %s > %s" % (q(brepl), q(text_small), q(out)),
        "cat IN > OUT": "cat %s > %s" % (q(text_small), q(out)),
        "sed": "sed 's/$/\\r/' %s > %s" % (q(text_small), q(out)),
        "perl -pe": "perl -pe 's/\\n/\\r\\n/' %s > %s" % (q(text_small), q(out)),
    }

    def filter_agrees(command, commands=commands):
        # sed also puts a CR after an unterminated last line; that is the
        # only difference it may have.
        want = converted
        if command == "sed" and not small_bytes.endswith(b"\n"):
            want = converted + b"\r"

        def check():
            subprocess.run(commands[command], shell=True, stderr=subprocess.DEVNULL)
            with open(out, "rb") as f:
                return f.read() == want
        return check

    benches.append(Bench("filter-ud", "filter LF to CR LF from stdin to stdout (100 MiB text)",
                         commands, {c: filter_agrees(c) for c in ("brepl -F -ud", "sed", "perl -pe")},
                         [("cat IN > OUT", 2.0), ("sed", 0.3), ("perl -pe", 0.3)],
                         prepare=fresh_output))


    benches.append(sparse_count_bench(args, brepl, work, counts_file))
    reflink = reflink_bench(args, brepl, work, text)
    if reflink:
        benches.append(reflink)
    benches += stored_replace_benches(args, brepl, work, text_small, small_bytes, out,
                                      fresh_output)

    # Many small files: search, then rewrite in place. brepl spreads the
    # files over the CPUs it may run on; pinned to one, it runs sequentially.
    cpus = sorted(os.sched_getaffinity(0))
    nproc = len(cpus)
    rare = "strtoull"
    commands = {
        "brepl": listed % ("%s -s%s" % (q(brepl), rare)),
        "brepl 1 CPU": listed % ("taskset -c %d %s -s%s" % (cpus[0], q(brepl), rare)),
        "grep -c -F": listed % ("grep -c -F %s" % rare),
        "rg": listed % ("rg --count-matches -F -a %s" % rare),
        "rg -j1": listed % ("rg -j1 --count-matches -F -a %s" % rare),
    }
    commands = {k: v + " > " + q(counts_file) for k, v in commands.items()}

    def tree_counts(command, pattern):
        counts = {}
        for line in run_output(command.rsplit(" > ", 1)[0]).split(b"\n"):
            match = pattern.match(line)
            if match and int(match.group(2)) > 0:
                counts[match.group(1)] = int(match.group(2))
        return counts

    def brepl_output(command):
        return run_output(command.rsplit(" > ", 1)[0])

    def tree_agrees(command, commands=commands):
        # grep -c counts lines, not occurrences: for it only the files with
        # a match must agree. ripgrep's default threads print in any order.
        def check():
            if command.startswith("brepl"):
                return brepl_output(commands[command]) == brepl_output(commands["brepl 1 CPU"])
            want = tree_counts(commands["brepl"], re.compile(rb"(.*): (\d+) match"))
            got = tree_counts(commands[command], re.compile(rb"(.*):(\d+)$"))
            if command.startswith("grep"):
                return sorted(got) == sorted(want)
            return got == want
        return check

    benches.append(Bench("tree-search", "search %d small files" % tree_files, commands,
                         {c: tree_agrees(c) for c in commands if c != "brepl 1 CPU"},
                         [("rg", 0.35), ("grep -c -F", 0.25),
                          ("brepl 1 CPU", "grep -c -F", 1.0)],
                         cpu_goals=[("brepl", "brepl 1 CPU", 1.5)]))

    # The rewrite leaves the tree rewritten: every timed run, and every later
    # invocation, starts again from this copy.
    pristine = tree_root + ".pristine"
    restore = "rm -rf %s && cp -a %s %s && sync" % (q(tree_root), q(pristine), q(tree_root))
    xargs_sed = "xargs -P%d -n 200 sed -i" % nproc
    commands = {
        "brepl -o": listed % ("%s -o -sdefine -rDEFINE > /dev/null" % q(brepl)),
        "brepl -o 1 CPU": listed % ("taskset -c %d %s -o -sdefine -rDEFINE > /dev/null"
                                    % (cpus[0], q(brepl))),
        "sed -i": listed % "sed -i 's/define/DEFINE/g'",
        xargs_sed: "xargs -P%d -n 200 sed -i 's/define/DEFINE/g' < %s" % (nproc, q(list_file)),
    }

    # The files the rewrite changes: the serial floor renames a copy over
    # each of them.
    # The parallel floor's program rewrites them all with no order
    # (bench/rewrite_floor.cpp).
    floor_program = build_tool(work, "rewrite_floor", "common/write_all.cpp")
    subprocess.run(restore, shell=True, check=True)
    changed_paths = [p for p in tree_paths if b"define" in open(p, "rb").read()]

    def rewrite_agrees(command, commands=commands):
        def check():
            subprocess.run(restore, shell=True, check=True)
            subprocess.run(commands["sed -i"], shell=True, check=True)
            by_sed = [open(p, "rb").read() for p in tree_paths]
            subprocess.run(restore, shell=True, check=True)
            subprocess.run(commands[command], shell=True, check=True)
            theirs = [open(p, "rb").read() for p in tree_paths]
            subprocess.run(restore, shell=True, check=True)
            return by_sed == theirs
        return check

    benches.append(Bench("tree-rewrite", "rewrite %d small files in place" % tree_files,
                         commands, {c: rewrite_agrees(c) for c in commands if c != "sed -i"},
                         [("sed -i", 0.2), (xargs_sed, 0.8), ("brepl -o 1 CPU", "sed -i", 0.4),
                          ("serial floor", 1.3)],
                         prepare=restore, cpu_goals=[("brepl -o", "brepl -o 1 CPU", 1.5)],
                         extra=lambda runs: {
                             "serial floor": serial_floor(changed_paths, runs, restore),
                             "parallel floor": parallel_floor(
                                 floor_program, list_file, tree_paths, nproc, runs, restore)}))

    # The job most users run: a word fixed across a tree where few files hold
    # it, or none does. Each command's tree is checked against the plain
    # replacement of every file. rpl takes over a minute for 20,000 files,
    # so it runs once, as its check, and that one round is its figure.
    # A file without the word is only read: a run that changes nothing is
    # held to brepl's own search of the same files.
    def rewrite_of_tree(name, title, word, new, goals):
        want = [digest(open(p, "rb").read().replace(word, new)) for p in tree_paths]
        w, n = word.decode(), new.decode()
        commands = {
            "brepl -o": listed % ("%s -o -s%s -r%s > /dev/null" % (q(brepl), w, n)),
            "brepl -o 1 CPU": listed % ("taskset -c %d %s -o -s%s -r%s > /dev/null"
                                        % (cpus[0], q(brepl), w, n)),
            "brepl -s": listed % ("%s -s%s > /dev/null" % (q(brepl), w)),
            "sed -i": listed % ("sed -i 's/%s/%s/g'" % (w, n)),
            xargs_sed: "xargs -P%d -n 200 sed -i 's/%s/%s/g' < %s" % (nproc, w, n, q(list_file)),
        }
        if shutil.which("sd"):
            commands["sd -s"] = listed % ("sd -s %s %s" % (w, n))
        rpl = listed % ("rpl -q %s %s" % (w, n)) if shutil.which("rpl") else None
        rpl_name = "rpl -q (1 round)"
        rpl_seconds = {}

        def tree_is_right():
            right = [digest(open(p, "rb").read()) for p in tree_paths] == want
            subprocess.run(restore, shell=True, check=True)
            return right

        def agrees(command):
            def check():
                subprocess.run(restore, shell=True, check=True)
                subprocess.run(command, shell=True, check=True)
                return tree_is_right()
            return check

        def rpl_once():
            subprocess.run(restore, shell=True, check=True)
            started = time.perf_counter()
            subprocess.run(rpl, shell=True, check=True)
            rpl_seconds[rpl_name] = time.perf_counter() - started
            return tree_is_right()

        checks = {c: agrees(commands[c]) for c in commands if c != "brepl -s"}
        if rpl:
            checks[rpl_name] = rpl_once
        benches.append(Bench(name, title, commands, checks, goals, prepare=restore,
                             cpu_goals=[("brepl -o", "brepl -o 1 CPU", 1.5)],
                             extra=lambda runs: rpl_seconds))

    fifth, holding = corpus.word_in_fraction(tree_paths, 0.2)
    rewrite_of_tree("tree-rewrite-fifth", "rewrite %d small files in place, %d of them hold "
                    "'%s'" % (tree_files, holding, fifth.decode()), fifth, fifth.upper(),
                    [(xargs_sed, 0.5), ("sed -i", 0.15), ("brepl -o 1 CPU", "sed -i", 0.3)])
    absent = corpus.absent_phrase(tree_paths)
    rewrite_of_tree("tree-rewrite-none", "rewrite %d small files in place, none holds '%s'"
                    % (tree_files, absent.decode()), absent, absent.upper(),
                    [("brepl -s", 1.3)])

    # Both over 1, 2, 4, ... CPUs: the workers are the CPUs the process may
    # run on, so taskset sets their number. The ratio column is then the
    # time on one CPU over the time on n: the speed-up.
    steps = sorted({n for n in (1, 2, 4, 8, 12, 16, 24, 32) if n < nproc} | {nproc})

    def on_cpus(n, command):
        return "taskset -c %s %s" % (",".join(str(c) for c in cpus[:n]), command)

    def cpu_name(n):
        return "%d CPU%s" % (n, "" if n == 1 else "s")

    search = "%s -s%s > /dev/null" % (q(brepl), rare)
    commands = {"brepl " + cpu_name(n): listed % on_cpus(n, search) for n in steps}
    benches.append(Bench("tree-search-scaling", "search %d small files on 1 to %d CPUs"
                         % (tree_files, nproc), commands, {}, [], rss=False))
    rewrite = "%s -o -sdefine -rDEFINE > /dev/null" % q(brepl)
    commands = {"brepl -o " + cpu_name(n): listed % on_cpus(n, rewrite) for n in steps}
    benches.append(Bench("tree-rewrite-scaling", "rewrite %d small files on 1 to %d CPUs"
                         % (tree_files, nproc), commands, {}, [], prepare=restore, rss=False))
    return benches


def read_markdown_rows(path):
    """The result rows of a saved table: (benchmark, command, seconds, ratio).
    Only the first table headed "| benchmark | command |" is read; an empty
    benchmark cell continues the benchmark above it."""
    rows = []
    benchmark = None
    in_table = False
    with open(path) as f:
        for line in f:
            cells = [c.strip() for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
            if not in_table:
                in_table = cells[:2] == ["benchmark", "command"]
                continue
            if not line.startswith("|"):
                break
            if len(cells) < 4 or cells[2].startswith("-"):
                continue
            try:
                median, ratio = float(cells[2]), float(cells[3])
            except ValueError:
                continue
            benchmark = cells[0] or benchmark
            rows.append((benchmark, cells[1].replace("\\|", "|"), median / 1000, ratio))
    return rows


def text_width(text, size, bold=False):
    """About how wide text is drawn in a sans-serif face of size px: the chart
    sizes its label column and its width from this, so that no label runs off
    the picture or into the bars."""
    # Advance widths in ems of a wide sans-serif face, so that the estimate
    # errs on the generous side for the narrower ones.
    def em(c):
        if c in "ijl'|.,:;!":
            return 0.30
        if c in "frtI -()[]{}/\\`\"":
            return 0.40
        if c in "=+<>~^*":
            return 0.84
        if c in "mwMW%@":
            return 1.0
        if c.isupper():
            return 0.74
        return 0.64
    return sum(em(c) for c in text) * size * (1.12 if bold else 1.0)


def svg_text(text):
    """text for an SVG <text>: the spans in `backticks` (a needle, an option)
    are drawn in a monospace face and colour of their own instead of losing
    their marks, so that "offsets of `the`" does not read as plain words."""
    parts = text.split("`")
    if len(parts) % 2 == 0:  # an unpaired mark is kept as it is
        return html.escape(text)
    return "".join(html.escape(part) if index % 2 == 0 else
                   '<tspan class="code">%s</tspan>' % html.escape(part)
                   for index, part in enumerate(parts) if part)


def svg_chart(rows):
    """A horizontal bar chart, one group per benchmark and one bar per command,
    each group scaled to its slowest command; brepl's bar (the first of each
    group) is filled dark, the others light, and every bar carries its median
    and brepl's time divided by it. The label column and the picture's width
    follow the longest label and value."""
    groups = []
    for benchmark, command, seconds, ratio in rows:
        if not groups or groups[-1][0] != benchmark:
            groups.append((benchmark, []))
        groups[-1][1].append((command, seconds, ratio))

    def value_text(index, seconds, ratio):
        text = "%.1f ms" % (seconds * 1000)
        return text if index == 0 else text + ", brepl / this %.2f" % ratio

    title = "brepl and its peers: median time per benchmark"
    note = ("Bars of one benchmark share a linear scale up to its slowest command; "
            "brepl's bar is dark. brepl / this below 1 means brepl is faster.")
    label_w = 16 + max([text_width(command, 12, bold=index == 0)
                        for _, bars in groups
                        for index, (command, _, _) in enumerate(bars)] or [0])
    bar_w, bar_h, gap, margin = 560, 16, 4, 10
    title_h, group_gap = 20, 14
    right = max([text_width(title, 16, bold=True), text_width(note, 12)] +
                [text_width(benchmark, 13, bold=True) for benchmark, _ in groups])
    right += margin
    y = 56
    body = []
    for benchmark, bars in groups:
        body.append('<text x="%d" y="%d" class="group">%s</text>' % (
            margin, y + 14, svg_text(benchmark)))
        y += title_h + 4
        slowest = max(seconds for _, seconds, _ in bars) or 1
        for index, (command, seconds, ratio) in enumerate(bars):
            ours = index == 0
            length = max(1.0, bar_w * seconds / slowest)
            body.append('<text x="%.1f" y="%d" class="%s" text-anchor="end">%s</text>' % (
                label_w - 6, y + bar_h - 4, "ours" if ours else "peer", svg_text(command)))
            body.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" class="%s"/>' % (
                label_w, y, length, bar_h, "bar-ours" if ours else "bar-peer"))
            text = value_text(index, seconds, ratio)
            body.append('<text x="%.1f" y="%d" class="value">%s</text>' % (
                label_w + length + 6, y + bar_h - 4, html.escape(text)))
            right = max(right, label_w + length + 6 + text_width(text, 12))
            y += bar_h + gap
        y += group_gap
    width = int(right + margin + 0.999)
    head = [
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
        'viewBox="0 0 %d %d" font-family="sans-serif" font-size="12">' % (width, y, width, y),
        "<style>.group{font-weight:bold;font-size:13px}.ours{font-weight:bold}"
        ".bar-ours{fill:#1f5fa8}.bar-peer{fill:#b9c7d8}.value{fill:#333}"
        ".code{font-family:monospace;fill:#8a3c00}</style>",
        '<rect width="100%" height="100%" fill="white"/>',
        '<text x="%d" y="22" font-size="16" font-weight="bold">%s</text>' % (
            margin, html.escape(title)),
        '<text x="%d" y="42" class="value">%s</text>' % (margin, html.escape(note)),
    ]
    return "\n".join(head + body + ["</svg>"]) + "\n"


def write_svg(path, rows):
    with open(path, "w") as f:
        f.write(svg_chart(rows))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "brepl-bench"))
    parser.add_argument("--brepl")
    parser.add_argument("--quick", action="store_true", help="small inputs, for a smoke test")
    parser.add_argument("--only", help="comma-separated benchmark names")
    parser.add_argument("--markdown", help="also write the table to this file")
    parser.add_argument("--svg", help="also draw the results as a bar chart in this file")
    parser.add_argument("--raw", metavar="DIR",
                        help="keep hyperfine's export of every round in this directory")
    parser.add_argument("--from-markdown", metavar="TABLE",
                        help="run nothing: draw the --svg chart from a saved table")
    args = parser.parse_args()
    if args.from_markdown:
        if not args.svg:
            sys.exit("--from-markdown needs --svg FILE")
        rows = read_markdown_rows(args.from_markdown)
        if not rows:
            sys.exit("no result rows in %s" % args.from_markdown)
        write_svg(args.svg, rows)
        return
    if args.runs < 1:
        sys.exit("--runs must be at least 1")

    ensure_tools(need_build=not args.brepl)
    ensure_optional_tools()
    brepl = os.path.abspath(args.brepl) if args.brepl else build_brepl()
    os.makedirs(args.work, exist_ok=True)
    if args.raw:
        os.makedirs(args.raw, exist_ok=True)
    print("building the corpus in %s" % args.work, flush=True)
    benches = make_benches(args, brepl, args.work)
    if args.only:
        wanted = set(args.only.split(","))
        benches = [b for b in benches if b.name in wanted]

    rows = []
    goal_lines = []
    for bench in benches:
        print("\n== %s" % bench.title, flush=True)
        for name, check in bench.checks.items():
            ok = check()
            print("   check %-10s %s" % (name, "same result" if ok else "DIFFERS"), flush=True)
            if not ok:
                goal_lines.append("%s: %s gives a different result" % (bench.name, name))
        raw = os.path.join(args.raw, bench.name) if args.raw else None
        medians, cpu, spread = time_interleaved(bench.commands, args.runs, bench.prepare, raw)
        if bench.extra:
            medians.update(bench.extra(args.runs))
        ours_name = next(iter(bench.commands))
        ours = medians[ours_name]
        if bench.rss and bench.prepare:
            subprocess.run(bench.prepare, shell=True, check=True)
        rss = peak_rss_kib(bench.commands[ours_name], brepl) if bench.rss else None
        for name in medians:
            ratio = ours / medians[name] if medians[name] > 0 else float("inf")
            rows.append((bench.name, name, medians[name], ratio,
                         rss if name == ours_name else None, cpu.get(name), spread.get(name)))
            print("   %-16s %9.1f ms%s   brepl/this %6.2f%s%s" % (
                name, medians[name] * 1000,
                " (%.1f to %.1f)" % (spread[name][0] * 1000, spread[name][1] * 1000)
                if name in spread else "", ratio,
                "   CPU %.1f ms" % (cpu[name] * 1000) if name in cpu else "",
                "   peak RSS %.1f MiB" % (rss / 1024) if rss and name == ours_name else ""),
                flush=True)
        for who, base, limit in bench.cpu_goals:
            ratio = cpu[who] / cpu[base] if cpu[base] > 0 else float("inf")
            goal_lines.append("%s: CPU time %s/%s = %.2f (goal <= %.2f) %s" % (
                bench.name, who, base, ratio, limit, "met" if ratio <= limit else "NOT MET"))
        for goal in bench.goals:
            who, mine = ours_name, ours
            peer, limit = goal[0], goal[-1]
            peers = [peer]
            if len(goal) == 3 and isinstance(goal[1], list):
                peers = goal[1]
            elif len(goal) == 3:
                who, peer = goal[0], goal[1]
                mine, peers = medians[who], [goal[1]]
            ratio = mine / min(medians[p] for p in peers)
            goal_lines.append("%s: %s/%s = %.2f (goal <= %.2f) %s" % (
                bench.name, who, peer, ratio, limit, "met" if ratio <= limit else "NOT MET"))
        if bench.post:
            for line in bench.post():
                print("   " + line, flush=True)
                goal_lines.append("%s: %s" % (bench.name, line))
        if rss is not None and rss > 16 * 1024:
            goal_lines.append("%s: peak RSS %.1f MiB (goal <= 16 MiB) NOT MET" % (
                bench.name, rss / 1024))

    table = ["| benchmark | command | median ms | brepl / command | fastest to slowest ms "
             "| CPU ms | brepl peak RSS |",
             "|---|---|---:|---:|---:|---:|---:|"]
    for name, command, median, ratio, rss, cpu_time, span in rows:
        table.append("| %s | %s | %.1f | %.2f | %s | %s | %s |" % (
            name, command.replace("|", "\\|"), median * 1000, ratio,
            "%.1f to %.1f" % (span[0] * 1000, span[1] * 1000) if span else "",
            "%.1f" % (cpu_time * 1000) if cpu_time is not None else "",
            "%.1f MiB" % (rss / 1024) if rss else ""))
    print("\n" + "\n".join(table))
    print("\n" + "\n".join(goal_lines))
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write("\n".join(table) + "\n\n" + "\n".join("- " + g for g in goal_lines) + "\n")
    if args.svg:
        write_svg(args.svg, [(name, command, median, ratio)
                             for name, command, median, ratio, _, _, _ in rows])


if __name__ == "__main__":
    main()
