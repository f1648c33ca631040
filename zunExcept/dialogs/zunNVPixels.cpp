/*
 * Turns bottom-up 32-bit pixel buffers (blue, green, red, then an unused byte per pixel) into
 * indexed PNG images, scales such buffers, and checks BMP file headers. A colour PNG comes from
 * Wu's quantiser, which builds a palette of up to 256 colours; a cached nearest-colour lookup then
 * maps each pixel to a byte index. A grey PNG rewrites the buffer in place to luminance and packs
 * 16 levels as 4-bit indices. CreatePng wraps the filtered rows in a zlib stream assembled around
 * PngCompress and writes the PNG chunks. Resample runs a Mitchell filter in 16.16 fixed point, one
 * destination column at a time. BmpHeadSound compares a bitmap's headers with the file size.
 */
#include "zunExcept/dialogs/zunNVPixels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <zlib.h>

#include "zunExcept/support/zunZip.h"

// CreatePng calls this with the source, the destination, the source length and the destination
// capacity, and treats a result of 0 as failure.
TPngCompress PngCompress = &Compress;

// A byte ceiling for the sized formats, in units of 1024 bytes; 0 means EncodePng applies no
// limit.
uint32_t PngSizeLimit(TPngFormat format) {
    switch (format) {
        case pf50kb:
            return 51200;
        case pf100kb:
            return 102400;
        case pf200kb:
            return 204800;
        case pf300kb:
            return 307200;
        default:
            return 0;
    }
}

// ---- PNG writer ---------------------------------------------------------------------------------------------

namespace {

// PNG stores its integers most significant byte first.
void PutBE32(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v >> 24));
    s.push_back(static_cast<char>(v >> 16));
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
}

// Writes the chunk length, then type and data. The CRC covers only type and data, which is why it
// starts at `start` and skips the length. It is seeded with all ones and inverted at the end, as
// PNG's CRC-32 requires.
void PutChunk(std::string& out, const char* type, const std::string& data) {
    PutBE32(out, static_cast<uint32_t>(data.size()));
    const size_t start = out.size();
    out.append(type, 4);
    out += data;
    const uint32_t crc = UpdateCrc32(0xFFFFFFFF, out.data() + start, static_cast<uint32_t>(out.size() - start));
    PutBE32(out, ~crc);
}

}  // namespace

// Each row in `rows` must already begin with its filter byte. The IDAT payload is a zlib stream:
// the two-byte header, PngCompress's raw deflate output, then the Adler-32 of the uncompressed
// rows.
std::string CreatePng(int32_t width, int32_t height, const std::string& palette, const std::string& rows) {
    try {
        // Capacity is 110% of the input plus 12; for example, 1000 bytes of rows allow 1112. The
        // sizes passed to PngCompress are 32-bit, so a larger bound gives up.
        const uint64_t bound = static_cast<uint64_t>(rows.size()) * 11 / 10 + 12;
        if (bound > 0xFFFFFFFFu)
            return {};
        std::string idat("\x78\x01", 2);
        idat.resize(2 + bound);
        const uint32_t n =
            PngCompress(rows.data(), idat.data() + 2, static_cast<uint32_t>(rows.size()), static_cast<uint32_t>(bound));
        if (n == 0)
            return {};
        idat.resize(2 + n);
        const auto* raw = reinterpret_cast<const Bytef*>(rows.data());
        // adler32_z with no data returns the checksum's start value, and the sum is written
        // big-endian as zlib's trailer requires.
        PutBE32(idat, static_cast<uint32_t>(adler32_z(adler32_z(0, nullptr, 0), raw, rows.size())));

        std::string out("\x89PNG\r\n\x1a\n", 8);
        std::string ihdr;
        PutBE32(ihdr, static_cast<uint32_t>(width));
        PutBE32(ihdr, static_cast<uint32_t>(height));
        // A 768-byte palette (256 entries) means 8-bit indices; anything else, such as the 48-byte
        // grey palette, means 4-bit. The next bytes give colour type 3 (indexed) and no interlace.
        // An empty palette writes no PLTE chunk.
        ihdr.push_back(palette.size() == 768 ? 8 : 4);
        ihdr.append("\x03\x00\x00\x00", 4);
        PutChunk(out, "IHDR", ihdr);
        if (!palette.empty())
            PutChunk(out, "PLTE", palette);
        PutChunk(out, "IDAT", idat);
        PutChunk(out, "IEND", {});
        return out;
    } catch (...) {
        return {};
    }
}

