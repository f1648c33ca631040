#include "Runtime/BmpCodec.h"

#include <algorithm>
#include <cstring>

namespace BmpCodec {

namespace {

constexpr uint32_t BI_RGB_ = 0, BI_RLE8_ = 1, BI_RLE4_ = 2, BI_BITFIELDS_ = 3, BI_ALPHABITFIELDS_ = 6;

uint16_t Rd16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void Wr16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Wr32(uint8_t* p, uint32_t v) {
    Wr16(p, v);
    Wr16(p + 2, v >> 16);
}

// One colour channel described by a bit mask: extracts and scales it to 8 bits.
struct TChannel {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t max = 0;

    explicit TChannel(uint32_t m = 0) : mask(m) {
        if (!m)
            return;
        shift = __builtin_ctz(m);
        max = m >> shift;
    }
    uint32_t Get(uint32_t v) const {
        if (!max)
            return 0;
        uint32_t c = (v & mask) >> shift;
        if (max == 255)
            return c;
        // Scaled down as c * 255 / max, as Pillow does (bit replication differs by at most one step).
        return static_cast<uint32_t>(static_cast<uint64_t>(c) * 255 / max);
    }
};

struct TInfo {
    int width = 0;
    int height = 0;  // absolute value
    bool topDown = false;
    int bpp = 0;
    uint32_t compression = BI_RGB_;
    uint32_t masks[3] = {};
    std::vector<uint32_t> palette;  // 0x00RRGGBB
};

bool Fail(std::string& error, const char* text) {
    error = text;
    return false;
}

// Reads the information header at `info`, its masks and colour table. `pixelOffset` is the offset of the pixel
// data named by a file header (0 when there is none); on return it is the offset actually used.
bool ReadInfo(const uint8_t* data, size_t size, size_t info, size_t& pixelOffset, TInfo& bi, std::string& error) {
    if (size < info || size - info < 4)
        return Fail(error, "the information header is missing");
    uint32_t hdrSize = Rd32(data + info);
    bool core = hdrSize == 12;
    if (!core && hdrSize != 40 && hdrSize != 52 && hdrSize != 56 && hdrSize != 64 && hdrSize != 108 && hdrSize != 124)
        return Fail(error, "unsupported information header size");
    if (size - info < hdrSize)
        return Fail(error, "the information header is truncated");
    const uint8_t* h = data + info;
    int64_t width, height;
    uint32_t clrUsed = 0;
    if (core) {
        width = Rd16(h + 4);
        height = Rd16(h + 6);
        bi.bpp = Rd16(h + 10);
    } else {
        width = static_cast<int32_t>(Rd32(h + 4));
        height = static_cast<int32_t>(Rd32(h + 8));
        bi.bpp = Rd16(h + 14);
        bi.compression = Rd32(h + 16);
        clrUsed = Rd32(h + 32);
    }
    if (width <= 0 || height == 0)
        return Fail(error, "the picture has no pixels");
    bi.topDown = height < 0;
    if (height < 0)
        height = -height;
    if (width > MaxSide || height > MaxSide || width * height > MaxPixels)
        return Fail(error, "the picture is too large");
    bi.width = static_cast<int>(width);
    bi.height = static_cast<int>(height);

    switch (bi.bpp) {
        case 1:
        case 4:
        case 8:
        case 24:
            break;
        case 16:
        case 32:
            if (core)
                return Fail(error, "unsupported bit count");
            break;
        default:
            return Fail(error, "unsupported bit count");
    }
    size_t tableOffset = info + hdrSize;
    switch (bi.compression) {
        case BI_RGB_:
            break;
        case BI_RLE8_:
            if (bi.bpp != 8)
                return Fail(error, "RLE8 compression needs 8 bits per pixel");
            break;
        case BI_RLE4_:
            if (bi.bpp != 4)
                return Fail(error, "RLE4 compression needs 4 bits per pixel");
            break;
        case BI_BITFIELDS_:
        case BI_ALPHABITFIELDS_:
            // The 64-byte header of the other system gives these numbers other meanings (Huffman, RLE24).
            if (hdrSize == 64)
                return Fail(error, "unsupported compression");
            if (bi.bpp != 16 && bi.bpp != 32)
                return Fail(error, "bit fields need 16 or 32 bits per pixel");
            if (hdrSize == 40) {
                size_t maskBytes = bi.compression == BI_BITFIELDS_ ? 12 : 16;
                if (size - tableOffset < maskBytes)
                    return Fail(error, "the colour masks are truncated");
                for (int i = 0; i < 3; ++i)
                    bi.masks[i] = Rd32(data + tableOffset + 4 * i);
                tableOffset += maskBytes;
            } else {
                for (int i = 0; i < 3; ++i)
                    bi.masks[i] = Rd32(h + 40 + 4 * i);
            }
            break;
        default:
            return Fail(error, "unsupported compression");
    }
    if (bi.compression == BI_RGB_ && bi.bpp == 16) {
        bi.masks[0] = 0x7C00, bi.masks[1] = 0x03E0, bi.masks[2] = 0x001F;
    } else if (bi.compression == BI_RGB_ && bi.bpp == 32) {
        bi.masks[0] = 0xFF0000, bi.masks[1] = 0xFF00, bi.masks[2] = 0xFF;
    }

    // Colour table: 3-byte entries after a core header, 4-byte ones otherwise.
    size_t entrySize = core ? 3 : 4;
    size_t entries = 0;
    if (bi.bpp <= 8) {
        size_t full = size_t{1} << bi.bpp;
        entries = (clrUsed == 0 || clrUsed > full) ? full : clrUsed;
    } else {
        entries = std::min<uint32_t>(clrUsed, 256);  // optional optimisation table, skipped
    }
    if (pixelOffset != 0 && pixelOffset >= tableOffset)
        entries = std::min(entries, (pixelOffset - tableOffset) / entrySize);
    if (size - tableOffset < entries * entrySize)
        return Fail(error, "the colour table is truncated");
    if (bi.bpp <= 8) {
        bi.palette.assign(size_t{1} << bi.bpp, 0);
        for (size_t i = 0; i < entries; ++i) {
            const uint8_t* e = data + tableOffset + i * entrySize;
            bi.palette[i] = (static_cast<uint32_t>(e[2]) << 16) | (static_cast<uint32_t>(e[1]) << 8) | e[0];
        }
    }
    size_t tableEnd = tableOffset + entries * entrySize;
    // A pixel offset that points into the headers is taken as a writer's mistake: the pixels follow the table.
    if (pixelOffset < tableEnd)
        pixelOffset = tableEnd;
    if (pixelOffset > size)
        return Fail(error, "the pixel data offset lies past the end");
    return true;
}

bool DecodeRaw(const uint8_t* data, size_t size, const TInfo& bi, TTarget& target, std::string& error) {
    const uint64_t rowBits = static_cast<uint64_t>(bi.width) * bi.bpp;
    const uint64_t stride = (rowBits + 31) / 32 * 4;
    // The last row may lack its padding; every other row must be whole.
    const uint64_t needed = stride * (bi.height - 1) + (rowBits + 7) / 8;
    if (needed > size)
        return Fail(error, "the pixel data is truncated");
    uint32_t* pixels = target.Allocate(bi.width, bi.height);
    if (!pixels)
        return Fail(error, "out of memory");
    TChannel r(bi.masks[0]), g(bi.masks[1]), b(bi.masks[2]);
    for (int row = 0; row < bi.height; ++row) {
        const uint8_t* src = data + stride * row;
        int y = bi.topDown ? row : bi.height - 1 - row;
        uint32_t* dst = pixels + static_cast<size_t>(y) * bi.width;
        switch (bi.bpp) {
            case 1:
            case 4:
            case 8: {
                const int perByte = 8 / bi.bpp;
                const uint32_t mask = (1u << bi.bpp) - 1;
                for (int x = 0; x < bi.width; ++x) {
                    int shift = 8 - bi.bpp * (x % perByte + 1);
                    dst[x] = bi.palette[(src[x / perByte] >> shift) & mask];
                }
                break;
            }
            case 16:
                for (int x = 0; x < bi.width; ++x) {
                    uint32_t v = Rd16(src + 2 * x);
                    dst[x] = (r.Get(v) << 16) | (g.Get(v) << 8) | b.Get(v);
                }
                break;
            case 24:
                for (int x = 0; x < bi.width; ++x) {
                    const uint8_t* p = src + 3 * x;
                    dst[x] = (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[0];
                }
                break;
            case 32:
                for (int x = 0; x < bi.width; ++x) {
                    uint32_t v = Rd32(src + 4 * x);
                    dst[x] = (r.Get(v) << 16) | (g.Get(v) << 8) | b.Get(v);
                }
                break;
        }
    }
    return true;
}

// RLE4 / RLE8. Pixels the stream never reaches keep colour 0 of the table. The stream may end with its end-of-bitmap
// mark or between two commands; a command cut short is refused.
bool DecodeRle(const uint8_t* data, size_t size, const TInfo& bi, TTarget& target, std::string& error) {
    // Only runs paint: at most 255 pixels for each 2 bytes (an absolute run costs more bytes than an encoded one).
    // Skips paint nothing, and one 4-byte delta can pass 255 whole rows, so the area skips could cover has no bound
    // in the input size; a picture therefore claims no more pixels than its runs could paint. A stream that paints
    // every pixel always passes: each row costs at least 2 bytes per 255 pixels plus its end-of-line mark.
    const uint64_t count = static_cast<uint64_t>(bi.width) * bi.height;
    if (count > static_cast<uint64_t>(size / 2) * MaxRlePixelsPerWord)
        return Fail(error, "the compressed data is too short for the picture's size");
    uint32_t* pixels = target.Allocate(bi.width, bi.height);
    if (!pixels)
        return Fail(error, "out of memory");
    std::fill(pixels, pixels + count, bi.palette[0]);
    const bool rle4 = bi.compression == BI_RLE4_;
    int64_t x = 0, row = 0;
    auto put = [&](uint32_t index) {
        if (x < bi.width && row < bi.height) {
            int64_t y = bi.topDown ? row : bi.height - 1 - row;
            pixels[static_cast<size_t>(y * bi.width + x)] = bi.palette[index];
        }
        ++x;
    };
    size_t pos = 0;
    while (pos < size && row < bi.height) {
        if (size - pos < 2)
            return Fail(error, "the compressed data is truncated");
        uint32_t n = data[pos], c = data[pos + 1];
        pos += 2;
        if (n > 0) {
            for (uint32_t i = 0; i < n; ++i)
                put(rle4 ? ((i & 1) ? c & 15 : c >> 4) : c);
        } else if (c == 0) {
            x = 0, ++row;
        } else if (c == 1) {
            break;
        } else if (c == 2) {
            if (size - pos < 2)
                return Fail(error, "the compressed data is truncated");
            x += data[pos];
            row += data[pos + 1];
            pos += 2;
        } else {
            size_t bytes = rle4 ? (c + 1) / 2 : c;
            if (size - pos < bytes)
                return Fail(error, "the compressed data is truncated");
            for (uint32_t i = 0; i < c; ++i) {
                uint32_t v = data[pos + (rle4 ? i / 2 : i)];
                put(rle4 ? ((i & 1) ? v & 15 : v >> 4) : v);
            }
            pos += bytes + (bytes & 1);  // runs are padded to 16 bits
            pos = std::min(pos, size);
        }
    }
    return true;
}

bool Decode(const uint8_t* data, size_t size, size_t info, size_t pixelOffset, TTarget& target, std::string& error) {
    TInfo bi;
    if (!ReadInfo(data, size, info, pixelOffset, bi, error))
        return false;
    return (bi.compression == BI_RLE4_ || bi.compression == BI_RLE8_)
               ? DecodeRle(data + pixelOffset, size - pixelOffset, bi, target, error)
               : DecodeRaw(data + pixelOffset, size - pixelOffset, bi, target, error);
}

}  // namespace

bool DecodeFile(const uint8_t* data, size_t size, TTarget& target, std::string& error) {
    if (!data || size < 14 + 4)
        return Fail(error, "the file is too short");
    if (data[0] != 'B' || data[1] != 'M')
        return Fail(error, "no \"BM\" signature");
    return Decode(data, size, 14, Rd32(data + 10), target, error);
}

bool DecodeDib(const uint8_t* data, size_t size, TTarget& target, std::string& error) {
    if (!data)
        return Fail(error, "no data");
    return Decode(data, size, 0, 0, target, error);
}

uint64_t Encoded24Size(int width, int height) {
    if (width < 0 || height < 0)
        return 0;
    uint64_t stride = (static_cast<uint64_t>(width) * 3 + 3) & ~uint64_t{3};
    uint64_t total = 54 + stride * height;
    return total > 0xFFFFFFFFu ? 0 : total;
}

std::vector<uint8_t> Encode24(int width, int height, const uint32_t* rows, size_t stride) {
    const size_t rowBytes = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
    const uint64_t total = Encoded24Size(width, height);
    if (total == 0)
        return {};
    std::vector<uint8_t> out(static_cast<size_t>(total), 0);
    uint8_t* p = out.data();
    p[0] = 'B', p[1] = 'M';
    Wr32(p + 2, static_cast<uint32_t>(total));
    Wr32(p + 10, 54);
    Wr32(p + 14, 40);
    Wr32(p + 18, static_cast<uint32_t>(width));
    Wr32(p + 22, static_cast<uint32_t>(height));  // positive: bottom-up rows
    Wr16(p + 26, 1);
    Wr16(p + 28, 24);
    Wr32(p + 30, BI_RGB_);
    Wr32(p + 34, static_cast<uint32_t>(rowBytes * height));
    Wr32(p + 38, 2835);  // 72 dots per inch
    Wr32(p + 42, 2835);
    for (int y = 0; y < height; ++y) {
        const uint32_t* src = rows + stride * y;
        uint8_t* dst = p + 54 + rowBytes * (height - 1 - y);
        for (int x = 0; x < width; ++x) {
            uint32_t c = src[x];
            dst[3 * x] = static_cast<uint8_t>(c);
            dst[3 * x + 1] = static_cast<uint8_t>(c >> 8);
            dst[3 * x + 2] = static_cast<uint8_t>(c >> 16);
        }
    }
    return out;
}

}  // namespace BmpCodec
