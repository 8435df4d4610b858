// Address texts as a strict reader (python3's ipaddress, the C library's
// inet_pton) reads them: the forms in which this system's address parsers
// knowingly accept more are rewritten into the form the strict reader
// takes the same way. Shared by the parser tests and the fuzz target.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            return parts;
        start = p + 1;
    }
}

inline std::string join(const std::vector<std::string>& parts, char sep)
{
    std::string s;
    for (size_t i = 0; i < parts.size(); i++)
        s += (i ? std::string(1, sep) : "") + parts[i];
    return s;
}

// Strips leading zeros from a group of digits ("007" -> "7"), keeping one.
inline std::string strip_zeros(const std::string& g, size_t keep)
{
    size_t i = 0;
    while (g.size() - i > keep && g[i] == '0')
        i++;
    return g.substr(i);
}

inline bool all_of(const std::string& g, const char* set)
{
    return !g.empty() && g.find_first_not_of(set) == std::string::npos;
}

// The listed differences from the reference, rewritten into the form it
// reads the same way:
// - decimal groups may carry leading zeros (IPv4 and an IPv6 IPv4 tail);
// - hexadecimal groups may carry leading zeros beyond four digits;
// - a double colon may stand for no group at all (eight groups besides it);
// - IPv4 text, alone or as an IPv6 tail, ends at a colon, ignoring what
//   follows.
inline std::string reference_form(int family, const std::string& text)
{
    auto dotted = [](const std::string& t) {
        std::vector<std::string> g = split(t, '.');
        for (std::string& x : g)
            if (all_of(x, "0123456789"))
                x = strip_zeros(x, 1);
        return join(g, '.');
    };
    if (family == 4) {
        size_t colon = text.find(':');
        return dotted(colon == std::string::npos ? text : text.substr(0, colon));
    }
    std::string t = text;
    size_t dot = t.find('.');
    if (dot != std::string::npos) {
        size_t colon = t.find(':', dot);
        if (colon != std::string::npos)
            t = t.substr(0, colon);
    }
    std::vector<std::string> g = split(t, ':');
    int groups = 0;
    for (std::string& x : g) {
        if (x.find('.') != std::string::npos) {
            x = dotted(x);
            groups += 2;
        } else if (all_of(x, "0123456789abcdefABCDEF")) {
            if (x.size() > 4)
                x = strip_zeros(x, 4);
            groups++;
        }
    }
    t = join(g, ':');
    size_t dc = t.find("::");
    if (groups == 8 && dc != std::string::npos) {
        if (dc == 0)
            t = t.substr(2);
        else if (dc + 2 == t.size())
            t = t.substr(0, dc);
        else
            t = t.substr(0, dc) + t.substr(dc + 1);
    }
    return t;
}

}  // namespace testsupport
