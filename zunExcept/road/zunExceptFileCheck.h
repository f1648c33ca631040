#pragma once
// The program file's image checksum, checked at start-up, and the header calibration from the module's
// "CALIBRATE" resource. The sums and the header lookup work on bytes alone and read only inside the size they
// are given; the Windows steps around them open, map and show.
#include <windows.h>

#include <cstddef>
#include <cstdint>

// The PE image sum: the 16-bit little-endian words of `data` added to `seed`, the carry folded into the low 16
// bits after each addition; an odd last byte counts as a word of its own. Continue a sum by passing it as seed.
uint16_t CalcCheckSum(const void* data, size_t size, uint32_t seed);

// What the bytes of an image file say about its checksum.
enum class TImageSum {
    noCheck,  // no PE image, headers outside the file, or a CheckSum field of 0
    intact,
    damaged
};
// Offset of the optional header's CheckSum field, false unless the MZ and PE headers and the field lie inside.
bool FindCheckSumField(const uint8_t* data, size_t size, size_t& offset);
// The image sum over everything but the CheckSum field plus the file size, compared with the stored field.
TImageSum CheckImageSum(const uint8_t* data, size_t size, uint32_t* stored = nullptr, uint32_t* computed = nullptr);

// Maps the file read-only and checks it. noCheck also when the file cannot be opened or mapped.
TImageSum CheckImageFile(const wchar_t* fileName);

// Checks the module's file; when damaged shows the settings' bit-fault message (MB_ICONERROR, the system's
// caption) and, when the library is part of the program file, ends the process with exit code 1; otherwise
// releases the main settings object and raises ZunException with the message. Returns 0.
int CheckFileCrc(HMODULE module);

// The five values of a "CALIBRATE" resource (type "ZUN"): code offset, data offset (bit 31: a module other than
// the library's own), sizes of code, initialised and uninitialised data.
struct TCalibration {
    uint32_t codeOffset, dataOffset, sizeOfCode, sizeOfInitializedData, sizeOfUninitializedData;
};
// The resource's values; false unless it has exactly 20 bytes.
bool ReadCalibration(const void* data, size_t size, TCalibration& values);
// The header fields the values give: for the library's own module the anchors' addresses minus the offsets,
// for another only with bit 31 set (then the offsets without it). false when the bit says otherwise.
bool CalibratedFields(const TCalibration& values,
                      bool ownModule,
                      uintptr_t moduleBase,
                      uintptr_t codeAnchor,
                      uintptr_t dataAnchor,
                      uint32_t& baseOfCode,
                      uint32_t& baseOfData);
// Sets the module's BaseOfCode, BaseOfData (32-bit images), SizeOfCode, SizeOfInitializedData and
// SizeOfUninitializedData from its resource; nothing without a valid one.
void CalibrateModule(HMODULE module);
// The program's module, the library's when it differs, and every loaded module whose name ends in ".bpl".
void CalibrateModules();
