// Shared pieces of the LZO tests: the corpus, exact-size buffers (so that
// AddressSanitizer reports a read or write past either end) and the bridge
// to liblzo2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/lzo.h>

namespace lzo_test {

using bytes = std::vector<std::uint8_t>;

struct sample {
    std::string name;
    bytes data;
};

// Empty input, 1 to 20 bytes, zeros, text, an ELF binary, random bytes,
// sizes around the block size and repeats at the distances where the
// encodings change.
const std::vector<sample>& corpus();

// Runs lzo_oracle.py over a batch of requests (see the script) and returns
// its result lines.
std::vector<std::string> oracle(const std::vector<std::string>& requests);
std::string hex(const bytes& b);
bytes unhex(const std::string& s);

// Our compressor's output, from a worst-case buffer.
bytes compress(const bytes& in, int version);

// Decodes into an exact heap block of `capacity` bytes; *produced gets the
// produced length and out the bytes up to it.
int decompress(const bytes& in, size_t capacity, bytes* out, size_t* produced = nullptr);

}  // namespace lzo_test
