#pragma once
// Small form streams for the assistant page tests, built byte by byte: objects, properties of each value kind;
// and the text form the page host logs.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace FormBytes {

inline std::string Short(const std::string& s) {
    return std::string(1, static_cast<char>(s.size())) + s;
}
inline std::string U32(uint32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 4);
}
// A property record: name, kind byte and the value bytes as the kind wants them.
inline std::string Prop(const std::string& name, uint8_t kind, const std::string& value) {
    return Short(name) + std::string(1, static_cast<char>(kind)) + value;
}
inline std::string Str(const std::string& name, const std::string& text) {  // kind 6
    return Prop(name, 6, Short(text));
}
inline std::string Bool(const std::string& name, bool v) {
    return Prop(name, v ? 9 : 8, "");
}
inline std::string Int8(const std::string& name, int8_t v) {
    return Prop(name, 2, std::string(1, static_cast<char>(v)));
}
// An object: class, name, properties, nested objects, each list ended by a 0 byte.
inline std::string Obj(const std::string& cls,
                       const std::string& name,
                       const std::vector<std::string>& props,
                       const std::vector<std::string>& children = {}) {
    std::string out = Short(cls) + Short(name);
    for (const std::string& p : props)
        out += p;
    out += '\0';
    for (const std::string& c : children)
        out += c;
    out += '\0';
    return out;
}
inline std::string Page(const std::vector<std::string>& props, const std::vector<std::string>& children) {
    return "TPF0" + Obj("TNVForm", "TestForm", props, children);
}

// A text as its UTF-16 code units in four hexadecimal digits each, as AssistantHost logs texts.
inline std::string Utf16Hex(const std::wstring& w) {
    std::string out;
    char buf[8];
    for (wchar_t ch : w) {
        std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(ch));
        out += buf;
    }
    return out;
}

}  // namespace FormBytes
