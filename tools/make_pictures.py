#!/usr/bin/python3
"""Draws the editors' built-in pictures and writes them as 24-bit BMP files plus a resource script.

Usage: make_pictures.py OUTDIR

Writes one BMP per glyph tag (resource name = tag in upper case), the two 16x15 button glyphs
IDB_INTERN_OPEN and IDB_INTERN_SAVE, the 80x16 tree icon strip TREEICONS, and Pictures.rc.

Backgrounds: glyph tags are drawn on white; IDB_INTERN_* and TREEICONS on magenta (255, 0, 255),
their mask colour. In every picture the bottom-left pixel holds the background colour.
32x16 tags hold a button glyph pair: the normal 16x16 glyph on the left, its disabled form on the right.
"""

import colorsys
import io
import math
import os
import sys

from PIL import Image, ImageDraw

SS = 8  # supersampling factor
WHITE = (255, 255, 255)
MASK = (255, 0, 255)

# The default picture for IDB_2D_OK deliberately differs from its tag's 32x16.
OK_DEFAULT_SIZE = (24, 24)

# ---------------------------------------------------------------------------------------------------------------
# Glyph tags in table order: (tag, width, height). Sizes are stated once per family.

_SMALL = ["IDB_SEARCH", "IDB_KEY", "IDB_KEYGEN", "IDB_OPEN", "IDB_ERASE", "IDB_INSERT", "IDB_DELETE", "IDB_EDIT",
          "IDB_MOVEUP", "IDB_MOVEDN", "IDB_3D_OPEN", "IDB_3D_OPEN_FTP", "IDB_3D_PAGE_DOWN", "IDB_3D_PAGE_UP",
          "IDB_3D_SAVE", "IDB_3D_SAVE_AS", "IDB_3D_ZOOM_IN", "IDB_3D_ZOOM_OUT", "IDB_3D_EYE", "IDB_3D_FILL",
          "IDB_3D_CHECK", "IDB_3D_CREATE_KVT", "IDB_3D_PRINT_DEFAULT", "IDB_3D_PRINT", "IDB_2D_OK", "IDB_2D_CANCEL",
          "IDB_2D_REPEAT", "IDB_2D_SKIP", "IDB_2D_BACK", "IDB_2D_HELP", "IDB_2D_INFO", "IDB_2D_HAND"]

NEWGUI_BASES = ["AddGroup", "AddNewFolder", "AddPage", "AddUser", "Back", "CheckDocument", "ClosedFolder",
                "Conatcts", "Delete", "DeleteDocument", "DeleteFolder", "DeleteSigning", "DeleteUser", "DoubleView",
                "DownloadFromCloud", "EncryptedAndClosedFolder", "FileOrDocument", "FillForm", "Filter", "Finish",
                "FitToScreen", "FitToWidth", "Group", "Help", "History", "Key", "LastPage", "Lock", "Logout",
                "Next", "NextPage", "OK", "OpenedFolder", "OpenFile", "Print", "Profil", "SaveFile",
                "SaveFileAsTemplate", "Search", "SendFileAsEMail", "SendInvitation", "ShoppingCart", "Sign",
                "SignImage", "SignDigi", "StartSignatureSetAssistent", "StartSigningProcess", "StopSigning",
                "UploadToCloud", "ViewingMode", "WorkPlace", "ZoomIn", "ZoomOut", "Cancel", "Repeat"]
COMMON_VARIANTS = ["BS", "CS", "GS"]
METAL_VARIANTS = ["Blue", "BS", "Green", "GS", "LightGreen", "Orange", "Red", "Yellow"]

_Q77 = ["IDB_Q77_CANCEL", "IDB_Q77_DOCUMENT", "IDB_Q77_JUMPPREV", "IDB_Q77_JUMPNEXT", "IDB_Q77_OK",
        "IDB_Q77_PAGEDOWN", "IDB_Q77_PAGEUP", "IDB_Q77_REPEAT", "IDB_Q77_STARTSIGNING", "IDB_Q77_ROTATE",
        "IDB_Q77_WAIT", "IDB_Q77_ZOOMIN", "IDB_Q77_ZOOMOUT"]


def newgui_variants(base):
    return METAL_VARIANTS if base in ("Key", "Lock") else COMMON_VARIANTS


GLYPH_TAGS = ([(t, 32, 16) for t in _SMALL] +
              [("IDB_NEWGUI_%s_%s" % (b, v), 42, 32) for b in NEWGUI_BASES for v in newgui_variants(b)] +
              [(t, 28, 28) for t in _Q77])

INTERN_GLYPHS = [("IDB_INTERN_OPEN", 16, 15), ("IDB_INTERN_SAVE", 16, 15)]
TREE_ICONS_NAME = "TREEICONS"
TREE_ICON_SIZE = 16
TREE_ICON_COUNT = 5  # empty, text, image, folder, switch


def default_size(tag, width, height):
    return OK_DEFAULT_SIZE if tag == "IDB_2D_OK" else (width, height)


# ---------------------------------------------------------------------------------------------------------------
# Palettes: a palette maps colour roles to RGB. Blue and grey forms keep the colour form's lightness.

