// The scapy-built tagged frames of the VLAN receive tests
// (tests/fixtures/vlan/make_frames.py), read from the fixture file the test's
// cmake file makes: each frame's bytes with scapy's reading of its outer
// tag, the EtherType after its last tag and how many tags it has.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <orvek/types.h>

namespace vlantest {

struct scapy_frame {
    std::vector<orvek::u8> bytes;
    orvek::u16 tpid, vid, pcp, dei, inner;
    int depth;
};

inline std::map<std::string, scapy_frame> load_scapy_frames(const char* path)
{
    std::map<std::string, scapy_frame> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string name, hex, tpid, inner;
        scapy_frame fr{};
        ls >> name >> hex >> tpid >> fr.vid >> fr.pcp >> fr.dei >> inner >> fr.depth;
        fr.tpid = orvek::u16(std::stoi(tpid, nullptr, 16));
        fr.inner = orvek::u16(std::stoi(inner, nullptr, 16));
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            fr.bytes.push_back(orvek::u8(std::stoi(hex.substr(i, 2), nullptr, 16)));
        out[name] = fr;
    }
    return out;
}

}  // namespace vlantest
