"""An independent transcription of the bitmap toolkit's rules, written from their description: Wu's quantiser
with its tie rules, the cached colour lookup, the 16 greys and Zoom. Pictures are lists of rows of (r, g, b),
rows in the order the rules walk them."""
import struct

SIDE = 33


def quantise(pixels, colours=256):
    """pixels: iterable of (r, g, b). Returns (palette of 256 (r, g, b), list of used flags, boxes found)."""
    n = SIDE ** 3
    idx = lambda r, g, b: (r * SIDE + g) * SIDE + b
    w = [0] * n
    sr = [0] * n
    sg = [0] * n
    sb = [0] * n
    sq = [0] * n  # integral, kept exact; the rules' doubles hold the same values
    for r, g, b in pixels:
        c = idx((r >> 3) + 1, (g >> 3) + 1, (b >> 3) + 1)
        w[c] += 1
        sr[c] += r
        sg[c] += g
        sb[c] += b
        sq[c] += r * r + g * g + b * b
    # Prefix sums over the three axes, one axis at a time.
    for t in (w, sr, sg, sb, sq):
        for r in range(SIDE):
            for g in range(SIDE):
                for b in range(1, SIDE):
                    t[idx(r, g, b)] += t[idx(r, g, b - 1)]
        for r in range(SIDE):
            for b in range(SIDE):
                for g in range(1, SIDE):
                    t[idx(r, g, b)] += t[idx(r, g - 1, b)]
        for g in range(SIDE):
            for b in range(SIDE):
                for r in range(1, SIDE):
                    t[idx(r, g, b)] += t[idx(r - 1, g, b)]

    def total(t, box):
        (r0, r1), (g0, g1), (b0, b1) = box
        s = 0
        for r, sgn_r in ((r1, 1), (r0, -1)):
            for g, sgn_g in ((g1, 1), (g0, -1)):
                for bb, sgn_b in ((b1, 1), (b0, -1)):
                    s += sgn_r * sgn_g * sgn_b * t[idx(r, g, bb)]
        return s

    def sums(box):
        return total(sr, box), total(sg, box), total(sb, box), total(w, box)

    def sqsum(r, g, b):
        return float(r) * float(r) + float(g) * float(g) + float(b) * float(b)

    def variance(box):
        r, g, b, cnt = sums(box)
        return float(total(sq, box)) - sqsum(r, g, b) / float(cnt)

    def cells(box):
        return (box[0][1] - box[0][0]) * (box[1][1] - box[1][0]) * (box[2][1] - box[2][0])

    def best_cut(box, axis):
        whole = sums(box)
        lo, hi = box[axis]
        best, pos = 0.0, None
        for i in range(lo + 1, hi):
            part = list(box)
            part[axis] = (lo, i)
            h = sums(part)
            if h[3] == 0:
                continue
            rest = [a - b for a, b in zip(whole, h)]
            if rest[3] == 0:
                continue
            score = sqsum(*h[:3]) / float(h[3])
            score += sqsum(*rest[:3]) / float(rest[3])
            if score > best:
                best, pos = score, i
        return best, pos

    boxes = [((0, 32), (0, 32), (0, 32))]
    scores = [0.0]
    chosen = 0
    found = colours
    while len(boxes) < colours:
        box = boxes[chosen]
        (mr, pr), (mg, pg), (mb, pb) = (best_cut(box, a) for a in range(3))
        axis = None
        if mr >= mg and mr >= mb:
            if pr is not None:
                axis, pos = 0, pr
        elif mg >= mb:
            axis, pos = 1, pg
        else:
            axis, pos = 2, pb
        if axis is None:
            scores[chosen] = 0.0
        else:
            first, second = list(box), list(box)
            first[axis] = (box[axis][0], pos)
            second[axis] = (pos, box[axis][1])
            boxes[chosen] = tuple(first)
            boxes.append(tuple(second))
            scores.append(0.0)
            for k in (chosen, len(boxes) - 1):
                scores[k] = variance(boxes[k]) if cells(boxes[k]) >= 2 else 0.0
        top = max(scores)
        chosen = scores.index(top)
        if top <= 0.0:
            found = len(boxes)
            break
    palette = [(0, 0, 0)] * 256
    used = [False] * 256
    for k, box in enumerate(boxes[:found]):
        r, g, b, cnt = sums(box)
        if cnt:
            palette[k] = (r // cnt, g // cnt, b // cnt)
            used[k] = True
    return palette, used, found


def lookup_rows(rows, palette, used):
    """Palette index rows; the first pixel of each 5-bit cell decides the cell's entry."""
    cache = {}
    out = []
    for row in rows:
        line = bytearray()
        for r, g, b in row:
            key = (r >> 3, g >> 3, b >> 3)
            if key not in cache:
                dist = [(abs(r - e[0]) + abs(g - e[1]) + abs(b - e[2]), k)
                        for k, e in enumerate(palette) if used[k]]
                cache[key] = min(dist)[1] if dist else 0
            line.append(cache[key])
        out.append(bytes(line))
    return out


LEVELS = [0]
for step in (28, 24, 21, 19, 17, 16, 15, 15, 15, 15, 14, 14, 14, 14, 14):
    LEVELS.append(LEVELS[-1] + step)


def grey_of(r, g, b):
    return (r * 77 + g * 151 + b * 28) >> 8


def grey_level(v):
    diffs = [abs(v - lv) for lv in LEVELS]
    return diffs.index(min(diffs))  # the lower level on a tie


def grey_rows(rows):
    """Filtered 4-bit rows (filter byte 0 first)."""
    out = []
    for row in rows:
        levels = [grey_level(grey_of(*p)) for p in row]
        if len(levels) % 2:
            levels.append(0)
        out.append(bytes([0] + [levels[i] << 4 | levels[i + 1] for i in range(0, len(levels), 2)]))
    return out


# ---- Zoom ----

def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def fitted(sw, sh, width, height):
    if width <= 0 or height <= 0 or sw <= 0 or sh <= 0:
        return None
    fit_w = trunc_div(height * sw, sh)
    fit_h = trunc_div(width * sh, sw)
    if height < fit_h or width < fit_w:
        if trunc_div(sh * 65536, height) < trunc_div(sw * 65536, width):
            height = fit_h
        else:
            width = fit_w
    return max(width, 1), max(height, 1)


def single(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def mitchell(x):
    a = abs(x)
    if a < 1:
        return 7.0 / 6.0 * a * a * a - 2.0 * x * x + 8.0 / 9.0
    if a < 2:
        return -7.0 / 18.0 * a * a * a + 2.0 * x * x - 10.0 / 3.0 * a + 16.0 / 9.0
    return 0.0


def place(j, s):
    if j < 0:
        j = -j
    elif j >= s:
        j = 2 * s - 1 - j
    return min(max(j, 0), s - 1)


def weights(s, d):
    out = []
    for i in range(d):
        lst = []
        if d < s:
            scale = single(d / s)
            for j in range(trunc_div(s * (i - 2) - d + 1, d), trunc_div(s * (i + 2) + d - 1, d) + 1):
                x = abs(i - j * scale)
                if x < 2:
                    lst.append((place(j, s), round(mitchell(x) * scale * 65536)))
        else:
            scale = single(s / d)
            centre = i * scale
            for j in range(trunc_div(s * i - 3 * d + 1, d), trunc_div(s * i + 3 * d - 1, d) + 1):
                x = abs(centre - j)
                if x < 2:
                    lst.append((place(j, s), round(mitchell(x) * 65536)))
        out.append(lst)
    return out


def clamp(v):
    return 0 if v < 0 else (v >> 16 if v < 0xFF0001 else 255)


def zoom(rows, width, height):
    """rows: the picture in the order of its pixel memory. Returns (w, h, rows) or None."""
    sh, sw = len(rows), len(rows[0]) if rows else 0
    size = fitted(sw, sh, width, height)
    if size is None:
        return None
    dw, dh = size
    across, down = weights(sw, dw), weights(sh, dh)
    out = [[None] * dw for _ in range(dh)]
    for i in range(dw):
        col = []
        for y in range(sh):
            row = rows[y]
            col.append(tuple(clamp(sum(wt * row[j][c] for j, wt in across[i])) for c in range(3)))
        for y in range(dh):
            out[y][i] = tuple(clamp(sum(wt * col[j][c] for j, wt in down[y])) for c in range(3))
    return dw, dh, out
