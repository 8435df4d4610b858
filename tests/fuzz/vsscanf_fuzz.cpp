// Formatted scanning with a mutated format over a mutated input. Every
// conversion gets its own destination, as large as anything the input can
// fill (the longest string the input holds, with its terminator, or the
// widest number), so that a write past what the format allows is caught.
#include <orvek/sprintf.h>

#include <cstdarg>
#include <type_traits>
#include <vector>

#include "fuzz_support.h"

namespace orvek {
namespace {

static_assert(std::is_same_v<va_list, char*> && sizeof(void*) == 4, "a 32-bit x86 va_list");

}  // namespace

int fuzz_input(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return -1;
    fuzz::quiet_log();
    auto fmt = fuzz::exact_str(data, size);
    size_t used = strlen(fmt.get()) + 1;
    auto input = used < size ? fuzz::exact_str(data + used, size - used) : fuzz::exact_str(data, 0);

    // One destination per conversion the format can hold.
    size_t convs = 1;
    for (const char* p = fmt.get(); *p; ++p)
        convs += *p == '%';
    size_t room = strlen(input.get()) + 1;
    room = room < sizeof(u64) ? sizeof(u64) : room;
    std::vector<std::unique_ptr<u64[]>> dest;
    std::vector<u32> words;
    for (size_t i = 0; i < convs; ++i) {
        dest.emplace_back(new u64[(room + 7) / 8]());
        words.push_back(u32(reinterpret_cast<uintptr_t>(dest.back().get())));
    }
    va_list ap = reinterpret_cast<char*>(words.data());
    int n = vsscanf(input.get(), fmt.get(), ap);
    if (n < 0 || size_t(n) > convs)
        __builtin_trap();
    return 0;
}

}  // namespace orvek

int fuzz::test_one_input(const uint8_t* data, size_t size) { return orvek::fuzz_input(data, size); }
