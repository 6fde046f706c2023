#!/usr/bin/env python3
"""Writes fold_table.cpp: Unicode simple case folding of the non-ASCII code points, the common (C)
and simple (S) mappings of CaseFolding.txt, which Debian ships in the unicode-data package.

    make_fold_table.py [/usr/share/unicode/CaseFolding.txt] > fold_table.cpp"""
import re
import sys

from table_source import table_source

path = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode/CaseFolding.txt"
with open(path, encoding="utf-8") as f:
    lines = f.read().splitlines()

version = re.match(r"# CaseFolding-(\d+\.\d+\.\d+)\.txt", lines[0])
if not version:
    sys.exit("make_fold_table: %s does not start with its CaseFolding version line" % path)

pairs = []
for line in lines:
    fields = [f.strip() for f in line.split("#", 1)[0].split(";")]
    if len(fields) < 3 or fields[1] not in ("C", "S"):
        continue  # comments, and the full (F) and Turkic (T) mappings
    code, folded = int(fields[0], 16), int(fields[2], 16)
    if code >= 0x80:  # ASCII is folded in code
        pairs.append((code, folded))
pairs.sort()
if any(a[0] == b[0] for a, b in zip(pairs, pairs[1:])):
    sys.exit("make_fold_table: a code point with two simple foldings")

sys.stdout.write(table_source("make_fold_table.py from CaseFolding-" + version.group(1) + ".txt",
                              "fold_table.h", "const runeFold simpleFolds[]", "simpleFoldCount",
                              ["{0x%X, 0x%X}" % p for p in pairs], 4))
