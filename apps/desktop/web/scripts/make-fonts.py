#!/usr/bin/python3
"""Builds the interface and code fonts (public/fonts/*.woff2) from Debian's Noto Sans CJK KR faces,
cut down to the character coverage the style sheet declares. Needs fonts-noto-cjk,
fonts-noto-cjk-extra (the Medium weight), python3-fonttools and python3-brotli."""

import os
import sys

from fontTools import subset
from fontTools.ttLib import TTCollection

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "public", "fonts")
NOTO = "/usr/share/fonts/opentype/noto"

# Keep in step with the unicode-range of the faces in src/styles/fonts.css.
UNICODE_RANGE = (
    "U+0020-007E,U+00A0-00FF,U+0131,U+0152-0153,U+0160-0161,U+0178,U+017D-017E,U+0192,U+02C6,U+02DC,"
    "U+0370-03FF,U+0400-045F,U+2000-206F,U+2100-214F,U+2150-218F,U+2190-21FF,U+2200-22FF,U+2460-24FF,"
    "U+2500-257F,U+25A0-25FF,U+2605-2606,U+2610-2612,U+2660-2667,U+3000-303F,U+3040-309F,U+30A0-30FF,"
    "U+3130-318F,U+3200-32FF,U+3300-33FF,U+AC00-D7A3,U+FF00-FFEF"
)

# (output name, collection file, face name inside it)
FACES = [
    ("norvi-sans-regular.woff2", "NotoSansCJK-Regular.ttc", "Noto Sans CJK KR"),
    ("norvi-sans-medium.woff2", "NotoSansCJK-Medium.ttc", "Noto Sans CJK KR Medium"),
    ("norvi-sans-bold.woff2", "NotoSansCJK-Bold.ttc", "Noto Sans CJK KR Bold"),
    ("norvi-sans-code.woff2", "NotoSansCJK-Regular.ttc", "Noto Sans Mono CJK KR"),
]


def unicodes():
    out = []
    for part in UNICODE_RANGE.split(","):
        lo, _, hi = part[2:].partition("-")
        out.extend(range(int(lo, 16), int(hi or lo, 16) + 1))
    return out


def face(collection, name):
    for font in TTCollection(os.path.join(NOTO, collection)).fonts:
        if font["name"].getDebugName(4) == name:
            return font
    sys.exit(f"make-fonts: {name} not found in {collection}")


def main():
    os.makedirs(OUT, exist_ok=True)
    options = subset.Options()
    options.flavor = "woff2"
    options.layout_features = ["kern", "liga", "calt", "ccmp", "locl", "mark", "mkmk", "vert", "palt"]
    options.name_IDs = ["*"]
    options.hinting = False
    options.desubroutinize = True
    for out_name, collection, name in FACES:
        font = face(collection, name)
        sub = subset.Subsetter(options)
        sub.populate(unicodes=unicodes())
        sub.subset(font)
        path = os.path.join(OUT, out_name)
        font.flavor = "woff2"
        font.save(path)
        print(f"{out_name}: {os.path.getsize(path)} bytes")


if __name__ == "__main__":
    main()