COLOUR_ROLES = {
    "ink": (40, 40, 48), "paper": (250, 250, 246), "line": (60, 110, 190), "folder": (240, 190, 60),
    "metal": (225, 175, 40), "glass": (190, 225, 250), "handle": (110, 70, 40), "ok": (40, 160, 50),
    "bad": (215, 40, 40), "arrow": (40, 150, 60), "disk": (50, 90, 180), "skin": (245, 195, 150),
    "shirt": (60, 120, 210), "shirt2": (230, 120, 40), "cloud": (120, 180, 235), "accent": (245, 140, 20),
    "frame": (150, 150, 160), "screen": (80, 160, 220), "pen": (60, 60, 160), "sky": (150, 210, 250),
    "hill": (70, 170, 70), "sun": (250, 210, 30), "button": (232, 234, 238), "help": (40, 110, 210),
}


def _lum(c):
    return (0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]) / 255.0


def _blue(c):
    r, g, b = colorsys.hls_to_rgb(0.6, 0.12 + 0.84 * _lum(c), 0.85)
    return (round(r * 255), round(g * 255), round(b * 255))


def _grey(c):
    v = round(255 * _lum(c))
    return (v, v, v)


def _shade(c, f):
    return tuple(max(0, min(255, round(x * f))) for x in c)


def palette(kind, metal=None):
    """kind: 'CS' colour, 'BS' blue, 'GS' grey; metal overrides the key and lock colour."""
    roles = dict(COLOUR_ROLES)
    if metal is not None:
        roles["metal"] = metal
    if kind == "BS":
        roles = {k: (v if k in ("paper",) else _blue(v)) for k, v in roles.items()}
    elif kind == "GS":
        roles = {k: _grey(v) for k, v in roles.items()}
    return roles


METAL_COLOURS = {"Blue": (20, 40, 140), "BS": (40, 120, 235), "Green": (20, 150, 40), "GS": (140, 140, 140),
                 "LightGreen": (140, 225, 110), "Orange": (250, 140, 10), "Red": (215, 25, 25),
                 "Yellow": (250, 215, 0)}


def metal_palette(variant):
    if variant == "GS":
        return palette("GS")
    p = palette("CS", METAL_COLOURS[variant])
    p["ink"] = _shade(METAL_COLOURS[variant], 0.45)
    return p


# ---------------------------------------------------------------------------------------------------------------
# Drawing surface: coordinates are fractions of the current box; widths are fractions of the box side.


class Pen:
    def __init__(self, draw, box):
        self.d = draw
        self.x0, self.y0, self.x1, self.y1 = box
        self.s = min(self.x1 - self.x0, self.y1 - self.y0)

    def sub(self, fx0, fy0, fx1, fy1):
        w, h = self.x1 - self.x0, self.y1 - self.y0
        return Pen(self.d, (self.x0 + fx0 * w, self.y0 + fy0 * h, self.x0 + fx1 * w, self.y0 + fy1 * h))

    def pt(self, x, y):
        return (self.x0 + x * (self.x1 - self.x0), self.y0 + y * (self.y1 - self.y0))

    def w(self, f):
        return max(1, round(f * self.s))

    def poly(self, pts, fill, outline=None, width=0.07):
        pts = [self.pt(*p) for p in pts]
        self.d.polygon(pts, fill=fill)
        if outline:
            self.d.line(pts + [pts[0]], fill=outline, width=self.w(width), joint="curve")

    def rect(self, x0, y0, x1, y1, fill, outline=None, width=0.07, radius=0.0):
        a, b = self.pt(x0, y0), self.pt(x1, y1)
        self.d.rounded_rectangle([a, b], radius=radius * self.s, fill=fill,
                                 outline=outline, width=self.w(width) if outline else 0)

    def ellipse(self, cx, cy, rx, ry, fill, outline=None, width=0.07):
        a, b = self.pt(cx - rx, cy - ry), self.pt(cx + rx, cy + ry)
        self.d.ellipse([a, b], fill=fill, outline=outline, width=self.w(width) if outline else 0)

    def upper_half(self, cx, cy, rx, ry, fill, outline=None, width=0.07):
        a, b = self.pt(cx - rx, cy - ry), self.pt(cx + rx, cy + ry)
        self.d.pieslice([a, b], 180, 360, fill=fill, outline=outline, width=self.w(width) if outline else 0)

    def circle(self, cx, cy, r, fill, outline=None, width=0.07):
        self.ellipse(cx, cy, r, r, fill, outline, width)

    def line(self, pts, colour, width=0.1):
        w = self.w(width)
        pts = [self.pt(*p) for p in pts]
        self.d.line(pts, fill=colour, width=w, joint="curve")
        for p in (pts[0], pts[-1]):  # round caps
            self.d.ellipse([p[0] - w / 2, p[1] - w / 2, p[0] + w / 2, p[1] + w / 2], fill=colour)

    def arc(self, cx, cy, r, start, end, colour, width=0.1):
        a, b = self.pt(cx - r, cy - r), self.pt(cx + r, cy + r)
        self.d.arc([a, b], start, end, fill=colour, width=self.w(width))


def arrow_points(direction, x0=0.15, y0=0.15, x1=0.85, y1=0.85, shaft=0.36):
    """Block arrow filling the box, pointing 'up', 'down', 'left' or 'right'."""
    half = shaft / 2
    pts = [(0.0, 0.5 - half), (0.5, 0.5 - half), (0.5, 0.0), (1.0, 0.5), (0.5, 1.0), (0.5, 0.5 + half),
           (0.0, 0.5 + half)]
    turn = {"right": lambda x, y: (x, y), "left": lambda x, y: (1 - x, y),
            "down": lambda x, y: (y, x), "up": lambda x, y: (y, 1 - x)}[direction]
    return [(x0 + (x1 - x0) * u, y0 + (y1 - y0) * v) for u, v in (turn(x, y) for x, y in pts)]


