#pragma once
// The SMTP reply reader's tests: completeness, the expected code, the first line, and the scans of an EHLO
// reply. Pure functions bounded by the view they get; nothing raises but std::bad_alloc.
#include <string>
#include <string_view>

// A reply longer than this fails instead of growing further.
constexpr size_t CMaxSmtpReply = 65536;

// Longer than 2 characters, ends with CR LF, and the fourth character of its last line is a blank.
bool IsReplyComplete(std::string_view reply);
// The reply begins with code (case-sensitive prefix).
bool ReplyHasCode(std::string_view reply, std::string_view code);
// The first line of the reply, without its line break and outer blanks.
std::string ReplyFirstLine(std::string_view reply);

// The EHLO reply has a line "250-STARTTLS" or "250 STARTTLS" ended by CR LF (case-insensitive).
bool EhloOffersStartTls(std::string_view ehlo);
// The EHLO reply contains "250-AUTH" or "250 AUTH" (case-insensitive).
bool EhloOffersAuth(std::string_view ehlo);
// The EHLO reply has an AUTH line that lists LOGIN ("-" and "=" count as blanks; the line must follow a
// CR LF, case-insensitive).
bool EhloOffersAuthLogin(std::string_view ehlo);
