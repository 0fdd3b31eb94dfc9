#!/usr/bin/env python3
"""Draws the console's built-in images and writes them as GIF and PNG files.

Standard library only (zlib, struct). Run from anywhere:
    python3 content/resources/gen_images.py
then content/resources/pack_resources.py to refresh the C++ data file.
Shapes are drawn with 8x8 supersampling so edges are smooth; GIF images are
flattened onto their intended background and use a palette of at most 256
colours, PNG images keep their alpha channel.
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# ---------------------------------------------------------------- colours

ORANGE = (232, 120, 30)
ORANGE_DARK = (190, 88, 14)
GREY_TEXT = (68, 68, 68)
GREEN = (58, 154, 64)
GREEN_DARK = (36, 112, 42)
RED = (206, 50, 42)
RED_DARK = (150, 28, 24)
YELLOW = (236, 180, 26)
YELLOW_DARK = (178, 128, 10)
WHITE = (255, 255, 255)
PAGE_GREY = (233, 233, 229)


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


# ---------------------------------------------------------------- canvas


class Canvas:
    """RGBA image of floats in 0..1 for alpha, 0..255 for colour."""

    def __init__(self, width, height, background=None):
        self.w = width
        self.h = height
        if background is None:
            self.px = [[(0.0, 0.0, 0.0, 0.0) for _ in range(width)] for _ in range(height)]
        else:
            r, g, b = background
            self.px = [[(float(r), float(g), float(b), 1.0) for _ in range(width)] for _ in range(height)]

    def blend(self, x, y, colour, alpha):
        if alpha <= 0.0 or x < 0 or y < 0 or x >= self.w or y >= self.h:
            return
        r, g, b, a = self.px[y][x]
        out_a = alpha + a * (1.0 - alpha)
        if out_a <= 0.0:
            return
        nr = (colour[0] * alpha + r * a * (1.0 - alpha)) / out_a
        ng = (colour[1] * alpha + g * a * (1.0 - alpha)) / out_a
        nb = (colour[2] * alpha + b * a * (1.0 - alpha)) / out_a
        self.px[y][x] = (nr, ng, nb, out_a)

    def set(self, x, y, colour, alpha=1.0):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y][x] = (float(colour[0]), float(colour[1]), float(colour[2]), alpha)

    def fill_shape(self, inside, colour_at, box=None, samples=8):
        """Covers pixels by the fraction of sample points where inside(x, y) holds."""
        x0, y0, x1, y1 = box if box else (0, 0, self.w, self.h)
        x0, y0 = max(0, int(x0)), max(0, int(y0))
        x1, y1 = min(self.w, int(math.ceil(x1))), min(self.h, int(math.ceil(y1)))
        step = 1.0 / samples
        for py in range(y0, y1):
            for px in range(x0, x1):
                hits = 0
                for sy in range(samples):
                    for sx in range(samples):
                        if inside(px + (sx + 0.5) * step, py + (sy + 0.5) * step):
                            hits += 1
                if hits:
                    colour = colour_at(px + 0.5, py + 0.5) if callable(colour_at) else colour_at
                    self.blend(px, py, colour, hits / float(samples * samples))

    def flatten(self, background):
        """Opaque RGB rows over the given background colour."""
        rows = []
        for row in self.px:
            out = []
            for r, g, b, a in row:
                out.append((int(round(r * a + background[0] * (1 - a))),
                            int(round(g * a + background[1] * (1 - a))),
                            int(round(b * a + background[2] * (1 - a)))))
            rows.append(out)
        return rows

    def rgba_rows(self):
        rows = []
        for row in self.px:
            rows.append([(int(round(r)), int(round(g)), int(round(b)), int(round(a * 255))) for r, g, b, a in row])
        return rows


# ---------------------------------------------------------------- shapes


def in_circle(cx, cy, radius):
    r2 = radius * radius
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r2


def seg_distance(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
    qx, qy = ax + t * dx, ay + t * dy
    return math.hypot(x - qx, y - qy)


def in_polyline(points, half_width):
    segments = list(zip(points, points[1:])) or [(points[0], points[0])]

    def inside(x, y):
        for (ax, ay), (bx, by) in segments:
            if seg_distance(x, y, ax, ay, bx, by) <= half_width:
                return True
        return False

    return inside


def arc_points(cx, cy, radius, start_deg, end_deg, count=24):
    pts = []
    for i in range(count + 1):
        a = math.radians(start_deg + (end_deg - start_deg) * i / count)
        pts.append((cx + radius * math.cos(a), cy + radius * math.sin(a)))
    return pts


def in_round_rect(x0, y0, x1, y1, radius):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + radius), x1 - radius)
        cy = min(max(y, y0 + radius), y1 - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius

    return inside


# ---------------------------------------------------------------- 5x7 font

FONT = {
    'B': ["1111.", "1...1", "1...1", "1111.", "1...1", "1...1", "1111."],
    'K': ["1...1", "1..1.", "1.1..", "11...", "1.1..", "1..1.", "1...1"],
    'S': [".111.", "1...1", "1....", ".111.", "....1", "1...1", ".111."],
    'U': ["1...1", "1...1", "1...1", "1...1", "1...1", "1...1", ".111."],
    'X': ["1...1", "1...1", ".1.1.", "..1..", ".1.1.", "1...1", "1...1"],
    'Z': ["11111", "....1", "...1.", "..1..", ".1...", "1....", "11111"],
    'a': [".....", ".....", ".111.", "....1", ".1111", "1...1", ".1111"],
    'b': ["1....", "1....", "1.11.", "11..1", "1...1", "1...1", "1111."],
    'e': [".....", ".....", ".111.", "1...1", "11111", "1....", ".111."],
    'i': ["..1..", ".....", ".11..", "..1..", "..1..", "..1..", ".111."],
    'k': ["1....", "1....", "1..1.", "1.1..", "11...", "1.1..", "1..1."],
    'l': [".11..", "..1..", "..1..", "..1..", "..1..", "..1..", ".111."],
    'n': [".....", ".....", "1.11.", "11..1", "1...1", "1...1", "1...1"],
    'r': [".....", ".....", "1.11.", "11..1", "1....", "1....", "1...."],
    'u': [".....", ".....", "1...1", "1...1", "1...1", "1..11", ".11.1"],
    'v': [".....", ".....", "1...1", "1...1", "1...1", ".1.1.", "..1.."],
    'x': [".....", ".....", "1...1", ".1.1.", "..1..", ".1.1.", "1...1"],
    'y': [".....", ".....", "1...1", "1...1", ".1111", "....1", ".111."],
    'z': [".....", ".....", "11111", "...1.", "..1..", ".1...", "11111"],
    ' ': [".....", ".....", ".....", ".....", ".....", ".....", "....."],
}


def text_width(text, scale):
    return len(text) * 6 * scale - scale


def draw_text(canvas, text, x, y, scale, colour):
    for i, ch in enumerate(text):
        glyph = FONT[ch]
        gx = x + i * 6 * scale
        for row, bits in enumerate(glyph):
            for col, bit in enumerate(bits):
                if bit == '1':
                    for dy in range(scale):
                        for dx in range(scale):
                            canvas.blend(gx + col * scale + dx, y + row * scale + dy, colour, 1.0)


# ---------------------------------------------------------------- encoders


def png_bytes(rows_rgba):
    height = len(rows_rgba)
    width = len(rows_rgba[0])
    raw = bytearray()
    for row in rows_rgba:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def lzw_encode(indices, min_code_size):
    clear = 1 << min_code_size
    end = clear + 1
    code_size = min_code_size + 1
    next_code = end + 1
    table = {}
    out = bytearray()
    acc = 0
    nbits = 0

    def emit(code, size):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    emit(clear, code_size)
    prefix = None
    for k in indices:
        if prefix is None:
            prefix = k
            continue
        key = (prefix, k)
        if key in table:
            prefix = table[key]
            continue
        emit(prefix, code_size)
        if next_code < 4096:
            table[key] = next_code
            next_code += 1
            # The decoder adds its entries one code later, so it widens one code later too.
            if next_code > (1 << code_size) and code_size < 12:
                code_size += 1
        else:
            emit(clear, code_size)
            table = {}
            code_size = min_code_size + 1
            next_code = end + 1
        prefix = k
    if prefix is not None:
        emit(prefix, code_size)
    emit(end, code_size)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def lzw_decode(data, min_code_size, count):
    """Reference decoder used to check every encoded frame."""
    clear = 1 << min_code_size
    end = clear + 1
    code_size = min_code_size + 1
    table = [[i] for i in range(clear)] + [[], []]
    out = []
    pos = 0
    prev = None
    total_bits = len(data) * 8
    while pos + code_size <= total_bits:
        code = 0
        for i in range(code_size):
            bit = (data[(pos + i) >> 3] >> ((pos + i) & 7)) & 1
            code |= bit << i
        pos += code_size
        if code == clear:
            table = [[i] for i in range(clear)] + [[], []]
            code_size = min_code_size + 1
            prev = None
            continue
        if code == end:
            break
        if prev is None:
            entry = table[code]
        elif code < len(table):
            entry = table[code]
            table.append(prev + [entry[0]])
        else:
            entry = prev + [prev[0]]
            table.append(entry)
        out.extend(entry)
        prev = entry
        if len(table) == (1 << code_size) and code_size < 12:
            code_size += 1
    assert len(out) == count, (len(out), count)
    return out


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        piece = data[i:i + 255]
        out.append(len(piece))
        out += piece
    out.append(0)
    return bytes(out)


def build_palette(frames, transparent=None):
    colours = []
    seen = {}
    if transparent is not None:
        seen[transparent] = 0
        colours.append(transparent)
    for rows in frames:
        for row in rows:
            for c in row:
                if c not in seen:
                    seen[c] = len(colours)
                    colours.append(c)
    assert len(colours) <= 256, "too many colours: %d" % len(colours)
    return colours, seen


def quantise(rows, step):
    """Rounds colour channels to multiples of step (keeps palettes small)."""
    return [[tuple(min(255, int(round(v / step)) * step) for v in c) for c in row] for row in rows]


def gif_bytes(frames, delay_cs=0, loop=False, transparent=None):
    """frames: lists of RGB rows of equal size; transparent: an RGB colour
    that stands for see-through pixels (palette index 0)."""
    height = len(frames[0])
    width = len(frames[0][0])
    colours, index = build_palette(frames, transparent)
    bits = 1
    while (1 << bits) < len(colours):
        bits += 1
    size = 1 << bits
    palette = bytearray()
    for c in colours + [(0, 0, 0)] * (size - len(colours)):
        palette += bytes(c)
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", width, height, 0x80 | 0x70 | (bits - 1), 0, 0)
    out += palette
    if loop:
        out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01" + struct.pack("<H", 0) + b"\x00"
    min_code = max(2, bits)
    for rows in frames:
        if len(frames) > 1 or transparent is not None:
            packed = 0
            if transparent is not None:
                packed |= 0x01
            if len(frames) > 1:
                packed |= 2 << 2  # restore to background before the next frame
            out += b"\x21\xF9\x04" + struct.pack("<BHB", packed, delay_cs, 0) + b"\x00"
        out += b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
        indices = [index[c] for row in rows for c in row]
        data = lzw_encode(indices, min_code)
        assert lzw_decode(data, min_code, len(indices)) == indices
        out.append(min_code)
        out += sub_blocks(data)
    out += b"\x3B"
    return bytes(out)


# ---------------------------------------------------------------- images


def body_bg():
    # White 760-pixel column with a soft shadow on each side, fading into the page grey.
    row = []
    for x in range(800):
        edge = min(x, 799 - x)
        if edge >= 20:
            row.append(WHITE)
        else:
            t = edge / 19.0
            row.append(mix(PAGE_GREY, (208, 208, 204), t ** 3))
    return gif_bytes([[row]])


def status_icon(colour, dark, mark):
    c = Canvas(13, 13)
    c.fill_shape(in_circle(6.5, 6.5, 6.4), lambda x, y: mix(colour, dark, max(0.0, min(1.0, y / 13.0)) * 0.6))
    if mark == "tick":
        c.fill_shape(in_polyline([(3.6, 6.8), (5.6, 8.9), (9.6, 4.2)], 1.05), WHITE)
    elif mark == "bang":
        c.fill_shape(in_polyline([(6.5, 3.0), (6.5, 7.4)], 1.0), WHITE)
        c.fill_shape(in_circle(6.5, 9.9, 1.05), WHITE)
    else:
        c.fill_shape(in_polyline([(3.5, 6.5), (9.5, 6.5)], 1.1), WHITE)
    return png_bytes(c.rgba_rows())


def info_icon():
    c = Canvas(19, 20)
    c.fill_shape(in_circle(9.5, 10.0, 8.9), lambda x, y: mix(ORANGE, ORANGE_DARK, y / 20.0 * 0.7))
    hook = arc_points(9.5, 7.6, 3.0, 180, 405, 20) + [(9.5, 11.6)]
    c.fill_shape(in_polyline(hook, 1.15), WHITE)
    c.fill_shape(in_circle(9.5, 14.9, 1.3), WHITE)
    return png_bytes(c.rgba_rows())


def tab_colour(y):
    # Light top fading to a soft grey at the bottom of the tab.
    return mix((252, 252, 250), (222, 222, 216), y / 33.0)


def menu_tab(width, left_edge):
    border = (170, 170, 164)
    c = Canvas(width, 33)
    radius = 5.0
    if left_edge:
        shape = in_round_rect(0.0, 0.0, width + radius + 1.0, 34.0, radius)
        edge = in_round_rect(1.0, 1.0, width + radius + 1.0, 34.0, radius - 1.0)
    else:
        shape = in_round_rect(-radius - 1.0, 0.0, float(width), 34.0, radius)
        edge = in_round_rect(-radius - 1.0, 1.0, width - 1.0, 34.0, radius - 1.0)
    c.fill_shape(shape, border)
    c.fill_shape(edge, lambda x, y: tab_colour(y))
    rows = quantise(c.flatten(WHITE), 2)
    return gif_bytes([rows])


def pipe():
    rows = []
    for colour in ((214, 214, 208), WHITE):
        row = []
        for x in range(326):
            edge = min(x, 325 - x)
            t = 1.0 if edge >= 40 else edge / 40.0
            row.append(mix(WHITE, colour, t))
        rows.append(row)
    return gif_bytes([rows])


def shadow_bottom():
    rows = [[mix((214, 214, 210), WHITE, (y / 19.0) ** 0.6)] for y in range(20)]
    return gif_bytes([rows])


def draw_emblem(c, x0, y0, size, stroke):
    """The logo's emblem, a rounded orange square with a white K-and-X mark,
    size pixels wide from (x0, y0); stroke thickens the mark."""
    s = size / 29.0

    def at(x, y):
        return (x0 + x * s, y0 + y * s)

    c.fill_shape(in_round_rect(x0, y0, x0 + size, y0 + size, 6.0 * s),
                 lambda x, y: mix(ORANGE, ORANGE_DARK, (y - y0 + 2.0 * s) / (33.0 * s)))
    c.fill_shape(in_polyline([at(8.0, 6.0), at(8.0, 23.0)], 1.6 * s * stroke), WHITE)
    c.fill_shape(in_polyline([at(20.5, 6.0), at(10.0, 14.5), at(20.5, 23.0)], 1.6 * s * stroke), WHITE)
    c.fill_shape(in_polyline([at(15.0, 10.6), at(22.5, 18.4)], 1.0 * s * stroke), (255, 226, 196))


def favicon():
    # The emblem alone, for the browser's tab.
    c = Canvas(32, 32)
    draw_emblem(c, 0.5, 0.5, 30.5, 1.2)
    return png_bytes(c.rgba_rows())


def logo_canvas():
    c = Canvas(153, 33)
    draw_emblem(c, 1.0, 2.0, 29.0, 1.0)
    # Product name large, the service line and maker small beneath it.
    draw_text(c, "ZarUruziz", 36, 2, 2, GREY_TEXT)
    draw_text(c, "Skelvane by Brellix", 36, 22, 1, ORANGE_DARK)
    return c


def logo_gif():
    return gif_bytes([quantise(logo_canvas().flatten(WHITE), 4)])


def logo_png():
    return png_bytes(logo_canvas().rgba_rows())


def ajax_loader():
    frames = []
    dots = 6
    for frame in range(dots):
        c = Canvas(16, 16)
        for i in range(dots):
            angle = math.radians(-90 + i * 360.0 / dots)
            cx, cy = 8.0 + 5.2 * math.cos(angle), 8.0 + 5.2 * math.sin(angle)
            age = (frame - i) % dots  # 0: the dot that is lit now
            shade = mix(ORANGE, (228, 228, 224), min(1.0, age / 3.0))
            c.fill_shape(in_circle(cx, cy, 2.1 if age == 0 else 1.8), shade, box=(cx - 3, cy - 3, cx + 3, cy + 3))
        rows = c.flatten(WHITE)
        # Untouched pixels stay see-through; everything else is drawn over white.
        rgba = c.rgba_rows()
        frames.append([[(254, 254, 254) if rgba[y][x][3] == 0 else quantise([[rows[y][x]]], 4)[0][0]
                        for x in range(16)] for y in range(16)])
    return gif_bytes(frames, delay_cs=10, loop=True, transparent=(254, 254, 254))


IMAGES = [
    ("body-bg.gif", body_bg),
    ("favicon.png", favicon),
    ("green.png", lambda: status_icon(GREEN, GREEN_DARK, "tick")),
    ("info.png", info_icon),
    ("menu-tab.gif", lambda: menu_tab(300, False)),
    ("menu-tab-left.gif", lambda: menu_tab(5, True)),
    ("pipe.gif", pipe),
    ("red.png", lambda: status_icon(RED, RED_DARK, "bang")),
    ("shadow-bottom.gif", shadow_bottom),
    ("kx-logo.gif", logo_gif),
    ("kx-logo.png", logo_png),
    ("yellow.png", lambda: status_icon(YELLOW, YELLOW_DARK, "bar")),
    ("ajax-loader.gif", ajax_loader),
]


def main():
    for name, make in IMAGES:
        data = make()
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
        print("%-18s %6d bytes" % (name, len(data)))


if __name__ == "__main__":
    main()