# ---------------------------------------------------------------------------------------------------------------
# Motifs: each draws into the pen's box with the palette's roles.


def m_page(g, p, lines=True):
    g.poly([(0.2, 0.06), (0.62, 0.06), (0.82, 0.26), (0.82, 0.94), (0.2, 0.94)], p["paper"], p["ink"])
    g.poly([(0.62, 0.06), (0.62, 0.26), (0.82, 0.26)], p["line"], p["ink"], 0.05)
    if lines:
        for y in (0.42, 0.58, 0.74):
            g.line([(0.32, y), (0.7, y)], p["line"], 0.07)


def m_folder(g, p, opened=False):
    dark = _shade(p["folder"], 0.6)
    g.poly([(0.06, 0.2), (0.38, 0.2), (0.46, 0.3), (0.94, 0.3), (0.94, 0.84), (0.06, 0.84)], dark, p["ink"])
    if opened:
        g.rect(0.16, 0.26, 0.82, 0.6, p["paper"], p["ink"], 0.05)
        g.poly([(0.2, 0.44), (0.99, 0.44), (0.86, 0.84), (0.06, 0.84)], p["folder"], p["ink"])
    else:
        g.poly([(0.06, 0.38), (0.94, 0.38), (0.94, 0.84), (0.06, 0.84)], p["folder"], p["ink"])


def m_magnifier(g, p, sign=None):
    g.line([(0.58, 0.58), (0.88, 0.88)], p["handle"], 0.2)
    g.circle(0.4, 0.4, 0.3, p["glass"], p["ink"], 0.1)
    if sign:
        g.line([(0.26, 0.4), (0.54, 0.4)], p["ink"], 0.1)
        if sign == "+":
            g.line([(0.4, 0.26), (0.4, 0.54)], p["ink"], 0.1)


def m_key(g, p):
    m, ink = p["metal"], p["ink"]
    g.poly([(0.42, 0.42), (0.94, 0.42), (0.94, 0.58), (0.88, 0.58), (0.88, 0.74), (0.76, 0.74), (0.76, 0.58),
            (0.68, 0.58), (0.68, 0.7), (0.58, 0.7), (0.58, 0.58), (0.42, 0.58)], m, ink, 0.06)
    g.circle(0.26, 0.5, 0.22, m, ink, 0.08)
    g.circle(0.2, 0.5, 0.07, WHITE, ink, 0.05)


def m_lock(g, p):
    g.arc(0.5, 0.34, 0.24, 180, 360, p["ink"], 0.11)
    g.line([(0.26, 0.34), (0.26, 0.5)], p["ink"], 0.11)
    g.line([(0.74, 0.34), (0.74, 0.5)], p["ink"], 0.11)
    g.rect(0.14, 0.46, 0.86, 0.94, p["metal"], p["ink"], 0.08, 0.08)
    g.circle(0.5, 0.64, 0.08, p["ink"])
    g.poly([(0.46, 0.66), (0.54, 0.66), (0.57, 0.82), (0.43, 0.82)], p["ink"])


def m_printer(g, p):
    g.rect(0.26, 0.06, 0.74, 0.4, p["paper"], p["ink"], 0.06)
    g.rect(0.06, 0.34, 0.94, 0.72, p["frame"], p["ink"], 0.07, 0.08)
    g.circle(0.8, 0.46, 0.05, p["ok"])
    g.rect(0.24, 0.6, 0.76, 0.94, p["paper"], p["ink"], 0.06)
    g.line([(0.34, 0.74), (0.66, 0.74)], p["line"], 0.06)
    g.line([(0.34, 0.84), (0.6, 0.84)], p["line"], 0.06)


def m_floppy(g, p):
    g.poly([(0.08, 0.08), (0.8, 0.08), (0.92, 0.2), (0.92, 0.92), (0.08, 0.92)], p["disk"], p["ink"])
    g.rect(0.26, 0.08, 0.72, 0.36, p["frame"], p["ink"], 0.05)
    g.rect(0.56, 0.13, 0.66, 0.31, p["disk"])
    g.rect(0.2, 0.52, 0.8, 0.92, p["paper"], p["ink"], 0.05)
    g.line([(0.3, 0.66), (0.7, 0.66)], p["line"], 0.06)
    g.line([(0.3, 0.79), (0.7, 0.79)], p["line"], 0.06)


def m_check(g, p):
    g.line([(0.14, 0.54), (0.4, 0.8), (0.88, 0.2)], p["ok"], 0.2)


def m_cross(g, p):
    g.line([(0.2, 0.2), (0.8, 0.8)], p["bad"], 0.2)
    g.line([(0.8, 0.2), (0.2, 0.8)], p["bad"], 0.2)


def m_arrow(g, p, direction, colour="arrow"):
    g.poly(arrow_points(direction), p[colour], _shade(p[colour], 0.5), 0.06)