// ---- Wu's quantiser -----------------------------------------------------------------------------------------

namespace {

// There are 32 levels per channel from the top five bits, plus index 0 on each axis. Index 0 stays
// zero, so the cumulative sums have an empty border and box lower bounds can be 0.
constexpr int CSide = 33;
constexpr int CCells = CSide * CSide * CSide;

// Red is the slowest axis and blue the fastest; moving one step down in red subtracts CSide*CSide.
inline int Cell(int r, int g, int b) {
    return r * CSide * CSide + g * CSide + b;
}

// Cumulative moments. Sums are 64-bit: 255 x count passes 2^31 from about 8.4 million pixels.
struct TMoments {
    // wt holds pixel counts, mr/mg/mb hold channel sums and m2 holds sums of squares. After
    // MakeCumulative, each cell holds the total over all cells at or below it on every axis.
    int64_t wt[CCells], mr[CCells], mg[CCells], mb[CCells];
    double m2[CCells];
};

// Each axis covers (lower, upper]. vol counts cells, not pixels.
struct TBox {
    int r0, r1, g0, g1, b0, b1;  // lower bounds exclusive
    int vol;
};

enum TAxis { aRed, aGreen, aBlue };

// Inclusion–exclusion over the eight corners of the cumulative table gives the sum over the box's
// cells.
template <typename T>
T Vol(const TBox& c, const T* m) {
    return m[Cell(c.r1, c.g1, c.b1)] - m[Cell(c.r1, c.g1, c.b0)] - m[Cell(c.r1, c.g0, c.b1)] +
           m[Cell(c.r1, c.g0, c.b0)] - m[Cell(c.r0, c.g1, c.b1)] + m[Cell(c.r0, c.g1, c.b0)] +
           m[Cell(c.r0, c.g0, c.b1)] - m[Cell(c.r0, c.g0, c.b0)];
}

// The part of Vol that does not depend on the cut position along `axis`.
int64_t Bottom(const TBox& c, TAxis axis, const int64_t* m) {
    // Bottom plus Top at position pos gives the moments of the part of the box from its lower
    // bound up to and including pos.
    switch (axis) {
        case aRed:
            return -m[Cell(c.r0, c.g1, c.b1)] + m[Cell(c.r0, c.g1, c.b0)] + m[Cell(c.r0, c.g0, c.b1)] -
                   m[Cell(c.r0, c.g0, c.b0)];
        case aGreen:
            return -m[Cell(c.r1, c.g0, c.b1)] + m[Cell(c.r1, c.g0, c.b0)] + m[Cell(c.r0, c.g0, c.b1)] -
                   m[Cell(c.r0, c.g0, c.b0)];
        default:
            return -m[Cell(c.r1, c.g1, c.b0)] + m[Cell(c.r1, c.g0, c.b0)] + m[Cell(c.r0, c.g1, c.b0)] -
                   m[Cell(c.r0, c.g0, c.b0)];
    }
}

int64_t Top(const TBox& c, TAxis axis, int pos, const int64_t* m) {
    switch (axis) {
        case aRed:
            return m[Cell(pos, c.g1, c.b1)] - m[Cell(pos, c.g1, c.b0)] - m[Cell(pos, c.g0, c.b1)] +
                   m[Cell(pos, c.g0, c.b0)];
        case aGreen:
            return m[Cell(c.r1, pos, c.b1)] - m[Cell(c.r1, pos, c.b0)] - m[Cell(c.r0, pos, c.b1)] +
                   m[Cell(c.r0, pos, c.b0)];
        default:
            return m[Cell(c.r1, c.g1, pos)] - m[Cell(c.r1, c.g0, pos)] - m[Cell(c.r0, c.g1, pos)] +
                   m[Cell(c.r0, c.g0, pos)];
    }
}

// Squares of 64-bit channel sums can pass the int64 range on large images, so they are taken in
// double.
double SquareSum(int64_t r, int64_t g, int64_t b) {
    const double dr = static_cast<double>(r), dg = static_cast<double>(g), db = static_cast<double>(b);
    return dr * dr + dg * dg + db * db;
}

// The box's total squared distance from its mean colour: the sum of squares minus |sum|²/count.
double Variance(const TBox& c, const TMoments& m) {
    const double xx = Vol(c, m.m2);
    return xx - SquareSum(Vol(c, m.mr), Vol(c, m.mg), Vol(c, m.mb)) / static_cast<double>(Vol(c, m.wt));
}

// The largest score of a cut along `axis` at first..last-1; the first position wins a tie. cut = -1: none.
double Maximize(const TBox& c, TAxis axis, int first, int last, int& cut, const int64_t whole[4], const TMoments& m) {
    // The score is |sum|²/count for each half, added together. The whole box's sum of squares is
    // fixed, so the highest score is the cut that leaves the least total variance.
    const int64_t baseR = Bottom(c, axis, m.mr), baseG = Bottom(c, axis, m.mg), baseB = Bottom(c, axis, m.mb);
    const int64_t baseW = Bottom(c, axis, m.wt);
    double best = 0.0;
    cut = -1;
    for (int i = first; i < last; ++i) {
        int64_t hr = baseR + Top(c, axis, i, m.mr), hg = baseG + Top(c, axis, i, m.mg);
        int64_t hb = baseB + Top(c, axis, i, m.mb), hw = baseW + Top(c, axis, i, m.wt);
        // A half with no pixels gives no score, so only cuts with pixels on both sides count. If
        // no position qualifies, best stays 0 and cut stays -1.
        if (hw == 0)
            continue;
        double score = SquareSum(hr, hg, hb) / static_cast<double>(hw);
        hr = whole[0] - hr, hg = whole[1] - hg, hb = whole[2] - hb, hw = whole[3] - hw;
        if (hw == 0)
            continue;
        score += SquareSum(hr, hg, hb) / static_cast<double>(hw);
        if (score > best) {
            best = score;
            cut = i;
        }
    }
    return best;
}

int BoxVolume(const TBox& c) {
    return (c.r1 - c.r0) * (c.g1 - c.g0) * (c.b1 - c.b0);
}

// Cuts `a` into a and b; false when red wins without a cut position.
bool Cut(TBox& a, TBox& b, const TMoments& m) {
    // The whole box's moments, so each upper half comes by subtraction from the lower half.
    const int64_t whole[4] = {Vol(a, m.mr), Vol(a, m.mg), Vol(a, m.mb), Vol(a, m.wt)};
    int cutR, cutG, cutB;
    // Cut positions run from the lower bound + 1 to the upper bound - 1, so both halves keep at
    // least one cell on that axis.
    const double maxR = Maximize(a, aRed, a.r0 + 1, a.r1, cutR, whole, m);
    const double maxG = Maximize(a, aGreen, a.g0 + 1, a.g1, cutG, whole, m);
    const double maxB = Maximize(a, aBlue, a.b0 + 1, a.b1, cutB, whole, m);
    b.r1 = a.r1, b.g1 = a.g1, b.b1 = a.b1;
    // Ties go to red, then green. Green or blue win only with a score strictly above red's, which
    // is at least 0, so their cut exists. Red can win with -1 only when all three scores are 0.
    if (maxR >= maxG && maxR >= maxB) {
        if (cutR < 0)
            return false;
        // a keeps up to the cut and b takes from the cut (exclusive) to a's old upper bound; the
        // other two axes are copied.
        b.r0 = a.r1 = cutR;
        b.g0 = a.g0, b.b0 = a.b0;
    } else if (maxG >= maxR && maxG >= maxB) {
        b.g0 = a.g1 = cutG;
        b.r0 = a.r0, b.b0 = a.b0;
    } else {
        b.b0 = a.b1 = cutB;
        b.r0 = a.r0, b.g0 = a.g0;
    }
    a.vol = BoxVolume(a);
    b.vol = BoxVolume(b);
    return true;
}

// Pixels are read blue, green, red. For example, red 200 falls in cell index (200>>3)+1 = 26 on
// the red axis.
void Histogram(const uint8_t* bits, size_t count, TMoments& m) {
    for (size_t i = 0; i < count; ++i, bits += 4) {
        const int b = bits[0], g = bits[1], r = bits[2];
        const int c = Cell((r >> 3) + 1, (g >> 3) + 1, (b >> 3) + 1);
        m.wt[c] += 1;
        m.mr[c] += r;
        m.mg[c] += g;
        m.mb[c] += b;
        m.m2[c] += static_cast<double>(r * r + g * g + b * b);
    }
}

// Three-dimensional running sums; m2 stays integral (below 2^53), so its order of addition does not matter.
void MakeCumulative(TMoments& m) {
    // Within one red plane, line is the running sum along blue, and area[t][b] adds up those lines
    // over green. Adding the previous plane's finished value (below) gives the full
    // three-dimensional prefix. area is cleared for each plane.
    int64_t area[5][CSide];
    double area2[CSide];
    for (int r = 1; r < CSide; ++r) {
        std::memset(area, 0, sizeof area);
        std::memset(area2, 0, sizeof area2);
        for (int g = 1; g < CSide; ++g) {
            int64_t line[4] = {0, 0, 0, 0};
            double line2 = 0;
            for (int b = 1; b < CSide; ++b) {
                const int c = Cell(r, g, b), below = c - CSide * CSide;
                int64_t* tables[4] = {m.wt, m.mr, m.mg, m.mb};
                for (int t = 0; t < 4; ++t) {
                    line[t] += tables[t][c];
                    area[t][b] += line[t];
                    tables[t][c] = tables[t][below] + area[t][b];
                }
                line2 += m.m2[c];
                area2[b] += line2;
                m.m2[c] = m.m2[below] + area2[b];
            }
        }
    }
}

}  // namespace

