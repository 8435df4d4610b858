// What the LZO1X compressor and its decoder share of the lzo-rle stream: a
// run-length instruction stands for at least MIN_ZERO_RUN zero bytes, and
// the count it carries is the run's length less that.
#pragma once

#include <cstddef>

namespace orvek {

constexpr size_t MIN_ZERO_RUN = 4;

}  // namespace orvek
