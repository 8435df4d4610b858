// The bridge to oracle.py: the requests go through a temporary file, the
// results come back on its output.
#include "oracle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace crypto_test {

std::vector<std::string> oracle(const std::vector<std::string>& requests)
{
    // mkstemp writes the chosen name over the X characters, so this must be a writable array; the
    // stream, the command and unlink all use the result.
    char path[] = "/tmp/orvek-crypto-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    {
        std::ofstream out(path);
        for (const std::string& r : requests)
            out << r << "\n";
    }
    // The stream has been flushed and closed by the end of its block, so the script will find
    // every request in the file.
    close(fd);
    std::string cmd = std::string(ORVEK_PYTHON3) + " " + ORVEK_CRYPTO_ORACLE + " " + path;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        text.append(buf, n);
    // A script that exits with an error fails the test and shows its captured output.
    EXPECT_EQ(pclose(p), 0) << text;
    unlink(path);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    EXPECT_EQ(lines.size(), requests.size());
    lines.resize(requests.size());
    return lines;
}

}  // namespace crypto_test
