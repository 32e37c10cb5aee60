"""Builds the benchmark corpus from real files of this machine.

text.dat  -- C headers from /usr/include, concatenated and repeated
bin.dat   -- shared libraries from the system library directories, likewise
tree/     -- many small files: headers copied as they are, 100 per directory
On the tree, a word that about a given share of the files hold, and a phrase
that none holds, for rewrites where few files change or none does.
The names carry the size, so a second run reuses what the first one built.
"""
import os
import shutil

TEXT_SOURCES = ["/usr/include"]
BINARY_SOURCES = ["/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib", "/lib"]


def _files(roots, accept):
    seen = set()
    for root in roots:
        for directory, _subdirs, names in os.walk(root):
            for name in sorted(names):
                path = os.path.join(directory, name)
                if not accept(name) or not os.path.isfile(path) or os.path.islink(path):
                    continue
                real = os.path.realpath(path)
                if real in seen:
                    continue
                seen.add(real)
                yield path


def _is_header(name):
    return name.endswith((".h", ".hpp", ".hh"))


def _is_library(name):
    return ".so" in name


def _fill(path, size, sources):
    """Writes size bytes: the source files one after another, repeated."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return path
    tmp = path + ".part"
    written = 0
    with open(tmp, "wb") as out:
        while written < size:
            before = written
            for source in sources:
                with open(source, "rb") as f:
                    data = f.read(size - written)
                out.write(data)
                written += len(data)
                if written >= size:
                    break
            if written == before:
                raise SystemExit("no readable source files for " + path)
    os.replace(tmp, path)
    return path


def text_file(work, size):
    return _fill(os.path.join(work, "text-%d.dat" % size), size,
                 list(_files(TEXT_SOURCES, _is_header)))


def binary_file(work, size):
    return _fill(os.path.join(work, "bin-%d.dat" % size), size,
                 list(_files(BINARY_SOURCES, _is_library)))


def small_tree(work, count):
    """count header files in directories of 100; returns the sorted paths."""
    root = os.path.join(work, "tree-%d" % count)
    marker = os.path.join(root, ".complete")
    paths = [os.path.join(root, "d%03d" % (i // 100), "f%05d.h" % i) for i in range(count)]
    if os.path.exists(marker):
        return root, paths
    shutil.rmtree(root, ignore_errors=True)
    headers = list(_files(TEXT_SOURCES, _is_header))
    for i, path in enumerate(paths):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(headers[i % len(headers)], path)
    open(marker, "w").close()
    return root, paths


# Words of C and C++ headers, from rarer to more common; the tree's share of
# files holding each depends on the machine's headers.
_WORDS = [b"inline", b"template", b"private", b"static", b"enum", b"namespace", b"size_t",
          b"class", b"public"]


def word_in_fraction(paths, fraction):
    """The word of _WORDS held by the share of paths nearest to fraction, and
    the number of files holding it."""
    contents = [open(p, "rb").read() for p in paths]
    held = {w: sum(1 for c in contents if w in c) for w in _WORDS}
    word = min(_WORDS, key=lambda w: abs(held[w] - fraction * len(paths)))
    return word, held[word]


def absent_phrase(paths):
    phrase = b"nowhereword"
    for p in paths:
        with open(p, "rb") as f:
            if phrase in f.read():
                raise SystemExit("%s holds %s, meant to be in no file" % (p, phrase.decode()))
    return phrase
