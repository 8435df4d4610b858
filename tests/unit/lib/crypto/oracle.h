// Runs oracle.py over a batch of requests and returns its result lines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <orvek/types.h>

#include "lib/test_support.h"

namespace crypto_test {

std::vector<std::string> oracle(const std::vector<std::string>& requests);
using libtest::hex;

// The bytes a string of hexadecimal digit pairs spells.
inline std::vector<orvek::u8> unhex(const std::string& s)
{
    std::vector<orvek::u8> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(orvek::u8(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace crypto_test
