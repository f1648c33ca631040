#pragma once
// The text side of the HTTP client: URL split, the multipart form's parts and length, the reply's entity
// decoding, the XML extraction and the value-list checks the tracker clients use. Pure functions on their
// arguments (the code-page conversions aside); bounded by their input; nothing raises but std::bad_alloc.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The host (everything after the first "://" up to the first "/") and the path (from that "/" on; empty
// without one); https: the scheme before that "://" reads "https" (any case).
struct THttpUrl {
    std::string server;
    std::string url;
    bool https = false;
};
THttpUrl SplitHttpUrl(const std::string& url);

// "=?UTF-8?B?" + Base64 of the UTF-8 form + "?=" when ForceUtf8 is set, the text holds characters outside the
// ANSI code page, a double quote or a control character; else the ANSI form.
std::string HttpUnicodeToAnsi(const std::wstring& s);

// One form field's part: CR LF, the boundary line, its header and the value (UTF-8 Base64 for ForceUtf8,
// non-ANSI values and values holding "<"; else the ANSI value as 8bit).
std::string MultipartFieldPart(const std::wstring& name, const std::wstring& value);
// The header of a file part, from its leading CR LF to the empty line before the file's bytes.
std::string MultipartFilePart(const std::string& field, const std::string& name);
// CR LF "--" boundary "--" CR LF.
std::string MultipartClosing();

// The five entities decoded case-insensitively, in turn: &quot; &amp; &apos; &lt; &gt; (so "&amp;lt;"
// ends as "<").
std::string DecodeXmlEntities(std::string_view text);

// The inner text found along elements ("<a>|<b|<c>", see the source) in data. nameElement names the child
// whose text identifies a leaf (resolveName: an XML-RPC member whose name child reads nameElement, its first
// <string> value). name: the first leaf reading name (case-insensitive) wins and the element at level
// extractIndex of its path is answered (0 the deepest, 1 the outermost). names: every leaf's item text,
// decoded from UTF-8, is collected (the list is emptied first). Empty when nothing is found.
std::string ExtractXml(std::string_view data, const std::string& elements, int extractIndex = 0,
                       const std::string& nameElement = {}, const std::string& name = {}, bool resolveName = false,
                       std::vector<std::wstring>* names = nullptr);

// value (case-insensitive) found in list: value becomes ids[i] (or list[i] when ids is empty), true. Not
// found: the first entry of ids (or list), false. An empty list leaves value.
bool CheckListValue(std::wstring& value, const std::vector<std::wstring>& list, const std::vector<std::wstring>& ids);
// The first index where list1 matches value1 and list2 matches value2 sets value1 from ids (or list1), true;
// else the first index where list2 matches value2 does the same and answers false.
bool CheckDoubleListValue(std::wstring& value1, const std::vector<std::wstring>& list1, const std::wstring& value2,
                          const std::vector<std::wstring>& list2, const std::vector<std::wstring>& ids);
