#!/usr/bin/env python3
"""Regenerates the byte frequency table of src/engine/kernel/byte_frequency.cpp.

Counts every byte value over this machine's C headers and shared libraries
(the benchmark corpus's sources), weights the two sets equally so that text
and binary inputs both find their rare bytes, and prints the table ranked
from 0 (rarest) to 255 (most common), in the file's layout. Only the order
matters to the fast path; the table changes little from one machine to the
next.

Usage: bench/byte_frequency.py [--limit MIB] > table.txt
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402


def counts(paths, limit):
    """Byte counts over the files, stopping after limit bytes."""
    totals = [0] * 256
    taken = 0
    for path in paths:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        for value in range(256):
            totals[value] += data.count(bytes([value]))
        taken += len(data)
        if taken >= limit:
            break
    return totals, taken


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--limit", type=int, default=256,
                        help="MiB read from each of the two sets")
    args = parser.parse_args()
    limit = args.limit << 20
    text, text_size = counts(corpus._files(corpus.TEXT_SOURCES, corpus._is_header), limit)
    binary, binary_size = counts(corpus._files(corpus.BINARY_SOURCES, corpus._is_library), limit)
    if text_size == 0 or binary_size == 0:
        sys.exit("no headers or no shared libraries found")
    share = [text[v] / text_size + binary[v] / binary_size for v in range(256)]
    order = sorted(range(256), key=lambda v: (share[v], v))
    rank = [0] * 256
    for position, value in enumerate(order):
        rank[value] = position
    for row in range(0, 256, 16):
        cells = ", ".join("%3d" % rank[v] for v in range(row, row + 16))
        print("    %s,  // 0x%02x" % (cells, row))


if __name__ == "__main__":
    main()
