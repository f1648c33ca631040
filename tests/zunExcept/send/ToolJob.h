#pragma once
// The job files of the send folder's test tools: one "key hex-of-utf8-value" per line, in order.
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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