// Repeatedly splits the box with the highest variance until `colors` boxes exist or nothing can be
// split. `out` is zeroed first, so unused entries stay black with used false.
bool WuQuantise(const uint8_t* bits, size_t count, int colors, TWuPalette& out) {
    std::memset(&out, 0, sizeof out);
    if (colors < 1 || colors > 256)
        return false;
    std::unique_ptr<TMoments> m(new (std::nothrow) TMoments());
    if (!m)
        return false;
    Histogram(bits, count, *m);
    MakeCumulative(*m);

    TBox boxes[256];
    double score[256];
    // The first box covers the whole cube, (0,32] on each axis, that is 32³ cells.
    boxes[0] = {0, CSide - 1, 0, CSide - 1, 0, CSide - 1, 0};
    boxes[0].vol = BoxVolume(boxes[0]);
    int found = colors, next = 0;
    for (int i = 1; i < colors; ++i) {
        if (Cut(boxes[next], boxes[i], *m)) {
            score[next] = boxes[next].vol > 1 ? Variance(boxes[next], *m) : 0.0;
            score[i] = boxes[i].vol > 1 ? Variance(boxes[i], *m) : 0.0;
        } else {
            score[next] = 0.0;
            // A failed cut gives the box a score of 0, and the same slot i is tried again for the
            // next best box.
            --i;
        }
        next = 0;
        double best = score[0];
        for (int k = 1; k <= i; ++k)
            if (score[k] > best) {
                best = score[k];
                next = k;
            }
        // When no box has a positive score, splitting stops. For example, a one-colour image fails
        // its first cut, i drops to 0, and found becomes 1.
        if (best <= 0.0) {
            found = i + 1;
            break;
        }
    }
    out.boxes = found;
    // Each entry is the mean colour of its box's pixels, truncated. A box with no pixels gets no
    // entry.
    for (int k = 0; k < found; ++k) {
        const int64_t w = Vol(boxes[k], m->wt);
        if (w == 0)
            continue;
        out.rgb[3 * k] = static_cast<uint8_t>(Vol(boxes[k], m->mr) / w);
        out.rgb[3 * k + 1] = static_cast<uint8_t>(Vol(boxes[k], m->mg) / w);
        out.rgb[3 * k + 2] = static_cast<uint8_t>(Vol(boxes[k], m->mb) / w);
        out.used[k] = true;
    }
    return true;
}

