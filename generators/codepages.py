#!/usr/bin/env python3
"""The built-in Windows code-page tables (runtime/CodePageTables.cpp).

The mappings are Windows' own: the code-page files in the format Windows
keeps its code pages in (c_<page>.nls: CPTABLEINFO's header, the byte
table, the double-byte tables, the wide-character table), as Debian's libwine
package ships them in /usr/share/wine/nls (made from the tables Microsoft
published with Unicode, VENDORS/MICSFT/WindowsBestFit). Unlike the plain
mapping files they define what Windows reads for every byte of a
single-byte page, so every byte string of such a page is a name and comes
back as the same bytes: the bytes 0x80-0x9F that a mapping file leaves out
are the C1 controls of their number (0x81 -> U+0081 in 1252), the others
private-use characters (0xAA -> U+F8F9 in 1253). A double-byte code that the
file maps to the page's default character is undefined. Where several codes
give one character, the one Windows writes is the one the wide-character
table names.

    generators/codepages.py [--nls DIR] > runtime/CodePageTables.cpp    write the tables
    generators/codepages.py [--nls DIR] --check < dump                  check a dump

The check reads lines "<code page> <hex bytes> <hex code point or ->" (as
tests/codePages_test.cpp writes them) and fails on any line that disagrees
with the code-page files; "-" claims that the bytes are no character of the
page. Generating also counts, on standard error, the codes where Python's
codecs (the published mapping files) read otherwise.
"""
import os
import struct
import sys

SINGLE = [874, 437, 850, 852, 866, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258]
DOUBLE = [932, 936, 949, 950]
RUN = 8  # consecutive codes with consecutive characters stored as one range from this length on
NLS = "/usr/share/wine/nls"