def m_curved(g, p, colour="arrow", full=False):
    """Clockwise circular arrow (repeat); full=True turns almost all the way round (rotate)."""
    cx, cy, r = 0.5, 0.54, 0.3
    start, end = (100, 390) if full else (170, 390)
    g.arc(cx, cy, r, start, end - 2, p[colour], 0.15)
    a = math.radians(end)
    tip = (cx + r * math.cos(a), cy + r * math.sin(a))
    tx, ty = -math.sin(a), math.cos(a)  # clockwise tangent
    nx, ny = math.cos(a), math.sin(a)
    g.poly([(tip[0] + 0.2 * tx, tip[1] + 0.2 * ty), (tip[0] + 0.17 * nx, tip[1] + 0.17 * ny),
            (tip[0] - 0.17 * nx, tip[1] - 0.17 * ny)], p[colour])


def m_person(g, p, shirt="shirt"):
    g.upper_half(0.5, 0.98, 0.38, 0.42, p[shirt], p["ink"], 0.06)
    g.circle(0.5, 0.34, 0.2, p["skin"], p["ink"], 0.06)


def m_group(g, p):
    m_person(g.sub(0.3, 0.0, 1.0, 0.86), p, "shirt2")
    m_person(g.sub(0.0, 0.14, 0.7, 1.0), p)


def m_eye(g, p):
    g.ellipse(0.5, 0.5, 0.46, 0.26, p["paper"], p["ink"], 0.07)
    g.circle(0.5, 0.5, 0.19, p["screen"], p["ink"], 0.05)
    g.circle(0.5, 0.5, 0.08, p["ink"])


def m_pen(g, p):
    g.poly([(0.78, 0.08), (0.92, 0.22), (0.36, 0.78), (0.22, 0.64)], p["pen"], p["ink"], 0.05)
    g.poly([(0.22, 0.64), (0.36, 0.78), (0.12, 0.88)], p["skin"], p["ink"], 0.05)


def m_signature(g, p):
    g.line([(0.06, 0.86), (0.94, 0.86)], p["line"], 0.05)
    g.line([(0.08, 0.78), (0.2, 0.56), (0.28, 0.76), (0.36, 0.6), (0.44, 0.74)], p["pen"], 0.06)
    m_pen(g.sub(0.3, 0.0, 1.0, 0.8), p)


def m_eraser(g, p):
    g.poly([(0.6, 0.16), (0.92, 0.48), (0.6, 0.8), (0.28, 0.48)], p["accent"], p["ink"], 0.06)
    g.poly([(0.28, 0.48), (0.44, 0.64), (0.28, 0.8), (0.12, 0.64)], p["paper"], p["ink"], 0.06)
    g.line([(0.1, 0.9), (0.9, 0.9)], p["line"], 0.06)


def m_cloud(g, p):
    c, ink = p["cloud"], p["ink"]
    for cx, cy, r in ((0.3, 0.5, 0.18), (0.52, 0.38, 0.24), (0.74, 0.52, 0.18)):
        g.circle(cx, cy, r, ink)
    g.rect(0.18, 0.48, 0.86, 0.72, ink, radius=0.1)
    for cx, cy, r in ((0.3, 0.5, 0.14), (0.52, 0.38, 0.2), (0.74, 0.52, 0.14)):
        g.circle(cx, cy, r, c)
    g.rect(0.22, 0.5, 0.82, 0.68, c)


def m_funnel(g, p):
    g.poly([(0.08, 0.12), (0.92, 0.12), (0.58, 0.52), (0.58, 0.88), (0.42, 0.78), (0.42, 0.52)], p["accent"],
           p["ink"])


def m_help(g, p):
    g.circle(0.5, 0.5, 0.44, p["help"], _shade(p["help"], 0.5), 0.06)
    g.arc(0.5, 0.38, 0.16, 190, 360 + 60, WHITE, 0.12)
    g.line([(0.56, 0.52), (0.5, 0.58), (0.5, 0.64)], WHITE, 0.12)
    g.circle(0.5, 0.79, 0.07, WHITE)


def m_info(g, p):
    g.circle(0.5, 0.5, 0.44, p["help"], _shade(p["help"], 0.5), 0.06)
    g.circle(0.5, 0.28, 0.07, WHITE)
    g.line([(0.5, 0.44), (0.5, 0.76)], WHITE, 0.13)


def m_hand(g, p):
    s, ink = p["skin"], p["ink"]
    for x, top in ((0.3, 0.22), (0.44, 0.1), (0.58, 0.12), (0.72, 0.24)):
        g.rect(x - 0.06, top, x + 0.06, 0.6, s, ink, 0.05, 0.06)
    g.poly([(0.12, 0.42), (0.24, 0.38), (0.34, 0.6), (0.3, 0.7)], s, ink, 0.05)
    g.rect(0.24, 0.5, 0.78, 0.92, s, ink, 0.05, 0.14)
    g.rect(0.26, 0.52, 0.76, 0.6, s)


def m_clock(g, p):
    g.circle(0.5, 0.5, 0.42, p["paper"], p["ink"], 0.09)
    g.line([(0.5, 0.5), (0.5, 0.24)], p["ink"], 0.08)
    g.line([(0.5, 0.5), (0.7, 0.6)], p["bad"], 0.07)


def m_hourglass(g, p):
    g.rect(0.2, 0.06, 0.8, 0.14, p["handle"])
    g.rect(0.2, 0.86, 0.8, 0.94, p["handle"])
    g.poly([(0.26, 0.14), (0.74, 0.14), (0.54, 0.5), (0.74, 0.86), (0.26, 0.86), (0.46, 0.5)], p["glass"], p["ink"])
    g.poly([(0.34, 0.24), (0.66, 0.24), (0.5, 0.48)], p["accent"])
    g.poly([(0.5, 0.66), (0.68, 0.84), (0.32, 0.84)], p["accent"])