// One cache slot for each 5-bit-per-channel colour, 32768 in all; -1 marks a slot not yet
// searched.
TColorLookup::TColorLookup(const TWuPalette& palette) : palette_(palette), cache_(32768, -1) {}

// Finds the used entry with the smallest sum of absolute channel differences; the lowest index
// wins a tie. The answer for the first colour seen in a 5-bit bucket is reused for every later
// colour in that bucket. With no used entry it gives 0.
uint8_t TColorLookup::Find(uint8_t r, uint8_t g, uint8_t b) {
    int16_t& slot = cache_[(r >> 3) + (g >> 3) * 32 + (b >> 3) * 1024];
    if (slot < 0) {
        int best = 0, bestDist = 1 << 30;
        for (int k = 0; k < 256; ++k) {
            if (!palette_.used[k])
                continue;
            const uint8_t* e = palette_.rgb + 3 * k;
            const int d = std::abs(r - e[0]) + std::abs(g - e[1]) + std::abs(b - e[2]);
            if (d < bestDist) {
                bestDist = d;
                best = k;
            }
        }
        slot = static_cast<int16_t>(best);
    }
    return static_cast<uint8_t>(slot);
}

// ---- colour and grey images ---------------------------------------------------------------------------------

const uint8_t CGreyLevels[16] = {0, 28, 52, 73, 92, 109, 125, 140, 155, 170, 185, 199, 213, 227, 241, 255};

