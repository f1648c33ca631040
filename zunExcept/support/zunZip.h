#pragma once
// Raw deflate and inflate (zlib, level-2 parameters) between buffers, file handles and file mappings, CRC-32,
// the compressed-string reader and the zip writer. Failures give 0, empty or false; nothing escapes.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t CChunkSize = 1 << 20;  // files and mappings are walked through windows of this size

int64_t Min(int64_t a, int64_t b);
// Moves a file pointer; the invalid-position answer counts as failure only together with a set last error.
bool SetFilePointer2(HANDLE file_, int64_t pos, DWORD flag, int64_t* outPos = nullptr);
// A view of `size` bytes at any 64-bit offset (mapped from the allocation-granularity boundary below it);
// release it with UnmapViewOfFile2. Null on failure.
void* MapViewOfFile2(HANDLE map, DWORD access, int64_t pos, DWORD size);
void UnmapViewOfFile2(void* view);

// Source: `src` buffer, else `srcMap`, else `srcFile` (read from its start); `srcLen` bytes.
// Destination: `dst` buffer, else `dstMap`, else `dstFile`; `dstLen` is its whole size, of which the first
// `outOffset` bytes are kept. Returns the compressed length, 0 on failure (also when the destination is full).
int64_t CompressEx(HANDLE srcFile,
                   HANDLE dstFile,
                   HANDLE srcMap,
                   HANDLE dstMap,
                   uint32_t outOffset,
                   const void* src,
                   void* dst,
                   int64_t srcLen,
                   int64_t dstLen,
                   uint32_t* crc);
// `srcLen` is the source's whole size; the deflate data starts `inOffset` bytes in. Returns the output length,
// non-zero only when the whole source was consumed and exactly `dstLen` bytes came out.
int64_t UncompressEx(HANDLE srcFile,
                     HANDLE dstFile,
                     HANDLE srcMap,
                     HANDLE dstMap,
                     uint32_t inOffset,
                     const void* src,
                     void* dst,
                     int64_t srcLen,
                     int64_t dstLen,
                     uint32_t* crc);
uint32_t Compress(const void* src, void* dst, uint32_t srcLen, uint32_t dstLen);
uint32_t Uncompress(const void* src, void* dst, uint32_t srcLen, uint32_t dstLen);
// Compressed-string form: length (LE 32), ignored field, CRC-32, raw deflate data. Empty when anything is off.
// Its buffer grows with the output, never past the announced length nor 1032 x the deflate data + 258 bytes.
std::string Uncompress(const std::string& data);

// CRC register update without inversions: start with 0xFFFFFFFF and invert the result.
uint32_t UpdateCrc32(uint32_t crc32, const void* inBuf, uint32_t inLen);

// Writes a zip archive; unreadable files are left out. False (and no file left behind) unless a complete
// archive with at least one entry exists.
bool Zip(const std::wstring& zip, const std::vector<std::wstring>& files, const std::vector<std::wstring>& zipAs);
