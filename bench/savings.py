#!/usr/bin/python3
"""What packing buys: bytes and picture quality of mirvane + dexolan against
cjpeg + djpeg, on generated pictures of each kind.

Usage (bench/savings.sh builds the programs and calls this):
  savings.py BIN_DIR WORK_DIR OUT_DIR

Runs on Debian's /usr/bin/python3 with Pillow (python3-pil), which draws the
pictures that makesample does not make (landscape, screenshot, grey photo,
logos), writes them as GIF, and decodes every GIF to RGB for the comparison.
Everything else, the PSNR, the CSV and the SVG chart, is the standard library;
the chart is drawn here, no plotting package.

Pictures (WORK_DIR/pictures), each the same on every run:
  landscape     a photo (sky, sun, hills, field, film grain) cut to 256 colours
                by Pillow's median cut and dithered, as photos are saved as GIF
  grainy        makesample's photo: a coarse dithered texture everywhere
  smooth        makesample's photo with smooth areas: dithered gradients of a
                few colours per block in places
  mixed         makesample's photo beside flat artwork of 4 colours
  screen        a program window on a photo wallpaper: flat panels, crisp and
                anti-aliased text, icons, a bar chart, a line graph, a photo
  screen-part   a 320 x 200 part of it
  grey          a grey photo with the whole ramp of 256 levels in its palette
  logo16        a small logo of 16 colours (anti-aliased edges, no dithering)
  logo256       a small logo of 256 colours with gradients, dithered
The large ones are 800 x 600: the whole run takes a minute or two.

For each picture:
  ours   mirvane -a [-q30|45|55|70|85] [-j], then dexolan -a on the result
  peer   cjpeg -quality Q -sample 2x1 (our chroma sampling), then
         djpeg -gif -colors 256, for Q in 50 60 70 75 80 85 90 95; on the grey
         photo cjpeg -grayscale instead (ours writes one grey component too)
  fit    cjpeg at the largest quality whose file is no larger than mirvane's
         default output, then djpeg -gif -colors 256 as above
and the PSNR of every GIF that comes back against the source GIF, over the red,
green and blue samples of every pixel ("exact" when equal), and over those of the
flat blocks (16 x 8 blocks of fewer than 5 colours, as mirvane tells them) and of
the busy blocks apart.

Writes OUT_DIR/savings.csv (one row per run), OUT_DIR/savings.svg (bytes against
PSNR, one panel per picture) and prints a Markdown table of the defaults. The
figures are the same on every run with the same programs and Pillow.
"""

import csv
import itertools
import math
import operator
import os
import random
import shutil
import subprocess
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFont

OUR_QUALITIES = [30, 45, 55, 70, 85]
PEER_QUALITIES = [50, 60, 70, 75, 80, 85, 90, 95]
DEFAULT_QUALITY = 55

# ---- The pictures ----


def noise_image(width, height, seed, amplitude):
    """A repeatable texture: an L image of 128 plus offsets in -amplitude..amplitude."""
    rng = random.Random(seed)
    data = bytes(128 + rng.randint(-amplitude, amplitude) for _ in range(width * height))
    return Image.frombytes("L", (width, height), data)