def m_cart(g, p):
    g.line([(0.04, 0.16), (0.2, 0.16), (0.32, 0.66), (0.82, 0.66)], p["ink"], 0.08)
    g.poly([(0.24, 0.28), (0.94, 0.28), (0.84, 0.56), (0.3, 0.56)], p["accent"], p["ink"], 0.06)
    g.circle(0.38, 0.82, 0.08, p["ink"])
    g.circle(0.76, 0.82, 0.08, p["ink"])


def m_envelope(g, p):
    g.rect(0.06, 0.2, 0.94, 0.8, p["paper"], p["ink"], 0.07)
    g.line([(0.08, 0.24), (0.5, 0.56), (0.92, 0.24)], p["ink"], 0.07)


def m_frame_arrows(g, p, width_only=False):
    g.rect(0.14, 0.2, 0.86, 0.8, p["paper"], p["ink"], 0.07)
    a = p["arrow"]
    if width_only:
        g.line([(0.22, 0.5), (0.78, 0.5)], a, 0.1)
        g.poly([(0.18, 0.5), (0.34, 0.34), (0.34, 0.66)], a)
        g.poly([(0.82, 0.5), (0.66, 0.34), (0.66, 0.66)], a)
    else:
        for (x, y), (dx, dy) in (((0.24, 0.3), (1, 1)), ((0.76, 0.3), (-1, 1)), ((0.24, 0.7), (1, -1)),
                                 ((0.76, 0.7), (-1, -1))):
            g.line([(x, y), (x + 0.14 * dx, y + 0.1 * dy)], a, 0.09)
            g.poly([(x - 0.02 * dx, y - 0.02 * dy), (x + 0.14 * dx, y), (x, y + 0.12 * dy)], a)


def m_double_view(g, p):
    m_page(g.sub(-0.1, 0.0, 0.6, 1.0), p)
    m_page(g.sub(0.4, 0.0, 1.1, 1.0), p)


def m_logout(g, p):
    g.rect(0.1, 0.08, 0.56, 0.92, p["frame"], p["ink"], 0.07)
    g.poly([(0.1, 0.08), (0.4, 0.18), (0.4, 0.98), (0.1, 0.92)], p["handle"], p["ink"], 0.05)
    m_arrow(g.sub(0.4, 0.25, 1.0, 0.75), p, "right")


def m_flag(g, p):
    g.line([(0.2, 0.08), (0.2, 0.94)], p["handle"], 0.09)
    g.poly([(0.22, 0.1), (0.88, 0.1), (0.88, 0.54), (0.22, 0.54)], WHITE, p["ink"], 0.05)
    for i in range(4):
        for j in range(2):
            if (i + j) % 2 == 0:
                x, y = 0.22 + i * 0.165, 0.1 + j * 0.22
                g.rect(x, y, x + 0.165, y + 0.22, p["bad"])


def m_bucket(g, p):
    g.poly([(0.14, 0.38), (0.52, 0.14), (0.86, 0.52), (0.48, 0.86)], p["frame"], p["ink"], 0.07)
    g.ellipse(0.34, 0.27, 0.2, 0.1, p["screen"])
    g.poly([(0.82, 0.62), (0.9, 0.8), (0.82, 0.9), (0.74, 0.8)], p["screen"])


def m_form(g, p):
    m_page(g, p, lines=False)
    for y in (0.34, 0.54, 0.74):
        g.rect(0.3, y, 0.72, y + 0.1, p["glass"], p["line"], 0.04)


def m_globe(g, p):
    g.circle(0.5, 0.5, 0.42, p["screen"], p["ink"], 0.07)
    g.ellipse(0.5, 0.5, 0.18, 0.42, None, p["paper"], 0.06)
    g.line([(0.1, 0.5), (0.9, 0.5)], p["paper"], 0.06)


def m_star(g, p, colour="sun"):
    pts = []
    for i in range(10):
        r = 0.46 if i % 2 == 0 else 0.2
        a = math.radians(-90 + 36 * i)
        pts.append((0.5 + r * math.cos(a), 0.52 + r * math.sin(a)))
    g.poly(pts, p[colour], _shade(p[colour], 0.55), 0.05)


def m_monitor(g, p):
    g.rect(0.06, 0.1, 0.94, 0.7, p["frame"], p["ink"], 0.07, 0.05)
    g.rect(0.14, 0.18, 0.86, 0.62, p["screen"])
    g.poly([(0.42, 0.7), (0.58, 0.7), (0.64, 0.86), (0.36, 0.86)], p["frame"], p["ink"], 0.05)
    g.line([(0.24, 0.9), (0.76, 0.9)], p["ink"], 0.08)


def m_card(g, p):
    g.rect(0.12, 0.06, 0.88, 0.94, p["accent"], p["ink"], 0.07, 0.06)
    g.rect(0.24, 0.14, 0.8, 0.86, p["paper"])
    m_person(g.sub(0.22, 0.18, 0.82, 0.82), p)
    for y in (0.24, 0.5, 0.76):
        g.rect(0.06, y, 0.18, y + 0.06, p["ink"])


def m_profile(g, p):
    g.circle(0.5, 0.5, 0.46, p["glass"], p["ink"], 0.06)
    m_person(g.sub(0.18, 0.1, 0.82, 0.86), p)


