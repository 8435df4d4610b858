// Runs a Python reference script over a batch of requests, one per line,
// and returns its result lines, one per request. The requests go through a
// temporary file named on the script's command line; the results come back
// on its output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace testsupport {

inline std::vector<std::string> python_oracle(const char* python, const char* script,
                                              const std::vector<std::string>& requests)
{
    char path[] = "/tmp/orvek-oracle-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (FILE* out = fdopen(fd, "w")) {
        for (const std::string& r : requests) {
            fwrite(r.data(), 1, r.size(), out);
            fputc('\n', out);
        }
        fclose(out);
    }
    std::string cmd = std::string(python) + " " + script + " " + path;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string text;
    if (p) {
        // On the heap: a test may run on a kernel task's small stack.
        std::vector<char> buf(65536);
        while (size_t n = fread(buf.data(), 1, buf.size(), p))
            text.append(buf.data(), n);
        EXPECT_EQ(pclose(p), 0);
    }
    unlink(path);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    EXPECT_EQ(lines.size(), requests.size());
    lines.resize(requests.size());
    return lines;
}

// Bytes as lower-case hex, "-" for none, and back.
inline std::string oracle_hex(const void* data, size_t n)
{
    if (!n)
        return "-";
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        unsigned c = static_cast<const unsigned char*>(data)[i];
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

inline std::vector<unsigned char> oracle_unhex(const std::string& s)
{
    std::vector<unsigned char> b;
    if (s == "-")
        return b;
    auto nibble = [](char c) { return unsigned(c <= '9' ? c - '0' : c - 'a' + 10); };
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back((unsigned char)(nibble(s[i]) << 4 | nibble(s[i + 1])));
    return b;
}

}  // namespace testsupport
