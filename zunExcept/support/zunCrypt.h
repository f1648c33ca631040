#pragma once
// Blowfish in three block layouts (standard ECB, legacy word order, counter) and Base64. Every call keys its
// own tables; nothing persists between calls. An empty password leaves the data unchanged.
#include <cstdint>
#include <string>

// Enciphers or deciphers the whole 8-byte blocks of buf in place; a trailing part is left unchanged.
// iv != 0 selects the counter layout (its block runs through the cipher in the `encrypt` direction),
// else oldVersion selects the legacy layout, else the standard one.
void cryptBuf(void* buf, int len, bool encrypt, const std::string& password, uint64_t iv, bool oldVersion);
// Deciphers (counter layout when iv != 0, else standard) and removes the padding.
void Decrypt(std::string& data, const std::string& password, uint64_t iv);
void OldEncrypt(std::string& data, const std::string& password);
void OldDecrypt(std::string& data, const std::string& password);

std::string Encode(const void* data, int len);
std::string Encode(const std::string& data);
std::string Decode(const char* data, int len);
std::string Decode(const std::string& data);
extern std::string (*DecodeA)(const std::string&);

// Internals, published for tests of the cipher core.
struct TBlowfish {
    uint32_t P[18];
    uint32_t S[4][256];
};
void SetPassword(TBlowfish& bf, const char* password, int len);
void crypt2dwords(const TBlowfish& bf, uint32_t& dw1, uint32_t& dw2, const uint32_t* parr, int add);
uint32_t SwapDword(uint32_t value);
