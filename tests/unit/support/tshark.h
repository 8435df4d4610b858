// Frames written to a capture file and read back by the protocol analyser:
// the fields it decodes, one row per frame, are an independent reading of
// what the code under test produced. The test's cmake file passes the
// analyser's path as ORVEK_TSHARK.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace testsupport {

// Link types of the capture file.
constexpr uint32_t LINK_ETHERNET = 1;
constexpr uint32_t LINK_RAW_IP = 101;

using frame_bytes = std::vector<unsigned char>;

// Writes a classic capture file (microsecond stamps, host byte order); each
// frame at its index in seconds.
inline bool write_pcap(const std::string& path, uint32_t link, const std::vector<frame_bytes>& frames)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    auto put32 = [f](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto put16 = [f](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    put32(0xa1b2c3d4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(262144);
    put32(link);
    for (size_t i = 0; i < frames.size(); ++i) {
        put32(uint32_t(i));
        put32(0);
        put32(uint32_t(frames[i].size()));
        put32(uint32_t(frames[i].size()));
        std::fwrite(frames[i].data(), 1, frames[i].size(), f);
    }
    return std::fclose(f) == 0;
}

// Runs the analyser over the frames with the given preferences ("-o" values)
// and returns, per frame, the listed fields (an empty string for a field the
// frame does not have). Empty when the analyser could not run. decode_as:
// "-d" rules, such as "udp.port==5000,data" for random payloads that no
// protocol's dissector should guess at. all_occurrences: a field that
// occurs several times in a frame lists them all, comma-separated, instead
// of only its first.
inline std::vector<std::vector<std::string>> tshark_fields(uint32_t link, const std::vector<frame_bytes>& frames,
                                                           const std::vector<std::string>& prefs,
                                                           const std::vector<std::string>& fields,
                                                           const std::vector<std::string>& decode_as = {},
                                                           bool all_occurrences = false)
{
    char path[] = "/tmp/orvek-capture-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return {};
    close(fd);
    std::vector<std::vector<std::string>> rows;
    if (write_pcap(path, link, frames)) {
        std::string cmd = std::string(ORVEK_TSHARK) + " -n -r " + path + " -T fields -E separator=/t -E occurrence=" +
                          (all_occurrences ? "a" : "f");
        for (const auto& p : prefs)
            cmd += " -o " + p;
        for (const auto& d : decode_as)
            cmd += " -d " + d;
        for (const auto& e : fields)
            cmd += " -e " + e;
        cmd += " 2>/dev/null";
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char line[4096];
            while (std::fgets(line, sizeof line, p)) {
                std::string s(line);
                if (!s.empty() && s.back() == '\n')
                    s.pop_back();
                std::vector<std::string> row;
                std::string cell;
                std::istringstream in(s);
                while (std::getline(in, cell, '\t'))
                    row.push_back(cell);
                row.resize(fields.size());
                rows.push_back(row);
            }
            pclose(p);
        }
    }
    unlink(path);
    return rows;
}

}  // namespace testsupport
