#!/usr/bin/env python3
"""Writes print_table.cpp: the ranges of printable non-ASCII code points (letters, marks,
numbers, punctuation and symbols), from the Unicode database that ships with Python."""
import sys
import unicodedata

from table_source import table_source

ranges = []
for cp in range(0x80, 0x110000):
    if unicodedata.category(chr(cp))[0] in "LMNPS":
        if ranges and ranges[-1][1] == cp - 1:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp])

sys.stdout.write(table_source("make_print_table.py from Unicode " + unicodedata.unidata_version,
                              "print_table.h", "const runeRange printableRanges[]", "printableRangeCount",
                              ["{0x%X, 0x%X}" % (lo, hi) for lo, hi in ranges], 4))
