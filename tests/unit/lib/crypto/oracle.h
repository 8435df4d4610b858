// Runs oracle.py over a batch of requests and returns its result lines.
#pragma once

#include <string>
#include <vector>

#include "lib/test_support.h"

namespace crypto_test {

std::vector<std::string> oracle(const std::vector<std::string>& requests);
using libtest::hex;

}  // namespace crypto_test
