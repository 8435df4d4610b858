// The rest of an open file, read in blocks. Building a container from
// stream iterators reads a byte at a time, which under the sanitizers took
// seconds for a flash or board image of some megabytes, read again by every
// case that starts from it.
#pragma once

#include <cstddef>
#include <istream>

namespace test_support {

// What is left of IN, as a container of bytes (std::vector<u8>,
// std::vector<char>, std::string, ...). Like the stream iterators, it reads
// the stream's buffer directly and leaves the stream's state as it was.
template <typename C> C read_rest(std::istream& in)
{
    static_assert(sizeof(typename C::value_type) == 1, "a container of bytes");
    // Straight into the container: a test may read on a kernel task's stack,
    // which has no room for a block of this size.
    constexpr std::size_t block = 1 << 16;
    C out;
    for (;;) {
        std::size_t at = out.size();
        out.resize(at + block);
        std::streamsize n = in.rdbuf()->sgetn(reinterpret_cast<char*>(out.data() + at), block);
        out.resize(at + static_cast<std::size_t>(n > 0 ? n : 0));
        if (n <= 0)
            return out;
    }
}

}  // namespace test_support
