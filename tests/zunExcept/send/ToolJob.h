#pragma once
// The job file of the send tools driven by the checker scripts: one "key hex-of-utf8-value" per line. "attach"
// and "sendas" lines add an attachment (with "attachfield" its form field); "field" and "value" lines add a form
// field.
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zunExcept/support/zunStrings.h"

namespace tooljob {

inline std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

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
    std::ifstream f(name, std::ios::binary);
    std::string line;
    std::wstring pendingPath, pendingField;
    while (std::getline(f, line)) {
        const size_t blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string value = blank == std::string::npos ? std::string() : FromHex(line.substr(blank + 1));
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
