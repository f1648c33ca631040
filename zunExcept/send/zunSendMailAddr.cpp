/*
 * Formats recipient text for mail headers, the SMTP envelope and simple MAPI, and refuses any
 * address that holds a control character. FormatMailAddr keeps the display name plain only when
 * ForceUtf8 is off, IsTrueUnicodeString rejects it, it holds no control character and the whole
 * "Reply-To: " line fits. Otherwise it switches to folded UTF-8 encoded words. SplitEMailAddr
 * falls back to one B-encoded word only for a name holding control characters.
 */
#include "zunExcept/send/zunSendMailAddr.h"

#include "zunExcept/core/zunExceptPacked.h"
#include "zunExcept/send/zunMailWords.h"
#include "zunExcept/support/zunCrypt.h"
#include "zunExcept/support/zunStrings.h"

bool ForceUtf8 = false;

namespace {

// The longest header name before a display name: "Reply-To: ".
constexpr size_t CNameColumn = sizeof("Reply-To: ") - 1;

std::string BEncoded(const std::wstring& text) {
    return "=?UTF-8?B?" + Encode(EncodeUtf8(text)) + "?=";
}

}  // namespace

bool HasControlChar(const std::wstring& text) {
    for (wchar_t c : text)
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return true;
    return false;
}

int MailAddrCount(std::wstring& mailAddr) {
    for (wchar_t& c : mailAddr)
        if (c == L';')
            c = L',';
    FormatSubStrs(mailAddr, L',');
    return SubStrCount(mailAddr, L',');
}

std::string FormatMailAddr(const std::wstring& mail, bool allowFullName) {
    const size_t lt = mail.find(L'<');
    if (lt == std::wstring::npos)
        return HasControlChar(mail) ? std::string() : "<" + WideToAnsi(mail) + ">";
    const std::wstring addr = mail.substr(lt);
    if (HasControlChar(addr))
        return {};
    if (!allowFullName)
        return WideToAnsi(addr);
    std::wstring name = mail.substr(0, lt);
    // Trailing blanks before "<" go, so the single blank added below is the only separator.
    while (!name.empty() && name.back() == L' ')
        name.pop_back();
    const std::string address = WideToAnsi(addr);
    const std::string plain = WideToAnsi(name);
    // For example, a 20-character name and a 30-character address give 10 + 20 + 1 + 30 = 61,
    // within CMaxHeaderLine, so the plain form "name <addr>" is used.
    if (name.empty() || (!ForceUtf8 && !IsTrueUnicodeString(name) && !HasControlChar(name) &&
                         CNameColumn + plain.size() + 1 + address.size() <= CMaxHeaderLine))
        return plain + " " + address;
    // Encoded words folded within their line limit; the address after the last one, or on a line of its own.
    const std::string words = EncodedWords(EncodeUtf8(name), TWordCharset::Utf8B, CNameColumn);
    // LastLineWidth measures the final folded line. When a blank plus the address would pass
    // CMaxWordLine, the address moves to a continuation line that starts with a blank.
    return words + (LastLineWidth(words, CNameColumn) + 1 + address.size() <= CMaxWordLine ? " " : "\r\n ") + address;
}

bool SplitEMailAddr(const std::wstring& text, std::string& name, std::string& address) {
    std::wstring wname = text, waddr = text;
    const size_t lt = text.find(L'<');
    if (lt != std::wstring::npos) {
        wname = text.substr(0, lt);
        waddr = text.substr(lt + 1);
        const size_t gt = waddr.find(L'>');
        if (gt != std::wstring::npos)
            waddr.erase(gt);
    }
    name.clear();
    address.clear();
    if (HasControlChar(waddr))
        return false;
    // A name with control characters is B-encoded, so no raw control byte reaches the client. An
    // address in the same state was already refused above.
    name = HasControlChar(wname) ? BEncoded(wname) : WideToAnsi(wname);
    address = "SMTP:" + WideToAnsi(waddr);
    return true;
}

std::wstring GetMimeType(const std::wstring& fileName) {
    static const struct {
        const wchar_t* ext;
        const wchar_t* type;
    } kTypes[] = {{L".txt", L"text/plain"}, {L".qrx", L"text/plain"},       {L".ini", L"text/plain"},
                  {L".jpg", L"image/jpeg"}, {L".jpeg", L"image/jpeg"},      {L".png", L"image/png"},
                  {L".zip", L"application/zip"}};
    // The separators are searched too, so a dot in a folder name, as in "a.b\file", is not taken
    // as the extension.
    const size_t dot = fileName.find_last_of(L".\\/:");
    if (dot != std::wstring::npos && fileName[dot] == L'.') {
        const std::wstring ext = fileName.substr(dot);
        for (const auto& t : kTypes)
            if (IsTextEqual(ext, t.ext))
                return t.type;
    }
    return L"application/octet-stream";
}
