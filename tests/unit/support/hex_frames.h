// Packets a fixture script wrote as text, one per line: "NAME HEX".
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

inline std::map<std::string, std::vector<uint8_t>> load_hex_frames(const char* path)
{
    std::map<std::string, std::vector<uint8_t>> out;
    std::ifstream in(path);
    std::string name, hex;
    while (in >> name >> hex) {
        std::vector<uint8_t> b(hex.size() / 2);
        for (size_t i = 0; i < b.size(); i++)
            b[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        out[name] = b;
    }
    return out;
}

}  // namespace testsupport
