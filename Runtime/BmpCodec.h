#pragma once
// BMP decoding and encoding as pure logic over byte buffers; no system calls.
// Decoding is bounded by the input size and caps what it allocates; failures return false with a message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace BmpCodec {

// Largest picture the decoder accepts (pixels and either side), whatever the input claims.
inline constexpr int64_t MaxPixels = int64_t{1} << 26;
inline constexpr int MaxSide = 65535;

// A decoded picture: Width x Height words 0x00RRGGBB, rows from the top down.
struct TPixels {
    int Width = 0;
    int Height = 0;
    std::vector<uint32_t> Pixels;
};

// Decodes BMP file bytes (starting with the 14-byte "BM" header).
bool DecodeFile(const uint8_t* data, size_t size, TPixels& out, std::string& error);
// Decodes a packed DIB (information header, colour table, pixels), as in a BITMAP resource.
bool DecodeDib(const uint8_t* data, size_t size, TPixels& out, std::string& error);

// Size in bytes of the 24-bit file that Encode24 writes for the given size (0 when it does not fit 32 bits).
uint64_t Encoded24Size(int width, int height);
// Writes a standard 24-bit BMP file: 54-byte header, rows bottom-up, each padded to 4 bytes.
// `rows` holds height rows of width words 0x00RRGGBB, top-down, `stride` words apart.
std::vector<uint8_t> Encode24(int width, int height, const uint32_t* rows, size_t stride);

}  // namespace BmpCodec
