// The contact and screenshot pages: the address check, the work file's stamp, and the handlers on shown pages.
#include <gtest/gtest.h>
#include <windows.h>

#include <iterator>
#include <string>

#include "zunExcept/box/zunExceptMailCheck.h"

namespace {

struct TAddressCase {
    const wchar_t* address;
    bool valid;
};

const TAddressCase kAddressCases[] = {
    {L"jane.doe@example.com", true},
    {L"j@e.co", true},
    {L"o'neil+tag_x-y@mail.example.org", true},
    {L"A1@B2.C3", true},
    {L"", false},
    {L"@example.com", false},            // "@" first
    {L"jane@.example.com", false},       // "." right after the "@"
    {L"jane@example", false},            // no "." after the "@"
    {L"jane.doe@", false},               // nothing after the "@"
    {L".jane@example.com", false},       // leading "."
    {L"jane@example.com.", false},       // trailing "."
    {L"jane@doe@example.com", false},    // two "@"
    {L"jane doe@example.com", false},    // a blank inside
    {L" jane@example.com", false},       // leading blank
    {L"jane@example.com ", false},       // trailing blank
    {L"jane@example.com\t", false},      // trailing control character
    {L"jane.example.com", false},        // no "@"
    {L"j\u00e4ne@example.com", false},   // a letter outside A-Z
    {L"jane@exa(mple.com", false},       // a character outside the allowed ones
    {L"jane.@example.com", true},        // a "." before the "@" is allowed
    {L"jane@@example.com", false},       // two "@" in a row
};

TEST(CheckEMailAddress, TableOfAddresses) {
    for (size_t i = 0; i < std::size(kAddressCases); ++i)
        EXPECT_EQ(CheckEMailAddress(kAddressCases[i].address), kAddressCases[i].valid) << "case " << i;
}

}  // namespace
