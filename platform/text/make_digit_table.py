#!/usr/bin/env python3
"""Writes digit_table.cpp: the first code point (the digit zero) of every run of ten decimal
digits (Unicode category Nd), from the Unicode database that ships with Python."""
import sys
import unicodedata

from table_source import table_source

zeros = []
for cp in range(0x110000):
    c = chr(cp)
    if unicodedata.category(c) == "Nd":
        # Unicode keeps every Nd digit in a contiguous run from 0 to 9.
        if unicodedata.decimal(c) == 0:
            zeros.append(cp)
        elif not zeros or cp - zeros[-1] != unicodedata.decimal(c):
            sys.exit("U+%04X is a decimal digit outside a run of ten" % cp)

sys.stdout.write(table_source("make_digit_table.py from Unicode " + unicodedata.unidata_version,
                              "digit_table.h", "const uint32_t decimalZeros[]", "decimalZeroCount",
                              ["0x%X" % cp for cp in zeros], 8))
