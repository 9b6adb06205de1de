#!/usr/bin/python3
"""Cut the page's symbol font: the glyphs listed in symbols.txt, taken from
Debian's Noto fonts (SIL Open Font License 1.1, package fonts-noto-core).

usage: make-symbol-font.py SYMBOLS_TXT FONT_DIR OUT_TTF

Each character comes from the first source font that has it. Two have no
glyph in any of them: the full-width plus borrows the plain plus's outline
and the key emoji borrows the old key's; the page's texts stay unchanged."""
import os
import sys
from fontTools.merge import Merger
from fontTools.subset import Options, Subsetter
from fontTools.ttLib import TTFont

SOURCES = ["NotoSans-Regular.ttf", "NotoSansSymbols-Regular.ttf",
           "NotoSansSymbols2-Regular.ttf", "NotoSansMath-Regular.ttf"]
BORROWED = {0xFF0B: 0x2B, 0x1F511: 0x1F5DD}


def wanted_codepoints(path):
    points = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                if len(line) != 1:
                    sys.exit(f"{path}: one character per line, got {line!r}")
                points.append(ord(line))
    return points


def cut(font_path, points, borrowed, out_path):
    font = TTFont(font_path)
    options = Options()
    options.layout_features = []
    options.name_IDs = ["*"]
    options.notdef_outline = True
    options.hinting = False
    subsetter = Subsetter(options)
    subsetter.populate(unicodes=list(points) + [borrowed[p] for p in borrowed])
    subsetter.subset(font)
    cmap = font.getBestCmap()
    for table in font["cmap"].tables:
        if table.isUnicode():
            for point, source in borrowed.items():
                if point <= 0xFFFF or table.format == 12:
                    table.cmap[point] = cmap[source]
            for source in set(borrowed.values()) - set(points):
                table.cmap.pop(source, None)
    font.save(out_path)


def main():
    symbols, font_dir, out = sys.argv[1:4]
    left = wanted_codepoints(symbols)
    parts = []
    for index, name in enumerate(SOURCES):
        cmap = TTFont(f"{font_dir}/{name}").getBestCmap()
        taken = [p for p in left if p in cmap]
        borrowed = {p: s for p, s in BORROWED.items() if p in left and p not in cmap and s in cmap}
        if not taken and not borrowed:
            continue
        part = f"{out}.part{index}.ttf"
        cut(f"{font_dir}/{name}", taken, borrowed, part)
        parts.append(part)
        left = [p for p in left if p not in taken and p not in borrowed]
    if left:
        sys.exit("no source font has: " + " ".join(f"U+{p:04X}" for p in left))
    merged = Merger().merge(parts)
    merged.save(out)
    for part in parts:
        os.unlink(part)


if __name__ == "__main__":
    main()