// Picks the nearest level; a tie keeps the lower one. For example, 40 is 12 from both 28 and 52,
// and gives index 1.
uint8_t GreyLevel(uint8_t grey) {
    int best = 0;
    for (int k = 1; k < 16; ++k)
        if (std::abs(grey - CGreyLevels[k]) < std::abs(grey - CGreyLevels[best]))
            best = k;
    return static_cast<uint8_t>(best);
}

// Expects width × height pixels in the bottom-up buffer and writes PNG rows top-down, each led by
// filter byte 0.
std::string ColorPng(int32_t width, int32_t height, const uint8_t* bits) {
    try {
        const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
        std::unique_ptr<TWuPalette> palette(new (std::nothrow) TWuPalette);
        if (!palette || !WuQuantise(bits, count, 256, *palette))
            return {};
        TColorLookup lookup(*palette);
        std::string rows;
        rows.reserve(count + static_cast<size_t>(height));
        for (int32_t y = 0; y < height; ++y) {
            // PNG row y is buffer row height-1-y.
            const uint8_t* p = bits + static_cast<size_t>(height - 1 - y) * width * 4;
            rows.push_back(0);
            for (int32_t x = 0; x < width; ++x, p += 4)
                rows.push_back(static_cast<char>(lookup.Find(p[2], p[1], p[0])));
        }
        return CreatePng(width, height, std::string(reinterpret_cast<const char*>(palette->rgb), 768), rows);
    } catch (...) {
        return {};
    }
}

