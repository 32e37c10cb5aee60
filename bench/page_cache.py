#!/usr/bin/env python3
"""What of a file the page cache holds, for the benchmarks of sparse files.

Usage: bench/page_cache.py drop-holes FILE   drops the pages of FILE's holes
       bench/page_cache.py resident FILE     prints the bytes of FILE held

A run that reads no hole leaves the page cache with the file's data only;
one that reads a hole fills it with pages of zeros. Dropping the holes'
pages first (posix_fadvise) makes the holes cold, as on a machine that has
never read them, and mincore then tells what a run brought in."""
import ctypes
import mmap
import os
import sys

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                       ctypes.c_int, ctypes.c_long]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]


def data_extents(fd, size):
    """(start, end) of each stretch of data, as the file system tells."""
    at = 0
    while at < size:
        try:
            start = os.lseek(fd, at, os.SEEK_DATA)
        except OSError:  # ENXIO: only a hole remains
            return
        end = os.lseek(fd, start, os.SEEK_HOLE)
        yield start, end
        at = end


def drop_holes(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        at = 0
        for start, end in list(data_extents(fd, size)) + [(size, size)]:
            if start > at:
                os.posix_fadvise(fd, at, start - at, os.POSIX_FADV_DONTNEED)
            at = end
    finally:
        os.close(fd)


def resident_bytes(path):
    """Bytes of the file held in the page cache (mincore of a mapping)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        page = os.sysconf("SC_PAGESIZE")
        total = 0
        step = 1 << 30
        for offset in range(0, size, step):
            length = min(step, size - offset)
            address = _libc.mmap(None, length, mmap.PROT_READ, mmap.MAP_SHARED, fd, offset)
            if address in (None, ctypes.c_void_p(-1).value):
                raise OSError(ctypes.get_errno(), "mmap of %s failed" % path)
            pages = (ctypes.c_ubyte * ((length + page - 1) // page))()
            failed = _libc.mincore(address, length, pages) != 0
            _libc.munmap(address, length)
            if failed:
                raise OSError(ctypes.get_errno(), "mincore of %s failed" % path)
            total += sum(1 for p in pages if p & 1) * page
        return total
    finally:
        os.close(fd)


def allocated_bytes(path):
    return os.stat(path).st_blocks * 512


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("drop-holes", "resident"):
        sys.exit(__doc__.split("\n\n")[1])
    if sys.argv[1] == "drop-holes":
        drop_holes(sys.argv[2])
    else:
        print(resident_bytes(sys.argv[2]))