def m_picture(g, p):
    g.rect(0.06, 0.14, 0.94, 0.86, p["sky"], p["ink"], 0.07)
    g.circle(0.72, 0.34, 0.1, p["sun"])
    g.poly([(0.1, 0.82), (0.36, 0.44), (0.6, 0.82)], p["hill"])
    g.poly([(0.42, 0.82), (0.64, 0.56), (0.9, 0.82)], _shade(p["hill"], 0.75))


def m_chip(g, p):
    for i in range(3):
        t = 0.3 + 0.2 * i
        g.line([(t, 0.06), (t, 0.94)], p["frame"], 0.07)
        g.line([(0.06, t), (0.94, t)], p["frame"], 0.07)
    g.rect(0.2, 0.2, 0.8, 0.8, p["ink"], radius=0.06)
    g.rect(0.34, 0.34, 0.66, 0.66, p["sun"])


def m_wand(g, p):
    g.line([(0.12, 0.88), (0.6, 0.4)], p["ink"], 0.12)
    g.line([(0.5, 0.5), (0.6, 0.4)], p["paper"], 0.12)
    m_star(g.sub(0.4, 0.0, 1.0, 0.6), p)


def m_play(g, p):
    g.circle(0.5, 0.5, 0.44, p["ok"], _shade(p["ok"], 0.5), 0.06)
    g.poly([(0.38, 0.26), (0.76, 0.5), (0.38, 0.74)], WHITE)


def m_stop(g, p):
    g.circle(0.5, 0.5, 0.44, p["bad"], _shade(p["bad"], 0.5), 0.06)
    g.rect(0.3, 0.3, 0.7, 0.7, WHITE)


def m_letter_k(g, p):
    g.line([(0.3, 0.2), (0.3, 0.8)], p["pen"], 0.12)
    g.line([(0.68, 0.2), (0.32, 0.52), (0.7, 0.8)], p["pen"], 0.12)


def m_jump(g, p, direction):
    """Double chevron with a bar: skip to the next (right) or previous (left) signature."""
    a = p["arrow"]
    pts = [[(0.1, 0.2), (0.42, 0.5), (0.1, 0.8)], [(0.42, 0.2), (0.74, 0.5), (0.42, 0.8)]]
    bar = [(0.84, 0.2), (0.84, 0.8)]
    if direction == "left":
        pts = [[(1 - x, y) for x, y in s] for s in pts]
        bar = [(1 - x, y) for x, y in bar]
    for s in pts:
        g.poly(s, a, _shade(a, 0.5), 0.06)
    g.line(bar, a, 0.12)


def badge(g, p, kind):
    """Small round sign in the lower right corner: '+', '-', 'x', 'ok', 'lock'."""
    b = g.sub(0.52, 0.52, 1.0, 1.0)
    if kind == "lock":
        m_lock(b, p)
        return
    colour = {"+": p["ok"], "-": p["bad"], "x": p["bad"], "ok": p["ok"]}[kind]
    b.circle(0.5, 0.5, 0.48, colour, WHITE, 0.1)
    if kind == "ok":
        b.line([(0.24, 0.52), (0.42, 0.7), (0.76, 0.3)], WHITE, 0.16)
    elif kind == "x":
        b.line([(0.3, 0.3), (0.7, 0.7)], WHITE, 0.16)
        b.line([(0.7, 0.3), (0.3, 0.7)], WHITE, 0.16)
    else:
        b.line([(0.24, 0.5), (0.76, 0.5)], WHITE, 0.18)
        if kind == "+":
            b.line([(0.5, 0.24), (0.5, 0.76)], WHITE, 0.18)


def with_badge(motif, kind):
    def draw(g, p):
        motif(g, p)
        badge(g, p, kind)
    return draw


def beside(motif, small, where=(0.5, 0.5, 1.0, 1.0)):
    def draw(g, p):
        motif(g, p)
        small(g.sub(*where), p)
    return draw


def page_arrow(direction):
    return beside(m_page, lambda g, p: m_arrow(g, p, direction), (0.4, 0.4, 1.0, 1.0))


def arrow(direction):
    return lambda g, p: m_arrow(g, p, direction)


folder_closed = m_folder
folder_open = lambda g, p: m_folder(g, p, True)  # noqa: E731
zoom_in = lambda g, p: m_magnifier(g, p, "+")  # noqa: E731
zoom_out = lambda g, p: m_magnifier(g, p, "-")  # noqa: E731
rotate = lambda g, p: m_curved(g, p, full=True)  # noqa: E731

