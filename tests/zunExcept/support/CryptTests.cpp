// Blowfish layouts and Base64: published vectors and the edge cases of padding and decoding. The python
// oracle (oracles.py) compares all layouts with pycryptodome and python's base64 on random data.
#include <gtest/gtest.h>

#include "zunExcept/support/zunCrypt.h"

namespace {

std::string Bytes(const char* hex) {
    std::string out;
    for (; hex[0] && hex[1]; hex += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex, 2), nullptr, 16)));
    return out;
}

TEST(Blowfish, PublishedVectors) {
    const struct {
        const char *key, *plain, *cipher;
    } vectors[] = {
        {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
        {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
        {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
    };
    for (const auto& v : vectors) {
        std::string block = Bytes(v.plain);
        cryptBuf(block.data(), 8, true, Bytes(v.key), 0, false);
        EXPECT_EQ(block, Bytes(v.cipher)) << v.key;
        cryptBuf(block.data(), 8, false, Bytes(v.key), 0, false);
        EXPECT_EQ(block, Bytes(v.plain)) << v.key;
    }
}

TEST(Blowfish, WholeBlocksOnly) {
    const std::string key = "secret";
    std::string data = "0123456789abc";  // 13 bytes: one block and 5 untouched
    std::string once = data;
    cryptBuf(once.data(), 13, true, key, 0, false);
    EXPECT_NE(once.substr(0, 8), data.substr(0, 8));
    EXPECT_EQ(once.substr(8), "89abc");
    std::string shortBuf = "1234567";
    cryptBuf(shortBuf.data(), 7, true, key, 0, false);
    EXPECT_EQ(shortBuf, "1234567");
    std::string noKey = "01234567";
    cryptBuf(noKey.data(), 8, true, "", 0, false);  // an empty password is refused, data unchanged
    EXPECT_EQ(noKey, "01234567");

    // Decrypt deciphers only the first block of 13 bytes before looking at the padding.
    std::string cipher = once;
    Decrypt(cipher, key, 0);
    EXPECT_EQ(cipher, data);
}

TEST(Blowfish, PaddingRemoval) {
    const std::string key = "k3y";
    const struct {
        const char* plainHex;
        const char* resultHex;
    } cases[] = {
        {"4142434445030303", "4142434445"},
        {"4142434445020303", "4142434445020303"},
        {"4142434445464701", "41424344454647"},
        {"4142434445464700", "4142434445464700"},
        {"4142434445464709", "4142434445464709"},
        {"0808080808080808", ""},
        {"41424344454647480302", "41424344454647480302"},  // trailing part unchanged; 03 02 is no padding
    };
    for (const auto& c : cases) {
        std::string data = Bytes(c.plainHex);
        cryptBuf(data.data(), static_cast<int>(data.size()), true, key, 0, false);
        Decrypt(data, key, 0);
        EXPECT_EQ(data, Bytes(c.resultHex)) << c.plainHex;
    }
    std::string empty;
    Decrypt(empty, key, 0);
    EXPECT_TRUE(empty.empty());
}

TEST(Blowfish, CounterAndLegacyLayouts) {
    const std::string key = "counter key";
    const std::string plain = "sixteen byte msg and a tail";
    std::string data = plain;
    cryptBuf(data.data(), static_cast<int>(data.size()), true, key, 0x0102030405060708ull, false);
    EXPECT_NE(data.substr(0, 24), plain.substr(0, 24));
    EXPECT_EQ(data.substr(24), plain.substr(24));
    cryptBuf(data.data(), static_cast<int>(data.size()), true, key, 0x0102030405060708ull, false);
    EXPECT_EQ(data, plain);  // counter mode is its own inverse

    // The legacy layout is the standard one on byte-swapped words with the halves exchanged.
    std::string legacy = "ABCDEFGH";
    OldEncrypt(legacy, key);
    std::string swapped = {legacy[7], legacy[6], legacy[5], legacy[4], legacy[3], legacy[2], legacy[1], legacy[0]};
    std::string standard = "HGFEDCBA";
    cryptBuf(standard.data(), 8, true, key, 0, false);
    EXPECT_EQ(swapped, standard);
    OldDecrypt(legacy, key);
    EXPECT_EQ(legacy, "ABCDEFGH");
    EXPECT_EQ(SwapDword(0x11223344), 0x44332211u);
}

TEST(Base64, EncodeDecode) {
    const struct {
        std::string plain, text;
    } cases[] = {{"", ""},        {"a", "YQ=="},        {"ab", "YWI="},
                 {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {std::string("\0\xff\xfe", 3), "AP/+"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.plain), c.text);
        EXPECT_EQ(Decode(c.text), c.plain);
        EXPECT_EQ(DecodeA(c.text), c.plain);
    }
    EXPECT_EQ(Encode("abc", 0), "");
    EXPECT_EQ(Encode("abc", -1), "");
    EXPECT_EQ(Decode("YWJjZ"), "");  // not a multiple of four
    EXPECT_EQ(Decode("YQ=x"), "a");  // decoding ends at the first character outside the alphabet
    EXPECT_EQ(Decode("YWJj=AAA"), "abc");
    EXPECT_EQ(Decode("Y==="), "");
    EXPECT_EQ(Decode("YW\nj"), "a");
}

}  // namespace
