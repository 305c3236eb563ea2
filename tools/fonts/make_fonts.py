#!/usr/bin/python3
"""Makes the program's font files from the unpacked npm packages.

usage: make_fonts.py PACKAGES_DIR ICON_LIST OUT_DIR

PACKAGES_DIR is the node_modules folder that build-fonts.sh filled, ICON_LIST the file of icon
ligature names (one a line, '#' starts a comment) and OUT_DIR the folder the .ttf files go to.

Text families: IBM Plex Sans and Mono come as WOFF2 and Onest as static TTF; each weight is cut
down to Latin and Cyrillic with all its OpenType features. Icons: the variable Material Symbols
Rounded font is cut down to the listed ligatures and pinned at FILL 0 (outlined) and FILL 1
(filled), weight 400, grade 0, optical size 24. Every file is renamed to its Ombrix family so a
modified font never carries its upstream reserved name; copyright and licence records stay.
"""

import os
import sys

from fontTools import subset
from fontTools.ttLib import TTFont
from fontTools.varLib import instancer

# Latin (with Latin-1 and Extended-A/B), combining accents, Cyrillic with its supplement,
# general punctuation, super- and subscripts, currency signs (the rouble included), the numero
# sign, arrows, a few maths signs, and the replacement character.
TEXT_UNICODES = (
    "U+0020-007E,U+00A0-024F,U+0300-036F,U+0400-052F,U+2000-206F,U+2070-209F,U+20A0-20C0,"
    "U+2100-214F,U+2190-21FF,U+2212,U+2215,U+2248,U+2260,U+2264,U+2265,U+25CF,U+FFFD"
)

# (package file, output file, family, weight name)
TEXT_FONTS = [
    ("@expo-google-fonts/onest/400Regular/Onest_400Regular.ttf", "onest-400.ttf",
     "Ombrix Display", "Regular"),
    ("@expo-google-fonts/onest/500Medium/Onest_500Medium.ttf", "onest-500.ttf",
     "Ombrix Display", "Medium"),
    ("@expo-google-fonts/onest/600SemiBold/Onest_600SemiBold.ttf", "onest-600.ttf",
     "Ombrix Display", "SemiBold"),
    ("@expo-google-fonts/onest/700Bold/Onest_700Bold.ttf", "onest-700.ttf",
     "Ombrix Display", "Bold"),
    ("@ibm/plex-sans/fonts/complete/woff2/IBMPlexSans-Regular.woff2", "plex-sans-400.ttf",
     "Ombrix Sans", "Regular"),
    ("@ibm/plex-sans/fonts/complete/woff2/IBMPlexSans-Medium.woff2", "plex-sans-500.ttf",
     "Ombrix Sans", "Medium"),
    ("@ibm/plex-sans/fonts/complete/woff2/IBMPlexSans-SemiBold.woff2", "plex-sans-600.ttf",
     "Ombrix Sans", "SemiBold"),
    ("@ibm/plex-sans/fonts/complete/woff2/IBMPlexSans-Bold.woff2", "plex-sans-700.ttf",
     "Ombrix Sans", "Bold"),
    ("@ibm/plex-mono/fonts/complete/woff2/IBMPlexMono-Regular.woff2", "plex-mono-regular.ttf",
     "Ombrix Mono", "Regular"),
    ("@ibm/plex-mono/fonts/complete/woff2/IBMPlexMono-Medium.woff2", "plex-mono-medium.ttf",
     "Ombrix Mono", "Medium"),
    ("@ibm/plex-mono/fonts/complete/woff2/IBMPlexMono-SemiBold.woff2", "plex-mono-semibold.ttf",
     "Ombrix Mono", "SemiBold"),
]

ICON_SOURCE = "material-symbols/material-symbols-rounded.woff2"
ICON_FONTS = [(0, "symbols-outlined.ttf", "Ombrix Symbols"),
              (1, "symbols-filled.ttf", "Ombrix Symbols Filled")]


def read_icon_names(path):
    names = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line)
    if not names:
        sys.exit(f"{path}: no icon names")
    return names


