#pragma once
// Header texts within the mail format's limits: encoded words of at most 75 characters, split between characters
// and folded onto continuation lines, and percent-encoded parameter values in continuations. Pure text functions;
// nothing raises but std::bad_alloc.
#include <cstddef>
#include <string>
#include <string_view>

// The longest encoded word, and the longest line holding one (CR LF not counted).
constexpr size_t CMaxEncodedWord = 75;
constexpr size_t CMaxWordLine = 76;
// The longest header line (CR LF not counted).
constexpr size_t CMaxHeaderLine = 998;

// True for every character of a Q word that is escaped: all but A-Z, a-z and 0-9.
bool InEncodeSmtp(unsigned char c);

enum class TWordCharset {
    Utf8B,    // "=?UTF-8?B?...?=" of UTF-8 octets
    Latin1Q,  // "=?ISO-8859-1?Q?...?=" of single-byte characters
};

// The encoded words of text, joined by CR LF and a blank. No word splits a character (a UTF-8 sequence or an "=XX"
// escape); each is at most 75 characters, and no line passes 76 when column characters stand before the first word
// and tail characters follow the last. One character always fits a word. An empty text gives one empty word.
std::string EncodedWords(std::string_view text, TWordCharset charset, size_t column = 0, size_t tail = 0);

// The number of characters on the last line of a folded value whose first line starts at column.
size_t LastLineWidth(std::string_view folded, size_t column);

// The parameter name with a UTF-8 value in the extended form: "name*=UTF-8''%.." on one line, or the continuations
// "name*0*=UTF-8''%..;" CR LF " name*1*=%.." when it would pass 76 characters after a leading blank. Characters are
// never split between continuations.
std::string ExtendedParameter(std::string_view name, std::string_view utf8);
