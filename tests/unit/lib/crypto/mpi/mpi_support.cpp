/*
 * Fills limb arrays straight from literals, prints numbers back in the same literal form and makes
 * random literals, so one string can serve both as a library operand and as part of a request to a
 * Python script. Requests travel one per line through a temporary file, and run_oracle hands back
 * one line of script output for each. Results can be compared as text because str prints no
 * leading zero digits.
 */
#include "mpi_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace mpitest {

orvek::mpi* make(const std::string& literal)
{
    std::string s = literal;
    bool negative = !s.empty() && s[0] == '-';
    if (negative)
        s.erase(0, 1);
    std::vector<orvek::u32> limbs;
    if (s.rfind("0x", 0) == 0) {
        s.erase(0, 2);
        // Digits are cut off in eights from the right, so the lowest limb comes first: "123456789"
        // gives 0x23456789, then 1.
        for (size_t end = s.size(); end > 0;) {
            size_t begin = end >= 8 ? end - 8 : 0;
            limbs.push_back(orvek::u32(std::stoul(s.substr(begin, end - begin), nullptr, 16)));
            end = begin;
        }
    } else {
        // A decimal literal must fit 64 bits; 12 gives the limbs {12, 0}, and the loop below drops
        // the zero.
        unsigned long long v = std::stoull(s);
        limbs = {orvek::u32(v), orvek::u32(v >> 32)};
    }
    while (!limbs.empty() && limbs.back() == 0)
        limbs.pop_back();
    orvek::mpi* a = orvek::mpi_alloc(unsigned(limbs.size()));
    if (!a)
        return nullptr;  // a refused allocation in a refusal test
    for (size_t i = 0; i < limbs.size(); ++i)
        a->d[i] = limbs[i];
    a->nlimbs = int(limbs.size());
    // "-0x0" gives a number with no limbs whose sign is still set.
    a->sign = negative;
    return a;
}

std::string str(orvek::mpi* a)
{
    // Zero top limbs are skipped without changing the number, so an unnormalised result prints
    // correctly too.
    int n = a->nlimbs;
    while (n > 0 && a->d[n - 1] == 0)
        --n;
    if (!n)
        return "0x0";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", a->d[n - 1]);
    std::string s = buf;
    for (int i = n - 2; i >= 0; --i) {
        // Limbs below the top keep their zeros: {5, 1} prints as 0x100000005.
        std::snprintf(buf, sizeof buf, "%08x", a->d[i]);
        s += buf;
    }
    return (a->sign ? "-0x" : "0x") + s;
}

std::string random_literal_limbs(std::mt19937& rng, int nlimbs, bool negative)
{
    if (!nlimbs)
        return "0x0";
    std::string s = negative ? "-0x" : "0x";
    char buf[16];
    int pattern = int(rng() % 4);
    for (int i = nlimbs - 1; i >= 0; --i) {
        orvek::u32 limb = rng();
        // All-ones and zero limbs make long carry and borrow chains.
        if (pattern == 1 && rng() % 2)
            limb = 0xffffffffu;
        else if (pattern == 2 && rng() % 2)
            limb = 0;
        // The top limb must not be zero, or the literal would have fewer than nlimbs limbs.
        if (i == nlimbs - 1 && !limb)
            limb = 1 + rng() % 0xffff;
        // Canonical literals: no leading zero digits.
        std::snprintf(buf, sizeof buf, i == nlimbs - 1 ? "%x" : "%08x", limb);
        s += buf;
    }
    return s;
}

std::string random_literal(std::mt19937& rng, int max_limbs, bool allow_negative)
{
    int n = int(rng() % unsigned(max_limbs + 1));
    return random_literal_limbs(rng, n, allow_negative && (rng() & 1));
}

std::vector<std::string> oracle(const std::vector<std::string>& requests) { return run_oracle(ORVEK_MPI_ORACLE, requests); }

std::vector<std::string> ec_oracle(const std::vector<std::string>& requests) { return run_oracle(ORVEK_EC_ORACLE, requests); }

std::vector<std::string> run_oracle(const char* script, const std::vector<std::string>& requests)
{
    char path[] = "/tmp/orvek-mpi-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    {
        std::ofstream out(path);
        for (const std::string& r : requests)
            out << r << "\n";
    }
    close(fd);
    std::string cmd = std::string(ORVEK_PYTHON3) + " " + script + " " + path;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    // pclose closes the pipe, so all the output has to be read first.
    while (size_t n = fread(buf, 1, sizeof buf, p))
        text.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << text;
    unlink(path);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    EXPECT_EQ(lines.size(), requests.size());
    // After a count mismatch callers can still index by request; missing answers are empty
    // strings.
    lines.resize(requests.size());
    return lines;
}

}  // namespace mpitest
