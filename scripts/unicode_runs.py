"""What the Unicode table generators share: runs of code points, as C++ rows."""

MAX_RUNE = 0x10FFFF
RANGES_PER_LINE = 4


def runs(predicate):
    """The maximal runs [lo, hi] of code points for which predicate holds, in order."""
    ranges = []
    start = None
    for cp in range(MAX_RUNE + 2):
        inside = cp <= MAX_RUNE and predicate(cp)
        if inside and start is None:
            start = cp
        elif not inside and start is not None:
            ranges.append((start, cp - 1))
            start = None
    return ranges


def rows(ranges):
    """The runs as the rows of a C++ array of {lo, hi} pairs, four to a row."""
    out = []
    for i in range(0, len(ranges), RANGES_PER_LINE):
        chunk = ranges[i:i + RANGES_PER_LINE]
        out.append("    " + " ".join(f"{{0x{lo:06X}, 0x{hi:06X}}}," for lo, hi in chunk))
    return "\n".join(out)
