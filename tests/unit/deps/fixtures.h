// Loading the compression fixtures. Every buffer is a heap block of exactly
// the data's size, so AddressSanitizer reports any read past its end.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "support/read_rest.h"

namespace deps_test {

using bytes = std::vector<std::uint8_t>;

inline bytes fixture(const std::string& name)
{
    std::ifstream in(std::string(ORVEK_TEST_FIXTURES) + "/" + name, std::ios::binary);
    bytes b = test_support::read_rest<bytes>(in);
    b.shrink_to_fit();
    return b;
}

// The first `n` bytes of `b` in a block of their own.
inline bytes prefix(const bytes& b, std::size_t n) { return bytes(b.begin(), b.begin() + long(n)); }

}  // namespace deps_test