SMALL_MOTIFS = {
    "IDB_SEARCH": m_magnifier, "IDB_KEY": m_key, "IDB_KEYGEN": beside(m_key, m_star, (0.5, 0.0, 1.0, 0.5)),
    "IDB_OPEN": folder_open, "IDB_ERASE": m_eraser, "IDB_INSERT": with_badge(m_page, "+"),
    "IDB_DELETE": m_cross, "IDB_EDIT": beside(m_page, m_pen, (0.3, 0.2, 1.0, 0.9)), "IDB_MOVEUP": arrow("up"),
    "IDB_MOVEDN": arrow("down"), "IDB_3D_OPEN": folder_open,
    "IDB_3D_OPEN_FTP": beside(folder_open, m_globe, (0.45, 0.45, 1.0, 1.0)),
    "IDB_3D_PAGE_DOWN": page_arrow("down"), "IDB_3D_PAGE_UP": page_arrow("up"), "IDB_3D_SAVE": m_floppy,
    "IDB_3D_SAVE_AS": beside(m_floppy, m_pen, (0.4, 0.3, 1.0, 0.9)), "IDB_3D_ZOOM_IN": zoom_in,
    "IDB_3D_ZOOM_OUT": zoom_out, "IDB_3D_EYE": m_eye, "IDB_3D_FILL": m_form,
    "IDB_3D_CHECK": with_badge(m_page, "ok"), "IDB_3D_CREATE_KVT": beside(m_page, m_letter_k, (0.1, 0.2, 0.8, 0.9)),
    "IDB_3D_PRINT_DEFAULT": with_badge(m_printer, "ok"), "IDB_3D_PRINT": m_printer, "IDB_2D_OK": m_check,
    "IDB_2D_CANCEL": m_cross, "IDB_2D_REPEAT": m_curved, "IDB_2D_SKIP": lambda g, p: m_jump(g, p, "right"),
    "IDB_2D_BACK": arrow("left"), "IDB_2D_HELP": m_help, "IDB_2D_INFO": m_info, "IDB_2D_HAND": m_hand,
}

NEWGUI_MOTIFS = {
    "AddGroup": with_badge(m_group, "+"), "AddNewFolder": with_badge(folder_closed, "+"),
    "AddPage": with_badge(m_page, "+"), "AddUser": with_badge(m_person, "+"), "Back": arrow("left"),
    "CheckDocument": with_badge(m_page, "ok"), "ClosedFolder": folder_closed, "Conatcts": m_card,
    "Delete": m_cross, "DeleteDocument": with_badge(m_page, "x"), "DeleteFolder": with_badge(folder_closed, "x"),
    "DeleteSigning": with_badge(m_signature, "x"), "DeleteUser": with_badge(m_person, "x"),
    "DoubleView": m_double_view, "DownloadFromCloud": beside(m_cloud, arrow("down"), (0.25, 0.4, 0.75, 1.0)),
    "EncryptedAndClosedFolder": with_badge(folder_closed, "lock"), "FileOrDocument": m_page,
    "FillForm": beside(m_form, m_pen, (0.45, 0.35, 1.0, 0.95)), "Filter": m_funnel, "Finish": m_flag,
    "FitToScreen": m_frame_arrows, "FitToWidth": lambda g, p: m_frame_arrows(g, p, True), "Group": m_group,
    "Help": m_help, "History": beside(m_clock, arrow("left"), (0.0, 0.55, 0.45, 1.0)), "Key": m_key, "LastPage": page_arrow("left"),
    "Lock": m_lock, "Logout": m_logout, "Next": arrow("right"), "NextPage": page_arrow("right"), "OK": m_check,
    "OpenedFolder": folder_open, "OpenFile": beside(folder_open, m_page, (0.3, -0.05, 0.8, 0.45)),
    "Print": m_printer, "Profil": m_profile, "SaveFile": m_floppy,
    "SaveFileAsTemplate": beside(m_floppy, m_form, (0.45, 0.35, 1.0, 1.0)), "Search": m_magnifier,
    "SendFileAsEMail": beside(m_envelope, arrow("right"), (0.5, 0.5, 1.0, 1.0)),
    "SendInvitation": beside(m_envelope, m_person, (0.5, 0.45, 1.0, 1.0)), "ShoppingCart": m_cart,
    "Sign": m_signature, "SignImage": beside(m_picture, m_pen, (0.4, 0.3, 1.0, 0.9)),
    "SignDigi": beside(m_chip, m_pen, (0.4, 0.3, 1.0, 0.9)), "StartSignatureSetAssistent": m_wand,
    "StartSigningProcess": beside(m_signature, m_play, (0.5, 0.5, 1.0, 1.0)),
    "StopSigning": beside(m_signature, m_stop, (0.5, 0.5, 1.0, 1.0)),
    "UploadToCloud": beside(m_cloud, arrow("up"), (0.25, 0.4, 0.75, 1.0)),
    "ViewingMode": beside(m_page, m_eye, (0.3, 0.45, 1.0, 1.0)), "WorkPlace": m_monitor, "ZoomIn": zoom_in,
    "ZoomOut": zoom_out, "Cancel": m_cross, "Repeat": m_curved,
}

Q77_MOTIFS = {
    "IDB_Q77_CANCEL": m_cross, "IDB_Q77_DOCUMENT": m_page, "IDB_Q77_JUMPPREV": lambda g, p: m_jump(g, p, "left"),
    "IDB_Q77_JUMPNEXT": lambda g, p: m_jump(g, p, "right"), "IDB_Q77_OK": m_check,
    "IDB_Q77_PAGEDOWN": page_arrow("down"), "IDB_Q77_PAGEUP": page_arrow("up"), "IDB_Q77_REPEAT": m_curved,
    "IDB_Q77_STARTSIGNING": m_signature, "IDB_Q77_ROTATE": rotate, "IDB_Q77_WAIT": m_hourglass,
    "IDB_Q77_ZOOMIN": zoom_in, "IDB_Q77_ZOOMOUT": zoom_out,
}


# ---------------------------------------------------------------------------------------------------------------
# Rendering


