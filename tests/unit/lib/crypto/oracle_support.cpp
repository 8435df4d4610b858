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
    char path[] = "/tmp/orvek-crypto-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    {
        std::ofstream out(path);
        for (const std::string& r : requests)
            out << r << "\n";
    }
    close(fd);
    std::string cmd = std::string(ORVEK_PYTHON3) + " " + ORVEK_CRYPTO_ORACLE + " " + path;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        text.append(buf, n);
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

std::string hex(const void* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<const unsigned char*>(p)[i];
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

}  // namespace crypto_test