// Overwrites blue, green and red with luminance weighted 77/151/28 out of 256. The weights total
// 256, so white stays 255. The caller's buffer is left grey.
std::string GreyPng(int32_t width, int32_t height, uint8_t* bits) {
    try {
        const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
        uint8_t* p = bits;
        for (size_t i = 0; i < count; ++i, p += 4)
            p[0] = p[1] = p[2] = static_cast<uint8_t>((p[2] * 77 + p[1] * 151 + p[0] * 28) >> 8);
        uint8_t cache[256];
        for (int v = 0; v < 256; ++v)
            cache[v] = GreyLevel(static_cast<uint8_t>(v));
        std::string palette;
        for (uint8_t level : CGreyLevels)
            palette.append(3, static_cast<char>(level));
        // Two pixels per byte plus the filter byte; for example, width 5 gives 1 + 3 = 4 bytes per
        // row.
        const size_t rowLen = 1 + (static_cast<size_t>(width) + 1) / 2;
        std::string rows(rowLen * height, '\0');
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* s = bits + static_cast<size_t>(height - 1 - y) * width * 4;
            char* d = rows.data() + y * rowLen + 1;
            for (int32_t x = 0; x < width; ++x, s += 4)
                d[x / 2] = static_cast<char>(d[x / 2] | (x % 2 ? cache[s[0]] : cache[s[0]] << 4));
        }
        return CreatePng(width, height, palette, rows);
    } catch (...) {
        return {};
    }
}

// pf16Grays goes straight to grey. Otherwise grey is tried when colour fails or exceeds the
// format's limit. Grey is kept if colour failed or if grey is smaller; if not, the oversize colour
// image is returned. Once grey has run, the buffer stays grey.
std::string EncodePng(int32_t width, int32_t height, uint8_t* bits, TPngFormat format) {
    std::string colour;
    if (format != pf16Grays)
        colour = ColorPng(width, height, bits);
    const uint32_t limit = PngSizeLimit(format);
    if (colour.empty() || (limit && colour.size() > limit)) {
        std::string grey = GreyPng(width, height, bits);
        if (colour.empty() || (!grey.empty() && grey.size() < colour.size()))
            return grey;
    }
    return colour;
}

// ---- Zoom ---------------------------------------------------------------------------------------------------

bool FitZoomSize(int32_t srcW, int32_t srcH, int32_t& width, int32_t& height) {
    // Shrinks one requested side so the source's aspect ratio fits the box. For example, 800×600
    // into 400×400: 98304 < 131072 in the 16.16 comparison, so height becomes 300 and the result
    // is 400×300.
    if (width <= 0 || height <= 0 || srcW <= 0 || srcH <= 0)
        return false;
    const int64_t fitWidth = int64_t{height} * srcW / srcH;
    const int64_t fitHeight = int64_t{width} * srcH / srcW;
    if (height < fitHeight || width < fitWidth) {
        if (int64_t{srcH} * 65536 / height < int64_t{srcW} * 65536 / width)
            height = static_cast<int32_t>(std::min<int64_t>(fitHeight, INT32_MAX));
        else
            width = static_cast<int32_t>(std::min<int64_t>(fitWidth, INT32_MAX));
    }
    // A very thin source can fit to 0, as when 1000×1 into 10×10 gives height 0; each side is
    // raised to 1.
    width = std::max(width, 1);
    height = std::max(height, 1);
    return true;
}

namespace {

// Mitchell-Netravali, B = C = 1/3.
double Mitchell(double x) {
    // Zero beyond |x| = 2. The weight at 0 is 8/9 and at 1 is 1/18.
    const double a = std::fabs(x);
    if (a < 1)
        return 7.0 / 6.0 * a * a * a - 2.0 * x * x + 8.0 / 9.0;
    if (a < 2)
        return -7.0 / 18.0 * a * a * a + 2.0 * x * x - 10.0 / 3.0 * a + 16.0 / 9.0;
    return 0;
}

// The single mirror, then the edge for what a tiny source still leaves outside.
int32_t SourceIndex(int64_t j, int32_t s) {
    // Reflects around the edge pixel, so -1 maps to 1 and s maps to s-1. For s = 1, j = -2
    // reflects to 2 and then clamps to 0.
    if (j < 0)
        j = -j;
    else if (j >= s)
        j = 2 * int64_t{s} - 1 - j;
    return static_cast<int32_t>(std::clamp<int64_t>(j, 0, s - 1));
}

// Weights are scaled by 65536, so the sum's upper bits are the value. Negative lobes can push it
// below 0 or above 255, and these cases are clamped.
inline uint8_t Clamp(int64_t sum) {
    return sum < 0 ? 0 : sum < 0xFF0001 ? static_cast<uint8_t>(sum >> 16) : 255;
}

}  // namespace