def photo_rgb(width, height, seed):
    """A landscape in true colour: a sky with a slight grain, a sun, hills and a field
    with a coarser grain, as a photo looks before it is saved as GIF."""
    sky = Image.linear_gradient("L").resize((width, height))
    base = Image.merge("RGB", (sky.point(lambda v: 90 + v // 2), sky.point(lambda v: 140 + v // 3),
                               sky.point(lambda v: 230 - v // 4)))
    land = Image.new("L", (width, height), 0)
    draw = ImageDraw.Draw(base)
    land_draw = ImageDraw.Draw(land)
    draw.ellipse((width * 0.65, height * 0.1, width * 0.85, height * 0.35), fill=(250, 220, 120))
    hills = [(0, height * 0.55), (width * 0.3, height * 0.4), (width * 0.6, height * 0.6), (width, height * 0.45),
             (width, height), (0, height)]
    draw.polygon(hills, fill=(70, 120, 50))
    land_draw.polygon(hills, fill=255)
    draw.polygon([(0, height * 0.8), (width * 0.5, height * 0.7), (width, height * 0.85), (width, height),
                  (0, height)], fill=(110, 90, 50))
    # base + (grain - 128), the same grain in the three channels, as film grain looks.
    grain = Image.composite(noise_image(width, height, seed, 20), noise_image(width, height, seed + 1, 5), land)
    return ImageChops.add(base, Image.merge("RGB", (grain, grain, grain)), 1.0, -128)


def landscape(width, height):
    """The landscape as a photo saved as GIF: 256 colours by median cut, dithered."""
    return photo_rgb(width, height, 11).quantize(256, method=Image.Quantize.MEDIANCUT,
                                                 dither=Image.Dither.FLOYDSTEINBERG)


def text_words(rng, count):
    syllables = ["ka", "lo", "mi", "ren", "sa", "to", "vel", "dor", "en", "fi", "gus", "ta", "ne", "pro", "im"]
    return " ".join("".join(rng.choice(syllables) for _ in range(rng.randint(1, 3))) for _ in range(count))


def smooth_text_mask(text, scale=1.5):
    """The text in the built-in bitmap font, resampled by scale: anti-aliased grey edges."""
    font = ImageFont.load_default()
    left, top, right, bottom = font.getbbox(text)
    mask = Image.new("L", (right + 2, bottom + 2), 0)
    ImageDraw.Draw(mask).text((1, 1), text, font=font, fill=255)
    return mask.resize((int(mask.width * scale), int(mask.height * scale)), Image.Resampling.LANCZOS)


def screenshot(width, height):
    """A program window on a photo wallpaper: flat panels, crisp and anti-aliased text,
    icons, a bar chart, a line graph and a photo in the document, 256 colours."""
    rng = random.Random(22)
    ui = {
        "frame": (200, 200, 200), "title": (40, 90, 160), "title text": (255, 255, 255), "menu": (236, 236, 236),
        "text": (20, 20, 20), "sidebar": (245, 245, 248), "selection": (200, 220, 250), "line": (180, 180, 180),
        "white": (255, 255, 255), "accent": (220, 80, 40), "green": (60, 160, 80), "yellow": (240, 190, 40),
        "status": (230, 230, 230), "link": (30, 80, 200),
    }
    index = {name: i for i, name in enumerate(ui)}
    palette = [c for colour in ui.values() for c in colour]
    # Anti-aliased text: 16 levels from white to the text colour.
    aa_first = 32
    palette += [0] * (3 * aa_first - len(palette))
    for level in range(16):
        palette += [255 - (255 - 20) * level // 15] * 3
    # The rest of the palette is for the wallpaper and the photo in the document,
    # cut together from true colour.
    photo_first = 64
    palette += [0] * (3 * photo_first - len(palette))
    x0, y0, x1, y1 = 70, 40, width - 40, height - 40
    sx1 = x0 + 150
    px0, py0, px1, py1 = sx1 + 12, y0 + 52, x1 - 12, y1 - 30
    photo_w, photo_h = (px1 - px0) * 2 // 5, (py1 - py0) * 2 // 5
    photo_box = (px1 - 14 - photo_w, py0 + 14)
    canvas = photo_rgb(width, height, 3)
    canvas.paste(photo_rgb(photo_w, photo_h, 5), photo_box)
    pictured = canvas.quantize(256 - photo_first, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.FLOYDSTEINBERG)
    photo_palette = pictured.getpalette()[:3 * (256 - photo_first)]
    img = pictured.point(lambda v: v + photo_first)
    img.putpalette(palette + photo_palette + [0] * (768 - len(palette) - len(photo_palette)))
    draw = ImageDraw.Draw(img)
    font = ImageFont.load_default()
    draw.rectangle((x0, y0, x1, y1), fill=index["frame"])
    draw.rectangle((x0 + 1, y0 + 1, x1 - 1, y0 + 22), fill=index["title"])
    draw.text((x0 + 10, y0 + 6), "Report - " + text_words(rng, 2), font=font, fill=index["title text"])
    for k, colour in enumerate(("accent", "yellow", "green")):
        cx = x1 - 18 - 18 * k
        draw.ellipse((cx - 6, y0 + 6, cx + 6, y0 + 18), fill=index[colour])
    draw.rectangle((x0 + 1, y0 + 23, x1 - 1, y0 + 42), fill=index["menu"])
    mx = x0 + 10
    for word in ("File", "Edit", "View", "Insert", "Format", "Tools", "Help"):
        draw.text((mx, y0 + 27), word, font=font, fill=index["text"])
        mx += font.getbbox(word)[2] + 18
    # Sidebar with icons and a list.
    draw.rectangle((x0 + 1, y0 + 43, sx1, y1 - 21), fill=index["sidebar"])
    draw.line((sx1, y0 + 43, sx1, y1 - 21), fill=index["line"])
    for row in range(22):
        y = y0 + 52 + row * 20
        if y > y1 - 40:
            break
        if row == 3:
            draw.rectangle((x0 + 2, y - 3, sx1 - 1, y + 14), fill=index["selection"])
        icon = ("accent", "yellow", "green", "link")[row % 4]
        draw.rectangle((x0 + 10, y, x0 + 21, y + 11), fill=index[icon])
        draw.rectangle((x0 + 13, y + 3, x0 + 18, y + 8), fill=index["white"])
        draw.text((x0 + 30, y), text_words(rng, 2)[:18], font=font, fill=index["text"])
    # Document area: a white page with anti-aliased paragraphs beside the photo, and charts.
    draw.rectangle((px0, py0, px1, py1), fill=index["white"], outline=index["line"])
    img.paste(pictured.crop(photo_box + (photo_box[0] + photo_w, photo_box[1] + photo_h)).point(
        lambda v: v + photo_first), photo_box)
    y = py0 + 14
    line_height = 20
    while y < py1 - 180:
        x_limit = photo_box[0] - 10 if y < photo_box[1] + photo_h + 6 else px1 - 14
        words = text_words(rng, 14)
        mask = smooth_text_mask(words)
        mask = mask.crop((0, 0, min(mask.width, x_limit - px0 - 14), mask.height))
        levels = mask.point(lambda v: (v * 15 + 127) // 255)
        glyphs = levels.point(lambda v: aa_first + v)
        img.paste(glyphs, (px0 + 14, y), levels.point(lambda v: 255 if v else 0))
        y += line_height
        if rng.random() < 0.2:
            y += line_height // 2
    # Bar chart with axes, crisp labels.
    cx0, cy0, cx1, cy1 = px0 + 30, py1 - 160, px0 + 30 + (px1 - px0) // 2, py1 - 24
    draw.line((cx0, cy0, cx0, cy1), fill=index["text"])
    draw.line((cx0, cy1, cx1, cy1), fill=index["text"])
    for k in range(8):
        h = rng.randint(30, cy1 - cy0 - 10)
        bx = cx0 + 10 + k * ((cx1 - cx0 - 10) // 8)
        draw.rectangle((bx, cy1 - h, bx + 14, cy1 - 1), fill=index[("link", "accent", "green", "yellow")[k % 4]])
        draw.text((bx + 1, cy1 + 4), str(2017 + k)[2:], font=font, fill=index["text"])
    # A line graph beside it.
    gx0, gx1 = cx1 + 30, px1 - 20
    draw.rectangle((gx0, cy0, gx1, cy1), outline=index["line"])
    points = [(gx0 + (gx1 - gx0) * k / 20, cy0 + 20 + rng.randint(0, cy1 - cy0 - 40)) for k in range(21)]
    draw.line(points, fill=index["accent"], width=2)
    # Status bar.
    draw.rectangle((x0 + 1, y1 - 20, x1 - 1, y1 - 1), fill=index["status"])
    draw.text((x0 + 10, y1 - 15), "Page 1 of 3    " + text_words(rng, 3), font=font, fill=index["text"])
    draw.rectangle((x1 - 120, y1 - 16, x1 - 20, y1 - 6), outline=index["line"], fill=index["white"])
    draw.rectangle((x1 - 119, y1 - 15, x1 - 60, y1 - 7), fill=index["green"])
    return img


def grey_photo(width, height):
    """A grey photo of 256 levels: a smooth sky above, a textured field below."""
    rng = random.Random(7)
    data = bytearray(width * height)
    for y in range(height):
        v = y / height
        for x in range(width):
            u = x / width
            level = 150 + 70 * math.sin(2.5 * u + 1.5 * v) * math.cos(1.5 * v - u)
            if v > 0.45 or (u - 0.3) ** 2 + (v - 0.25) ** 2 < 0.01:
                level += rng.randint(-20, 20) - 40 * v
            data[y * width + x] = max(0, min(255, int(level)))
    return Image.frombytes("L", (width, height), bytes(data))


def logo(width, height, colours):
    """A logo: a round mark and a name, drawn at 4 times the size and reduced (anti-aliased
    edges), then cut to a palette of the given size; the 256-colour one has gradients."""
    scale = 4
    w, h = width * scale, height * scale
    img = Image.new("RGB", (w, h), (255, 255, 255))
    draw = ImageDraw.Draw(img)
    if colours > 16:
        ramp = Image.linear_gradient("L").resize((h, h))
        disc = Image.merge("RGB", (ramp.point(lambda v: 230 - v // 2), ramp.point(lambda v: 60 + v // 3),
                                   ramp.point(lambda v: 40 + v // 2)))
        mask = Image.new("L", (h, h), 0)
        ImageDraw.Draw(mask).ellipse((8, 8, h - 8, h - 8), fill=255)
        img.paste(disc, (8, 0), mask)
        band = Image.linear_gradient("L").rotate(90).resize((w - h - 24, h // 3))
        img.paste(Image.merge("RGB", (band.point(lambda v: 20 + v // 3), band.point(lambda v: 60 + v // 2),
                                      band.point(lambda v: 140 + v // 3))), (h + 16, h // 2 + 8))
    else:
        draw.ellipse((8, 8, h - 8, h - 8), fill=(220, 70, 40))
        draw.rectangle((h + 16, h // 2 + 8, w - 8, h // 2 + 8 + h // 3), fill=(30, 80, 160))
    draw.ellipse((h // 4 + 8, h // 4, 3 * h // 4 + 8, 3 * h // 4), fill=(255, 255, 255))
    font = ImageFont.load_default()
    left, top, right, bottom = font.getbbox("MERIDIAN")
    name = Image.new("L", (right + 1, bottom + 1), 0)
    ImageDraw.Draw(name).text((0, 0), "MERIDIAN", font=font, fill=255)
    img.paste((40, 40, 40), (h + 16, 8), name.resize((w - h - 24, h // 2 - 16), Image.Resampling.NEAREST))
    small = img.resize((width, height), Image.Resampling.LANCZOS)
    dither = Image.Dither.FLOYDSTEINBERG if colours > 16 else Image.Dither.NONE
    return small.quantize(colours, method=Image.Quantize.MEDIANCUT, dither=dither)


def make_pictures(bin_dir, directory):
    """Writes the pictures; returns (name, description, path) for each."""
    os.makedirs(directory, exist_ok=True)
    pictures = []

    def add(name, description, write):
        path = os.path.join(directory, name + ".gif")
        write(path)
        pictures.append((name, description, path))

    def sample(kind, width, height):
        return lambda path: subprocess.run([os.path.join(bin_dir, "makesample"), kind, str(width), str(height),
                                            path], check=True)
    add("landscape", "photo, landscape, 800 × 600", lambda path: landscape(800, 600).save(path))
    add("grainy", "photo, coarse grain everywhere, 800 × 600", sample("photo", 800, 600))
    add("smooth", "photo with smooth areas, 800 × 600", sample("smooth", 800, 600))
    add("mixed", "photo beside flat artwork, 800 × 600", sample("mixed", 800, 600))
    screen = screenshot(800, 600)
    add("screen", "screenshot, 800 × 600", lambda path: screen.save(path))
    add("screen-part", "screenshot, a part, 320 × 200", lambda path: screen.crop((440, 20, 760, 220)).save(path))
    # The whole ramp of 256 grey levels, as a scanner writes it, not only the levels used.
    add("grey", "grey photo, 256 levels, 800 × 600", lambda path: grey_photo(800, 600).save(path, optimize=False))
    add("logo16", "logo, 16 colours, 240 × 80", lambda path: logo(240, 80, 16).save(path, optimize=True))
    add("logo256", "logo, 256 colours, 320 × 120", lambda path: logo(320, 120, 256).save(path, optimize=True))
    return pictures


# ---- Measuring ----


def run(command, cwd, output=None):
    with open(output, "wb") if output else open(os.devnull, "wb") as out:
        subprocess.run(command, cwd=cwd, check=True, stdin=subprocess.DEVNULL, stdout=out,
                       stderr=subprocess.DEVNULL)


def pixels(path):
    with Image.open(path) as picture:
        return picture.size, picture.convert("RGB").tobytes()


def squared_error(a, b):
    """The sum of the squared differences of two byte strings (maps, to keep it quick)."""
    return sum(map(SQUARES.__getitem__, map(operator.sub, a, b)))


SQUARES = {d: d * d for d in range(-255, 256)}


def psnr(total, samples):
    return math.inf if total == 0 else 10 * math.log10(255 * 255 * samples / total)


def psnr_parts(source, result, flat):
    """PSNR in dB over the red, green and blue samples of the whole picture, of its flat
    blocks and of its busy blocks (flat: one byte per sample, 1 in a flat block);
    infinity when equal, None for a part that the picture does not have."""
    (size, a), (result_size, b) = source, result
    if size != result_size:
        sys.exit("a result has another size than its source")
    busy = bytes(1 - f for f in flat)
    flat_error = squared_error(bytes(itertools.compress(a, flat)), bytes(itertools.compress(b, flat)))
    busy_error = squared_error(bytes(itertools.compress(a, busy)), bytes(itertools.compress(b, busy)))
    flat_samples = sum(flat)
    busy_samples = len(flat) - flat_samples
    return (psnr(flat_error + busy_error, len(a)), psnr(flat_error, flat_samples) if flat_samples else None,
            psnr(busy_error, busy_samples) if busy_samples else None)


def flat_blocks(path):
    """mirvane's flat blocks, the 16 x 8 blocks with fewer than 5 distinct colours: their
    share of the blocks, and one byte per red, green and blue sample, 1 in a flat block."""
    with Image.open(path) as picture:
        if picture.mode not in ("P", "L"):
            sys.exit(f"{path}: not a palette picture")
        width, height = picture.size
        indices = picture.tobytes()
    mask = bytearray(width * height * 3)
    flat = total = 0
    for top in range(0, height, 8):
        bottom = min(top + 8, height)
        for left in range(0, width, 16):
            right = min(left + 16, width)
            colours = set()
            for y in range(top, bottom):
                colours.update(indices[y * width + left:y * width + right])
            total += 1
            if len(colours) < 5:
                flat += 1
                for y in range(top, bottom):
                    mask[3 * (y * width + left):3 * (y * width + right)] = b"\1" * (3 * (right - left))
    return flat / total, bytes(mask)


def kind_of(path):
    with open(path, "rb") as f:
        magic = f.read(4)
    if magic == b"zel1":
        return "hybrid"
    if magic[:3] == b"\xff\xd8\xff":
        return "JPEG"
    if magic[:3] == b"GIF":
        return "source kept"
    sys.exit(f"{path}: unknown output")


def ours(bin_dir, work, source, quality, jpeg_only):
    """mirvane then dexolan, each in a directory of its own: (bytes, kind, unpacked GIF)."""
    pack, unpack = os.path.join(work, "pack"), os.path.join(work, "unpack")
    for d in (pack, unpack):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    shutil.copy(source, os.path.join(pack, "p.gif"))
    options = ([] if quality == DEFAULT_QUALITY else [f"-q{quality}"]) + (["-j"] if jpeg_only else [])
    run([os.path.join(bin_dir, "mirvane"), "-a"] + options + ["p.gif"], pack)
    packed = os.path.join(unpack, "p.JPG")
    shutil.move(os.path.join(pack, "p.JPG"), packed)
    run([os.path.join(bin_dir, "dexolan"), "-a", "p.JPG"], unpack)
    return os.path.getsize(packed), kind_of(packed), os.path.join(unpack, "p.GIF")


def cjpeg_command(source, quality, grey):
    return ["cjpeg", "-quality", str(quality)] + (["-grayscale"] if grey else ["-sample", "2x1"]) + [source]


def peer(work, source, quality, grey):
    """cjpeg then djpeg -gif -colors 256: (bytes, unpacked GIF)."""
    jpeg, gif = os.path.join(work, "peer.jpg"), os.path.join(work, "peer.gif")
    run(cjpeg_command(source, quality, grey), work, jpeg)
    run(["djpeg", "-gif", "-colors", "256", jpeg], work, gif)
    return os.path.getsize(jpeg), gif


def largest_fitting_quality(work, source, budget, grey):
    """The largest cjpeg quality whose file is no larger than budget bytes, or None."""
    best = None
    for quality in range(1, 101):
        out = subprocess.run(cjpeg_command(source, quality, grey), cwd=work, check=True, capture_output=True)
        if len(out.stdout) <= budget:
            best = quality
    return best


def measure_picture(bin_dir, work, name, description, source):
    grey = name == "grey"
    original = pixels(source)
    source_bytes = os.path.getsize(source)
    share, flat = flat_blocks(source)
    common = {"picture": name, "description": description, "width": original[0][0], "height": original[0][1],
              "source_bytes": source_bytes, "flat_blocks_pct": f"{100 * share:.1f}"}
    rows = []

    def text(value):
        return "" if value is None else "exact" if value == math.inf else f"{value:.2f}"

    def add(tool, quality, jpeg_only, kind, size, result):
        whole, flat_part, busy_part = psnr_parts(original, pixels(result), flat)
        rows.append(dict(common, tool=tool, quality=quality, jpeg_only=int(jpeg_only), kind=kind, bytes=size,
                         saved_pct=f"{100 * (1 - size / source_bytes):.1f}", psnr_db=text(whole),
                         psnr_flat_db=text(flat_part), psnr_busy_db=text(busy_part)))

    for jpeg_only in (False, True):
        for quality in OUR_QUALITIES:
            size, kind, result = ours(bin_dir, work, source, quality, jpeg_only)
            add("mirvane", quality, jpeg_only, kind, size, result)
    for quality in PEER_QUALITIES:
        size, result = peer(work, source, quality, grey)
        add("cjpeg", quality, False, "JPEG", size, result)
    default = next(r for r in rows if r["tool"] == "mirvane" and r["quality"] == DEFAULT_QUALITY and not r["jpeg_only"])
    quality = largest_fitting_quality(work, source, default["bytes"], grey)
    if quality is not None:
        size, result = peer(work, source, quality, grey)
        add("cjpeg at the same bytes", quality, False, "JPEG", size, result)
    return rows


# ---- The chart ----

OURS = "#1f77b4"
OURS_J = "#2ca02c"
PEER = "#e6550d"


def log_ticks(low, high):
    """Round numbers between low and high for a logarithmic axis, three to seven of them."""
    for mantissas in ((1, 2, 5), (1, 1.5, 2, 3, 5, 7), (1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 7, 8, 9)):
        ticks = [m * 10 ** e for e in range(math.floor(math.log10(low)) - 1, math.ceil(math.log10(high)) + 1)
                 for m in mantissas if low <= m * 10 ** e <= high]
        if len(ticks) >= 3:
            return ticks[:: max(1, len(ticks) // 7)]
    return [low, high]


def number(value):
    return f"{value:g}" if value < 10 else f"{value:.0f}"


def svg_panel(x0, y0, w, h, title, subtitle, rows):
    """Kilobytes (log) against PSNR for one picture: our two series, the peer's curve and
    the source's size; results equal to the source sit on the 'exact' line at the top."""
    def value(r):
        return math.inf if r["psnr_db"] == "exact" else float(r["psnr_db"])

    points = [(r["bytes"] / 1000, value(r)) for r in rows]
    source_kb = rows[0]["source_bytes"] / 1000
    xs = [x for x, _ in points] + [source_kb]
    finite = [y for _, y in points if y != math.inf]
    xlow, xhigh = min(xs) / 1.15, max(xs) * 1.15
    ylow, yhigh = math.floor(min(finite)) - 0.5, math.ceil(max(finite)) + 0.5
    left, right, top, bottom = x0 + 44, x0 + w - 10, y0 + 58, y0 + h - 34
    exact_y = top - 10
    px = lambda x: left + (math.log10(x) - math.log10(xlow)) / (math.log10(xhigh) - math.log10(xlow)) * (right - left)
    py = lambda y: exact_y if y == math.inf else bottom - (y - ylow) / (yhigh - ylow) * (bottom - top)
    out = [f'<text x="{x0 + w / 2:.1f}" y="{y0 + 16}" text-anchor="middle" font-size="13" '
           f'font-weight="bold">{title}</text>',
           f'<text x="{x0 + w / 2:.1f}" y="{y0 + 31}" text-anchor="middle" font-size="11">{subtitle}</text>',
           f'<rect x="{left}" y="{top}" width="{right - left}" height="{bottom - top}" fill="none" stroke="#999"/>']
    for t in log_ticks(xlow, xhigh):
        out.append(f'<line x1="{px(t):.1f}" x2="{px(t):.1f}" y1="{top}" y2="{bottom}" stroke="#eee"/>')
        out.append(f'<text x="{px(t):.1f}" y="{bottom + 13}" text-anchor="middle" font-size="10">{number(t)}</text>')
    out.append(f'<text x="{(left + right) / 2:.1f}" y="{bottom + 27}" text-anchor="middle" font-size="10">'
               f'kilobytes</text>')
    step = 1 if yhigh - ylow <= 6 else 2 if yhigh - ylow <= 12 else 5
    for t in range(math.ceil(ylow / step) * step, math.floor(yhigh) + 1, step):
        out.append(f'<line x1="{left}" x2="{right}" y1="{py(t):.1f}" y2="{py(t):.1f}" stroke="#eee"/>')
        out.append(f'<text x="{left - 4}" y="{py(t) + 3:.1f}" text-anchor="end" font-size="10">{t}</text>')
    out.append(f'<text x="{x0 + 10}" y="{(top + bottom) / 2:.1f}" font-size="10" text-anchor="middle" '
               f'transform="rotate(-90 {x0 + 10} {(top + bottom) / 2:.1f})">PSNR, dB</text>')
    if any(y == math.inf for _, y in points):
        out.append(f'<text x="{left - 4}" y="{exact_y + 3}" text-anchor="end" font-size="10">exact</text>')
    out.append(f'<line x1="{px(source_kb):.1f}" x2="{px(source_kb):.1f}" y1="{exact_y - 6}" y2="{bottom}" '
               f'stroke="#777" stroke-dasharray="4 3"/>')
    if px(source_kb) - left > 70:
        out.append(f'<text x="{px(source_kb) - 3:.1f}" y="{bottom - 4}" text-anchor="end" font-size="9" '
                   f'fill="#555">source GIF</text>')
    else:
        out.append(f'<text x="{px(source_kb) + 3:.1f}" y="{bottom - 4}" font-size="9" fill="#555">source GIF</text>')

    def series(selected, colour, marker, labels):
        selected = sorted(selected, key=lambda r: r["quality"])
        coords = [(px(r["bytes"] / 1000), py(value(r)), r) for r in selected]
        if len(coords) > 1:
            path = " ".join(f"{x:.1f},{y:.1f}" for x, y, _ in coords)
            out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="1.5"/>')
        for x, y, r in coords:
            if marker == "square":
                out.append(f'<rect x="{x - 3.5:.1f}" y="{y - 3.5:.1f}" width="7" height="7" fill="{colour}"/>')
            elif marker == "ring":
                out.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="6" fill="none" stroke="{colour}" '
                           f'stroke-width="2"/>')
            else:
                out.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="3.5" fill="{colour}"/>')
        for x, y, r in coords:
            if value(r) == math.inf:
                continue
            if labels == "all" or (labels == "ends" and r in (selected[0], selected[-1])):
                dy = -7 if marker != "square" else 13
                out.append(f'<text x="{x:.1f}" y="{y + dy:.1f}" text-anchor="middle" font-size="9" '
                           f'fill="{colour}">{r["quality"]}</text>')

    series([r for r in rows if r["tool"] == "cjpeg"], PEER, "dot", "ends")
    series([r for r in rows if r["tool"] == "cjpeg at the same bytes"], PEER, "ring", "none")
    series([r for r in rows if r["tool"] == "mirvane" and r["jpeg_only"]], OURS_J, "square", "none")
    series([r for r in rows if r["tool"] == "mirvane" and not r["jpeg_only"]], OURS, "dot", "all")
    if any(r["psnr_db"] == "exact" for r in rows if r["tool"] == "mirvane"):
        out.append(f'<text x="{px(source_kb) + 8:.1f}" y="{exact_y + 3}" font-size="9" fill="{OURS}">source kept '
                   f'at every -q shown</text>')
    return out


def write_svg(path, pictures, rows):
    columns, panel_w, panel_h = 3, 380, 290
    panels = len(pictures)
    lines = (panels + columns - 1) // columns
    width, height = columns * panel_w + 20, lines * panel_h + 150
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
             f'viewBox="0 0 {width} {height}" font-family="sans-serif">',
             f'<rect width="{width}" height="{height}" fill="white"/>',
             f'<text x="{width / 2}" y="22" text-anchor="middle" font-size="16">Bytes against PSNR after a round trip '
             f'to GIF: mirvane + dexolan, and cjpeg + djpeg -gif -colors 256</text>']
    for i, (name, description, _) in enumerate(pictures):
        mine = [r for r in rows if r["picture"] == name]
        subtitle = (f'{mine[0]["width"]} × {mine[0]["height"]}, source {mine[0]["source_bytes"] / 1000:.1f} kB, '
                    f'{mine[0]["flat_blocks_pct"]} % flat blocks')
        title = description.rsplit(",", 1)[0]
        parts += svg_panel(10 + (i % columns) * panel_w, 34 + (i // columns) * panel_h, panel_w, panel_h, title,
                           subtitle, mine)
    y = 34 + lines * panel_h + 8
    legend = [(OURS, "dot", "mirvane (hybrid where it has flat blocks), -q30 45 55 70 85, then dexolan"),
              (OURS_J, "square", "mirvane -j (JPEG only), the same -q, then dexolan (the same file without flat blocks)"),
              (PEER, "dot", "cjpeg -quality 50 60 70 75 80 85 90 95 -sample 2x1, then djpeg -gif -colors 256"),
              (PEER, "ring", "cjpeg at the largest quality within the bytes of mirvane's default, then djpeg")]
    for k, (colour, marker, text) in enumerate(legend):
        x, yy = 40, y + k * 18
        if marker == "square":
            parts.append(f'<rect x="{x - 3.5}" y="{yy - 3.5}" width="7" height="7" fill="{colour}"/>')
        elif marker == "ring":
            parts.append(f'<circle cx="{x}" cy="{yy}" r="6" fill="none" stroke="{colour}" stroke-width="2"/>')
        else:
            parts.append(f'<circle cx="{x}" cy="{yy}" r="3.5" fill="{colour}"/>')
        parts.append(f'<text x="{x + 12}" y="{yy + 4}" font-size="12">{text}</text>')
    parts.append(f'<text x="40" y="{y + 84}" font-size="11" fill="#444">PSNR against the source GIF over the red, '
                 f'green and blue samples. Numbers beside the points are the quality settings. Flat blocks: 16 × 8 '
                 f'blocks of fewer than 5 colours. "exact": the output is the source itself.</text>')
    parts.append(f'<text x="40" y="{y + 100}" font-size="11" fill="#444">The grey photo: cjpeg -grayscale. '
                 f'Pictures made by bench/savings.py; higher and further left is better.</text>')
    parts.append("</svg>")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(parts) + "\n")


# ---- The table ----


def dB(row):
    return row["psnr_db"] if row["psnr_db"] == "exact" else f'{float(row["psnr_db"]):.1f}'


def table(pictures, rows):
    lines = ["| picture | flat blocks | saved | kind | ours, dB | `-j`: saved, dB "
             "| cjpeg → djpeg -gif at the same bytes: quality, dB |",
             "|---|---|---|---|---|---|---|"]
    for name, description, _ in pictures:
        mine = [r for r in rows if r["picture"] == name]
        default = next(r for r in mine if r["tool"] == "mirvane" and r["quality"] == DEFAULT_QUALITY
                       and not r["jpeg_only"])
        jpeg = next(r for r in mine if r["tool"] == "mirvane" and r["quality"] == DEFAULT_QUALITY and r["jpeg_only"])
        fit = [r for r in mine if r["tool"] == "cjpeg at the same bytes"]
        fitted = f'{fit[0]["quality"]}, {dB(fit[0])}' if fit else "none fits"
        jpeg_text = "source kept" if jpeg["kind"] == "source kept" else f'{jpeg["saved_pct"]} %, {dB(jpeg)}'
        share = float(default["flat_blocks_pct"])
        lines.append(f'| {description} | {share:.{0 if share >= 1 or share == 0 else 1}f} % | {default["saved_pct"]} % '
                     f'| {default["kind"]} | {dB(default)} | {jpeg_text} | {fitted} |')
    return "\n".join(lines)


def write_csv(path, rows):
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
        writer.writeheader()
        writer.writerows(rows)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    bin_dir, work, out_dir = (os.path.abspath(a) for a in argv[1:])
    for tool in ("cjpeg", "djpeg"):
        if shutil.which(tool) is None:
            sys.exit(f"savings.py needs {tool} (libjpeg-turbo-progs)")
    os.makedirs(work, exist_ok=True)
    os.makedirs(out_dir, exist_ok=True)
    pictures = make_pictures(bin_dir, os.path.join(work, "pictures"))
    rows = []
    for name, description, path in pictures:
        print(f"  {description}", flush=True)
        rows += measure_picture(bin_dir, work, name, description, path)
    write_csv(os.path.join(out_dir, "savings.csv"), rows)
    write_svg(os.path.join(out_dir, "savings.svg"), pictures, rows)
    print()
    print(table(pictures, rows))
    print()
    print(f"written: {out_dir}/savings.csv, {out_dir}/savings.svg")


if __name__ == "__main__":
    main(sys.argv)
