#pragma once
// The job files of the send folder's test tools: one "key hex-of-utf8-value" per line, in order. For the mail and
// HTTP tools: "attach" and "sendas" lines add an attachment (with "attachfield" its form field); "field" and
// "value" lines add a form field; other keys are single values.
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zunExcept/support/zunStrings.h"

inline std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::vector<std::pair<std::string, std::string>> ReadJobLines(const char* path) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::ifstream f(path, std::ios::binary);
    for (std::string line; std::getline(f, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t blank = line.find(' ');
        lines.emplace_back(line.substr(0, blank),
                           blank == std::string::npos ? std::string() : FromHex(line.substr(blank + 1)));
    }
    return lines;
}

namespace tooljob {

struct TJob {
    std::map<std::string, std::string> values;
    std::vector<std::pair<std::wstring, std::wstring>> attachments;  // path, shown name
    std::vector<std::wstring> attachFields;                          // one per attachment
    std::vector<std::pair<std::wstring, std::wstring>> fields;       // form field name, value

    std::wstring Wide(const char* key) const {
        const auto it = values.find(key);
        return it == values.end() ? std::wstring() : DecodeUtf8(it->second);
    }
    std::string Ansi(const char* key) const { return WideToAnsi(Wide(key)); }
    int Int(const char* key, int fallback = 0) const {
        const auto it = values.find(key);
        return it == values.end() || it->second.empty() ? fallback : std::stoi(it->second);
    }
};

inline TJob ReadJob(const char* name) {
    TJob job;
    std::wstring pendingPath, pendingField;
    for (const auto& [key, value] : ReadJobLines(name)) {
        if (key == "attach") {
            pendingPath = DecodeUtf8(value);
        } else if (key == "sendas") {
            job.attachments.emplace_back(pendingPath, DecodeUtf8(value));
            job.attachFields.emplace_back();
        } else if (key == "attachfield" && !job.attachFields.empty()) {
            job.attachFields.back() = DecodeUtf8(value);
        } else if (key == "field") {
            pendingField = DecodeUtf8(value);
        } else if (key == "value") {
            job.fields.emplace_back(pendingField, DecodeUtf8(value));
        } else {
            job.values[key] = value;
        }
    }
    return job;
}

}  // namespace tooljob