class Page:
    """One c_<page>.nls file: its byte table, double-byte tables and wide-character table."""

    def __init__(self, directory, page):
        data = open(os.path.join(directory, "c_%d.nls" % page), "rb").read()
        w = struct.unpack("<%dH" % (len(data) // 2), data[:len(data) // 2 * 2])
        header = w[0]
        assert w[1] == page, page
        self.double = w[2] == 2
        self.unknown = w[4]           # the character of an undefined code
        self.unknown_code = w[6]      # the code whose own character that is
        at = header
        wide_at = at + w[at] + 1
        at += 1
        self.bytes = w[at:at + 256]
        at += 256
        at += 1 + (256 if w[at] else 0)  # glyph table
        self.offsets = None
        if w[at]:
            self.offsets = at + 1
        self.w = w
        if self.double:
            self.wide = w[wide_at:wide_at + 0x10000]
        else:
            self.wide = data[wide_at * 2:wide_at * 2 + 0x10000]
        for b in range(0x80):
            assert self.bytes[b] == b, (page, b)  # ASCII in every page

    def lead(self, b):
        return self.offsets is not None and self.w[self.offsets + b] != 0

    def single(self, b):
        """The character of byte b alone, or None (a lead byte, or undefined)."""
        if self.lead(b):
            return None
        ch = self.bytes[b]
        if ch == self.unknown and b != self.unknown_code:
            return None
        return ch

    def pair(self, lead, trail):
        if not self.lead(lead):
            return None
        ch = self.w[self.offsets + self.w[self.offsets + lead] + trail]
        if ch == self.unknown and (lead << 8 | trail) != self.unknown_code:
            return None
        return ch

    def written(self, ch):
        """The code Windows writes for character ch."""
        return self.wide[ch]


def decode(page, data):
    """The character the bytes stand for in the page, or None."""
    if len(data) == 1:
        return PAGES[page].single(data[0])
    if len(data) == 2:
        return PAGES[page].pair(data[0], data[1])
    return None


def single_bytes(page):
    return {b: PAGES[page].single(b) for b in range(0x80, 0x100)}


def double_bytes(page):
    codes = {}
    for lead in range(0x80, 0x100):
        for trail in range(0x100):
            ch = PAGES[page].pair(lead, trail)
            if ch is not None:
                codes[lead << 8 | trail] = ch
    return codes


def preferred(page, ch):
    return PAGES[page].written(ch)


def python_differs(page):
    """Codes that Python's codec reads otherwise than the page's file."""
    count = 0
    candidates = [bytes([b]) for b in range(0x80, 0x100)]
    if page in DOUBLE:
        candidates += [bytes([l, t]) for l in range(0x81, 0xFF) for t in range(0x40, 0xFF)
                       if PAGES[page].lead(l)]
    for data in candidates:
        try:
            text = data.decode("cp%d" % page)
            theirs = ord(text) if len(text) == 1 else None
        except UnicodeDecodeError:
            theirs = None
        if theirs != decode(page, data):
            count += 1
    return count


def ranges(codes):
    """(first, count, run, values) for each stretch of consecutive codes."""
    out = []
    items = sorted(codes.items())
    i = 0
    while i < len(items):
        j = i
        while j + 1 < len(items) and items[j + 1][0] == items[j][0] + 1:
            j += 1
        block = items[i:j + 1]
        # Split the stretch into runs (consecutive characters) and lists.
        k = 0
        listed = []
        while k < len(block):
            m = k
            while m + 1 < len(block) and block[m + 1][1] == block[m][1] + 1:
                m += 1
            if m - k + 1 >= RUN:
                if listed:
                    out.append((listed[0][0], len(listed), False, [c for _, c in listed]))
                    listed = []
                out.append((block[k][0], m - k + 1, True, [block[k][1]]))
            else:
                listed.extend(block[k:m + 1])
            k = m + 1
        if listed:
            out.append((listed[0][0], len(listed), False, [c for _, c in listed]))
        i = j + 1
    return out


def wrapped(items, indent="    "):
    """The items in lines of at most 120 columns, each line indented."""
    lines, line = [], indent
    for item in items:
        if len(line) + len(item) + 1 > 120:
            lines.append(line.rstrip())
            line = indent
        line += item + " "
    if line.strip():
        lines.append(line.rstrip())
    return "\n".join(lines)


def words(values, indent="    "):
    return wrapped(("0x%X," % v for v in values), indent)


def rows_text(rows, indent="    "):
    return wrapped(("{%s}," % ", ".join("0x%X" % v for v in row) for row in rows), indent)


def table(page):
    """The C++ definitions of one page, and its TTable initialiser."""
    out = []
    singles = single_bytes(page)
    high = [singles[b] or 0 for b in range(0x80, 0x100)]
    codes = double_bytes(page) if page in DOUBLE else {}
    image = {}
    for b, ch in singles.items():
        if ch is not None:
            image.setdefault(ch, []).append(b)
    for code, ch in codes.items():
        image.setdefault(ch, []).append(code)
    assert all(0 < ch < 0x10000 and not 0xD800 <= ch < 0xE000 for ch in image), page
    # Codes that share their character with another: Windows writes one of
    # them, the others are read but never written.
    secondary = []
    for ch, all_codes in image.items():
        if len(all_codes) > 1:
            keep = preferred(page, ch)
            assert keep in all_codes, (page, hex(ch))
            secondary.extend(c for c in all_codes if c != keep)
    if page in SINGLE:
        assert not secondary and len(image) == 128, page  # one character per byte: every name round-trips
    out.append("constexpr char16_t High%d[128] = {\n%s\n};" % (page, words(high)))
    init = "{%d, High%d, {}, {}, {}}" % (page, page)
    if codes:
        rs = ranges(codes)
        values, rows = [], []
        for first, count, run, vals in rs:
            if run:
                rows.append((first, count | 0x8000, vals[0]))
            else:
                rows.append((first, count, len(values)))
                values.extend(vals)
        assert len(values) < 0x10000 and all(count < 0x8000 for _, count, _, _ in rs)
        out.append("constexpr TRange Ranges%d[] = {\n%s\n};" % (page, rows_text(rows)))
        out.append("constexpr char16_t Values%d[] = {\n%s\n};" % (page, words(values)))
        if secondary:
            out.append("constexpr std::uint16_t Secondary%d[] = {\n%s\n};" % (page, words(sorted(secondary))))
        init = "{%d, High%d, Ranges%d, Values%d, %s}" % (page, page, page, page,
                                                       "Secondary%d" % page if secondary else "{}")
    return "\n".join(out), init


def generate():
    print("// The built-in Windows code pages: generated by generators/codepages.py from")
    print("// Windows' code-page files (c_<page>.nls), do not edit. Layout: CodePageTables.h.")
    print("// clang-format off")
    print('#include "CodePageTables.h"')
    print()
    print("namespace rtl::codepages {")
    print("namespace {")
    print()
    inits = []
    for page in SINGLE + DOUBLE:
        text, init = table(page)
        print(text)
        print()
        inits.append(init)
    print("}  // namespace")
    print()
    print("const TTable Tables[TableCount] = {")
    for init in inits:
        print("    %s," % init)
    print("};")
    print()
    print("}  // namespace rtl::codepages")
    for page in SINGLE + DOUBLE:
        print("codepages: %d: %d codes read otherwise by Python's codec" % (page, python_differs(page)),
              file=sys.stderr)


def check():
    bad = lines = 0
    for line in sys.stdin:
        page, data, ch = line.split()
        want = decode(int(page), bytes.fromhex(data))
        got = None if ch == "-" else int(ch, 16)
        lines += 1
        if want != got:
            bad += 1
            if bad <= 20:
                print("code page %s, bytes %s: the table says %s, the codec %s" %
                      (page, data, ch, "-" if want is None else "%04X" % want))
    print("codepages: %d of %d sampled codes disagree with the code-page files" % (bad, lines))
    return 1 if bad or lines == 0 else 0


if __name__ == "__main__":
    args = sys.argv[1:]
    directory = NLS
    if args[:1] == ["--nls"]:
        directory = args[1]
        args = args[2:]
    PAGES = {page: Page(directory, page) for page in SINGLE + DOUBLE}
    if args == ["--check"]:
        sys.exit(check())
    generate()
