#pragma once
// Mail addresses and MIME types of the delivery ways: pure text work, no system calls but the code-page
// conversions. Nothing here emits a control character but the CR LF and blank that fold a header value: an address
// holding one is refused, a display name holding one goes out as UTF-8 B-encoded words. Nothing raises but
// out-of-memory.
#include <string>

// Always the UTF-8 forms in mail headers and body (the host program may set it before a send).
extern bool ForceUtf8;

// Whether the text holds a control character (C0, DEL or C1).
bool HasControlChar(const std::wstring& text);
// Normalises a recipient list in place (";" becomes ",", blanks around the items and empty items go) and answers
// the number of addresses.
int MailAddrCount(std::wstring& mailAddr);
// The ANSI address for a mail header (allowFullName, with the display name) or the envelope (the address in angle
// brackets only). Empty when the address part holds a control character. A display name that needs UTF-8 (or would
// make a "Reply-To: " line pass 998 octets) goes as encoded words folded within 76 characters a line.
std::string FormatMailAddr(const std::wstring& mail, bool allowFullName);
// The ANSI display name and the "SMTP:" address of a mail-client recipient; false (both empty) when the address
// holds a control character.
bool SplitEMailAddr(const std::wstring& text, std::string& name, std::string& address);
// The MIME type of a file by its extension (case-insensitive).
std::wstring GetMimeType(const std::wstring& fileName);
