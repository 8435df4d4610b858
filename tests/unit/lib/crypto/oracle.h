// Runs oracle.py over a batch of requests and returns its result lines.
#pragma once

#include <string>
#include <vector>

namespace crypto_test {

std::vector<std::string> oracle(const std::vector<std::string>& requests);
std::string hex(const void* p, size_t n);

}  // namespace crypto_test