def render(size, motif, p, box=None, background=WHITE, crisp=False):
    """Draws motif into box (pixels, default: the whole picture) at SS times the size, then scales down.
    crisp: pixels are either drawn or background, for pictures shown with a mask colour."""
    w, h = size
    big = Image.new("RGBA", (w * SS, h * SS), (0, 0, 0, 0))
    x0, y0, x1, y1 = box or (0, 0, w, h)
    motif(Pen(ImageDraw.Draw(big), (x0 * SS, y0 * SS, x1 * SS, y1 * SS)), p)
    small = big.convert("RGBa").resize((w, h), Image.BOX).convert("RGBA")
    if crisp:
        alpha = small.getchannel("A").point(lambda a: 255 if a >= 110 else 0)
        small.putalpha(alpha)
    out = Image.new("RGB", (w, h), background)
    out.paste(small, (0, 0), small)
    out.putpixel((0, h - 1), background)
    return out


def square_box(w, h, side):
    x0, y0 = (w - side) // 2, (h - side) // 2
    return (x0, y0, x0 + side, y0 + side)


def disabled(img):
    """Classic disabled look: the glyph in a light flat grey over a white offset shadow."""
    w, h = img.size
    out = Image.new("RGB", (w, h), WHITE)
    shape = [[img.getpixel((x, y)) != WHITE and _lum(img.getpixel((x, y))) < 0.85 for x in range(w)]
             for y in range(h)]
    for y in range(h):
        for x in range(w):
            if shape[y][x]:
                out.putpixel((x, y), (128, 128, 128))
            elif img.getpixel((x, y)) != WHITE:
                out.putpixel((x, y), (200, 200, 200))
    return out


def draw_glyph(tag, width, height):
    w, h = default_size(tag, width, height)
    if tag in SMALL_MOTIFS and (w, h) == (32, 16):
        normal = render((16, 16), SMALL_MOTIFS[tag], palette("CS"))
        pair = Image.new("RGB", (32, 16), WHITE)
        pair.paste(normal, (0, 0))
        pair.paste(disabled(normal), (16, 0))
        return pair
    if tag in SMALL_MOTIFS:
        return render((w, h), SMALL_MOTIFS[tag], palette("CS"), box=square_box(w, h, min(w, h) - 2))
    if tag in Q77_MOTIFS:
        p = palette("CS")

        def button(g, pal):
            g.rect(0.02, 0.02, 0.98, 0.98, pal["button"], pal["frame"], 0.05, 0.16)
            Q77_MOTIFS[tag](g.sub(0.14, 0.14, 0.86, 0.86), pal)
        return render((w, h), button, p)
    base, variant = tag[len("IDB_NEWGUI_"):].rsplit("_", 1)
    p = metal_palette(variant) if base in ("Key", "Lock") else palette(variant)
    return render((w, h), NEWGUI_MOTIFS[base], p, box=square_box(w, h, 30))


# Tree icons in image list order: empty, text, image, folder, switch.
def t_empty(g, p):
    g.rect(0.2, 0.2, 0.8, 0.8, None, p["frame"], 0.07)


def t_text(g, p):
    m_page(g, p)


def t_image(g, p):
    g.rect(0.0, 0.14, 1.0, 0.86, p["sky"], p["ink"], 0.07)
    g.circle(0.7, 0.36, 0.11, p["sun"])
    g.poly([(0.04, 0.82), (0.36, 0.4), (0.66, 0.82)], p["hill"])


def t_switch(g, p):
    g.rect(0.04, 0.28, 0.96, 0.72, p["ok"], p["ink"], 0.07, 0.22)
    g.circle(0.72, 0.5, 0.17, WHITE, p["ink"], 0.06)


TREE_MOTIFS = [t_empty, t_text, t_image, folder_closed, t_switch]


def draw_tree_icons():
    s = TREE_ICON_SIZE
    strip = Image.new("RGB", (s * TREE_ICON_COUNT, s), MASK)
    for i, motif in enumerate(TREE_MOTIFS):
        strip.paste(render((s, s), motif, palette("CS"), background=MASK, crisp=True), (i * s, 0))
    return strip


INTERN_MOTIFS = {"IDB_INTERN_OPEN": folder_open, "IDB_INTERN_SAVE": m_floppy}


def draw_intern(tag, w, h):
    return render((w, h), INTERN_MOTIFS[tag], palette("CS"), box=square_box(w, h, 15), background=MASK, crisp=True)


def all_pictures():
    """(resource name, image) for every picture, glyph tags first in table order."""
    for tag, w, h in GLYPH_TAGS:
        yield tag.upper(), draw_glyph(tag, w, h)
    for tag, w, h in INTERN_GLYPHS:
        yield tag, draw_intern(tag, w, h)
    yield TREE_ICONS_NAME, draw_tree_icons()


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_pictures.py OUTDIR\n")
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    lines = ["// Generated by tools/make_pictures.py; do not edit.\n"]
    for name, img in all_pictures():
        buf = io.BytesIO()
        img.save(buf, "BMP")
        path = os.path.join(out, name + ".bmp")
        if not os.path.exists(path) or open(path, "rb").read() != buf.getvalue():  # unchanged pictures keep their time
            with open(path, "wb") as f:
                f.write(buf.getvalue())
        lines.append('%s BITMAP "%s.bmp"\n' % (name, name))
    rc = os.path.join(out, "Pictures.rc")
    with open(rc + ".tmp", "w", newline="\n") as f:
        f.writelines(lines)
    os.replace(rc + ".tmp", rc)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