def rename(font, family, weight, origin):
    """Gives the font its Ombrix names and says where it came from."""
    ribbi = weight in ("Regular", "Bold")
    legacy_family = family if ribbi else f"{family} {weight}"
    full = family if weight == "Regular" else f"{family} {weight}"
    postscript = family.replace(" ", "") + "-" + weight
    version = font["name"].getDebugName(5) or "Version 1.0"
    records = {
        1: legacy_family,
        2: weight if ribbi else "Regular",
        3: f"{version};{postscript}",
        4: full,
        6: postscript,
        10: f"Modified for Ombrix Connect from {origin}: subset, renamed.",
    }
    if not ribbi:
        records[16] = family
        records[17] = weight
    table = font["name"]
    table.names = [n for n in table.names
                   if n.nameID not in records and n.nameID not in (16, 17, 18, 21, 22, 25)]
    for name_id, text in records.items():
        table.setName(text, name_id, 3, 1, 0x409)


def save_ttf(font, path):
    font.flavor = None
    font.recalcTimestamp = False  # the same packages give the same bytes
    font.save(path)
    print(f"{os.path.basename(path)}: {os.path.getsize(path)} bytes")


def make_text_font(packages, src, out, family, weight):
    font = TTFont(os.path.join(packages, src))
    origin = font["name"].getDebugName(4) or os.path.basename(src)
    options = subset.Options()
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    options.glyph_names = False
    options.hinting = False  # FreeType renders unhinted outlines alike on every system
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=subset.parse_unicodes(TEXT_UNICODES))
    subsetter.subset(font)
    rename(font, family, weight, origin)
    save_ttf(font, out)


def ligature_glyphs(font, names):
    """Maps each icon name to the glyph its ligature makes; exits when one is missing."""
    cmap = font.getBestCmap()
    glyph_of_char = {chr(code): glyph for code, glyph in cmap.items()}
    by_components = {}
    for lookup in font["GSUB"].table.LookupList.Lookup:
        for table in lookup.SubTable:
            if lookup.LookupType == 7:
                table = table.ExtSubTable
            for first, ligatures in getattr(table, "ligatures", {}).items():
                for lig in ligatures:
                    by_components.setdefault((first, *lig.Component), lig.LigGlyph)
    found = {}
    for name in names:
        key = tuple(glyph_of_char.get(c) for c in name)
        if None in key or key not in by_components:
            sys.exit(f"icon {name!r}: no such ligature in {ICON_SOURCE}")
        found[name] = by_components[key]
    return found


def make_icon_fonts(packages, names, out_dir):
    source = TTFont(os.path.join(packages, ICON_SOURCE))
    origin = source["name"].getDebugName(4) or "Material Symbols Rounded"
    glyphs = ligature_glyphs(source, names)
    chars = sorted({ord(c) for name in names for c in name})

    options = subset.Options()
    options.layout_features = ["*"]
    options.layout_closure = False  # keep only the listed ligatures, not every icon
    options.hinting = False
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=chars, glyphs=sorted(set(glyphs.values())))
    subsetter.subset(source)

    for fill, out, family in ICON_FONTS:
        font = instancer.instantiateVariableFont(
            TTFont(reader_copy(source)), {"FILL": fill, "wght": 400, "GRAD": 0, "opsz": 24})
        ligature_glyphs(font, names)  # the instance still carries every ligature
        rename(font, family, "Regular", origin)
        font["OS/2"].usWeightClass = 400
        save_ttf(font, os.path.join(out_dir, out))


def reader_copy(font):
    """An independent copy of a font, since the instancer changes what it is given."""
    import io
    buf = io.BytesIO()
    font.save(buf)
    buf.seek(0)
    return buf


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip().splitlines()[2])
    packages, icon_list, out_dir = sys.argv[1:]
    os.makedirs(out_dir, exist_ok=True)
    for src, out, family, weight in TEXT_FONTS:
        make_text_font(packages, src, os.path.join(out_dir, out), family, weight)
    make_icon_fonts(packages, read_icon_names(icon_list), out_dir)


if __name__ == "__main__":
    main()