// Lists, for each destination index, the source indexes and weights scaled by 65536. Destination i
// centres on source i·s/d, with no half-pixel offset. When shrinking, the filter is widened by s/d
// and the weights scaled by d/s, so each list's weights add up to about 65536.
std::vector<std::vector<TContributor>> Contributors(int32_t s, int32_t d) {
    std::vector<std::vector<TContributor>> list(static_cast<size_t>(d));
    const int64_t s64 = s, d64 = d;
    if (d < s) {
        const float scale = static_cast<float>(d) / static_cast<float>(s);
        for (int32_t i = 0; i < d; ++i) {
            // These bounds cover the source positions whose scaled distance can be below 2; the x
            // < 2 test then trims the list exactly.
            const int64_t lo = (s64 * (i - 2) - d64 + 1) / d64, hi = (s64 * (i + 2) + d64 - 1) / d64;
            for (int64_t j = lo; j <= hi; ++j) {
                const double x = std::fabs(static_cast<double>(i) - static_cast<double>(j) * scale);
                if (x < 2)
                    list[i].push_back(
                        {SourceIndex(j, s), static_cast<int32_t>(std::nearbyint(Mitchell(x) * scale * 65536.0))});
            }
        }
    } else {
        const float scale = static_cast<float>(s) / static_cast<float>(d);
        for (int32_t i = 0; i < d; ++i) {
            const double centre = static_cast<double>(i) * scale;
            const int64_t lo = (s64 * i - 3 * d64 + 1) / d64, hi = (s64 * i + 3 * d64 - 1) / d64;
            for (int64_t j = lo; j <= hi; ++j) {
                const double x = std::fabs(centre - static_cast<double>(j));
                if (x < 2)
                    list[i].push_back({SourceIndex(j, s), static_cast<int32_t>(std::nearbyint(Mitchell(x) * 65536.0))});
            }
        }
    }
    return list;
}

