#!/usr/bin/env python3
"""Prints the simple lower-case mapping of Unicode as compact ranges for
core/unicode_lower.cpp: (first, last, delta, stride). A stride of 1 maps every
code point of the range; a stride of 2 maps every other one (the alternating
upper/lower pairs of Latin Extended, Greek, Cyrillic and others)."""
import unicodedata

def simple_lower(cp):
    low = chr(cp).lower()
    if len(low) == 1:
        return ord(low)
    # Only U+0130 has a multi-character full mapping; its simple one is 'i'.
    return ord(low[0])

pairs = [(cp, simple_lower(cp) - cp) for cp in range(0x110000) if simple_lower(cp) != cp]
ranges = []
for cp, delta in pairs:
    if ranges:
        first, last, d, stride = ranges[-1]
        if d == delta:
            if stride == 1 and cp == last + 1:
                ranges[-1] = (first, cp, d, 1); continue
            if cp == last + 2 and (stride == 2 or first == last):
                ranges[-1] = (first, cp, d, 2); continue
    ranges.append((cp, cp, delta, 1))
print(f"// Unicode {unicodedata.unidata_version}: {len(pairs)} mappings in {len(ranges)} ranges.")
for first, last, d, stride in ranges:
    print(f"    {{0x{first:04X}, 0x{last:04X}, {d}, {stride}}},")
