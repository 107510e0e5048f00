#!/usr/bin/python3
"""Lays thumbnails out on a sheet, as a file manager's icon view shows a folder:
each on a square tile, its file name and kind below.

Usage: thumbnail_sheet.py SHEET.png (THUMBNAIL.png NAME KIND)...
"""
import sys

from PIL import Image, ImageDraw, ImageFont

TILE = 128
COLUMNS = 5
LABEL = 34
GAP = 16


def main(argv):
    sheet_path, rest = argv[1], argv[2:]
    tiles = [rest[i:i + 3] for i in range(0, len(rest), 3)]
    rows = (len(tiles) + COLUMNS - 1) // COLUMNS
    width = COLUMNS * (TILE + GAP) + GAP
    height = rows * (TILE + LABEL + GAP) + GAP
    sheet = Image.new("RGB", (width, height), (246, 245, 244))
    draw = ImageDraw.Draw(sheet)
    try:
        font = ImageFont.truetype("DejaVuSans.ttf", 11)
    except OSError:
        font = ImageFont.load_default()
    for index, (thumbnail, name, kind) in enumerate(tiles):
        left = GAP + (index % COLUMNS) * (TILE + GAP)
        top = GAP + (index // COLUMNS) * (TILE + LABEL + GAP)
        with Image.open(thumbnail) as picture:
            picture = picture.convert("RGB")
            sheet.paste(picture, (left + (TILE - picture.width) // 2, top + (TILE - picture.height) // 2))
        for line, text in enumerate((name if len(name) <= 21 else name[:9] + "..." + name[-9:], kind)):
            text_width = draw.textlength(text, font=font)
            draw.text((left + (TILE - text_width) / 2, top + TILE + 4 + 14 * line), text, fill=(40, 40, 40), font=font)
    sheet.save(sheet_path)


if __name__ == "__main__":
    main(sys.argv)