// Separable: for each destination column, every source row is filtered horizontally into a
// three-channel column of sh values, and that column is filtered vertically into dh pixels. Both
// buffers are row-major at 4 bytes per pixel, and the fourth destination byte is not written.
bool Resample(const uint8_t* src, int32_t sw, int32_t sh, uint8_t* dst, int32_t dw, int32_t dh) {
    try {
        const auto across = Contributors(sw, dw), down = Contributors(sh, dh);
        std::vector<uint8_t> column(static_cast<size_t>(sh) * 3);
        for (int32_t i = 0; i < dw; ++i) {
            for (int32_t y = 0; y < sh; ++y) {
                const uint8_t* row = src + static_cast<size_t>(y) * sw * 4;
                for (int c = 0; c < 3; ++c) {
                    int64_t sum = 0;
                    for (const TContributor& t : across[i])
                        sum += int64_t{t.weight} * row[t.index * 4 + c];
                    column[y * 3 + c] = Clamp(sum);
                }
            }
            for (int32_t y = 0; y < dh; ++y) {
                uint8_t* p = dst + (static_cast<size_t>(y) * dw + i) * 4;
                for (int c = 0; c < 3; ++c) {
                    int64_t sum = 0;
                    for (const TContributor& t : down[y])
                        sum += int64_t{t.weight} * column[t.index * 3 + c];
                    p[c] = Clamp(sum);
                }
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

// ---- BMP headers --------------------------------------------------------------------------------------------

namespace {

// Little-endian. p[3] is widened to unsigned before the shift so that bit 31 never lands in a
// signed int.
uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The header's compression values (the system's BI_* names, without its headers).
constexpr uint32_t BI_RGB_ = 0, BI_RLE8_ = 1, BI_RLE4_ = 2, BI_BITFIELDS_ = 3;

}  // namespace

// `head` holds the start of the file: the 14-byte file header, then the info header. The minimum
// of 26 bytes fits the 12-byte core header.
bool BmpHeadSound(const uint8_t* head, size_t headLen, uint64_t fileSize, bool* topDown) {
    if (headLen < 26 || fileSize < headLen || head[0] != 'B' || head[1] != 'M')
        return false;
    const uint64_t offBits = Le32(head + 10);
    const uint32_t hdrSize = Le32(head + 14);
    int64_t width, height;
    uint32_t planes, bpp, compression = 0, clrUsed = 0, sizeImage = 0;
    size_t entry = 4;
    // The 12-byte core header has 16-bit unsigned sides and 3-byte palette entries. The other
    // accepted sizes share the 40-byte layout at its start.
    if (hdrSize == 12) {
        width = Le16(head + 18);
        height = Le16(head + 20);
        planes = Le16(head + 22);
        bpp = Le16(head + 24);
        entry = 3;
    } else if (hdrSize == 40 || hdrSize == 52 || hdrSize == 56 || hdrSize == 108 || hdrSize == 124) {
        if (headLen < 14 + hdrSize)
            return false;
        // Signed sides: a negative height marks rows stored top-down.
        width = static_cast<int32_t>(Le32(head + 18));
        height = static_cast<int32_t>(Le32(head + 22));
        planes = Le16(head + 26);
        bpp = Le16(head + 28);
        compression = Le32(head + 30);
        sizeImage = Le32(head + 34);
        clrUsed = Le32(head + 46);
    } else {
        return false;
    }
    const bool downward = height < 0;
    if (topDown)
        *topDown = downward;
    height = downward ? -height : height;
    if (width < 1 || height < 1 || planes != 1 || width * height * 4 > (int64_t{1} << 31))
        return false;
    // tableEnd becomes the end of any masks and colour table.
    uint64_t tableEnd = 14 + hdrSize;
    switch (compression) {
        case BI_RGB_:
            if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
                return false;
            break;
        case BI_RLE8_:
        case BI_RLE4_:
            // Run-length data claims no more pixels than its runs could paint (255 per 2 bytes), and at most
            // CBmpRleMaxPixels: the loader allocates the whole claim before it reads a run.
            if (bpp != (compression == BI_RLE8_ ? 8u : 4u) || downward || width * height > CBmpRleMaxPixels ||
                sizeImage == 0 || offBits + sizeImage > fileSize || width * height > 255 * int64_t{sizeImage / 2})
                return false;
            break;
        case BI_BITFIELDS_:
            if (bpp != 16 && bpp != 32)
                return false;
            // Only the 40-byte header keeps its three 4-byte masks after the header; the larger
            // headers hold them inside.
            if (hdrSize == 40)
                tableEnd += 12;
            break;
        default:
            return false;
    }
    if (bpp <= 8) {
        if (clrUsed > (1u << bpp))
            return false;
        // A clrUsed of 0 means the full 2^bpp entries; for example, an 8-bit image with a 40-byte
        // header has a table that ends at 54 + 1024 = 1078.
        tableEnd += entry * (clrUsed ? clrUsed : 1u << bpp);
    }
    if (tableEnd > fileSize || offBits < 14 + uint64_t{hdrSize} || offBits > fileSize)
        return false;
    if (compression == BI_RGB_ || compression == BI_BITFIELDS_) {
        // Rows are padded to 4 bytes; for example, 3 pixels at 24 bits need 12 bytes. The
        // run-length formats were bounded by sizeImage above instead.
        const uint64_t stride = (static_cast<uint64_t>(width) * bpp + 31) / 32 * 4;
        if (offBits + stride * static_cast<uint64_t>(height) > fileSize)
            return false;
    }
    return true;
}
