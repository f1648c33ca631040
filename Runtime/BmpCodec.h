#pragma once
// BMP decoding and encoding as pure logic over byte buffers; no system calls.
// Decoding is bounded by the input size and caps what it allocates; failures return false with a message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace BmpCodec {

// Largest picture the decoder accepts, whatever the input claims: 4096 x 4096 pixels (64 MiB as 32-bit words),
// about 70 times a branding picture (600 x 400 at most). Holds for every form, files and resources alike.
inline constexpr int64_t MaxPixels = int64_t{1} << 24;
inline constexpr int MaxSide = 65535;
// An RLE picture may claim at most this many pixels for each 2 bytes of its compressed data.
inline constexpr int64_t MaxRlePixelsPerWord = 255;

// Where a picture is decoded to. Allocate is called at most once, after every size check has passed, and returns
// width x height words 0x00RRGGBB (rows top-down, starting zeroed) or null to refuse; its exceptions pass through
// the decoder. On failure the decoder may have written into the memory it was given.
class TTarget {
  public:
    virtual uint32_t* Allocate(int width, int height) = 0;

  protected:
    ~TTarget() = default;
};

// Decodes BMP file bytes (starting with the 14-byte "BM" header).
bool DecodeFile(const uint8_t* data, size_t size, TTarget& target, std::string& error);
// Decodes a packed DIB (information header, colour table, pixels), as in a BITMAP resource.
bool DecodeDib(const uint8_t* data, size_t size, TTarget& target, std::string& error);

// Size in bytes of the 24-bit file that Encode24 writes for the given size (0 when it does not fit 32 bits).
uint64_t Encoded24Size(int width, int height);
// Writes a standard 24-bit BMP file: 54-byte header, rows bottom-up, each padded to 4 bytes.
// `rows` holds height rows of width words 0x00RRGGBB, top-down, `stride` words apart.
std::vector<uint8_t> Encode24(int width, int height, const uint32_t* rows, size_t stride);

}  // namespace BmpCodec
