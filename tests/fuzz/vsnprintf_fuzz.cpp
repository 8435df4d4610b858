// Formatted printing with a mutated format and mutated argument values:
// vsnprintf and vscnprintf into a destination of mutated size, and the
// packed form (vbin_printf, then bstr_printf from the packed words).
//
// The argument list is what a correct caller passes for the format: its
// conversions are read with the engine's own decoder, each gets a value of
// its type, and each pointer conversion that reads memory gets an object it
// may read (a string, a resource, or a block of mutated bytes as large as
// any width the format can ask for). Formats whose extensions need kernel
// objects this target does not make (device nodes, dentries, files, block
// devices, nested formats) are left out.
#include <orvek/ioport.h>
#include <orvek/sprintf.h>

#include <cstdarg>
#include <type_traits>
#include <vector>

#include "fuzz_support.h"
#include "vsprintf_internal.h"

namespace orvek {
namespace {

// The argument list is built as the 32-bit x86 calling convention lays out
// variable arguments: consecutive 4-byte words, a 64-bit value in two.
static_assert(std::is_same_v<va_list, char*> && sizeof(void*) == 4, "a 32-bit x86 va_list");

constexpr int MAX_WIDTH = 2048;
constexpr size_t BLOCK_SIZE = 2 * MAX_WIDTH + 64;

struct arg_source {
    const uint8_t* data;
    size_t size;
    u32 word()
    {
        u32 w = 0;
        for (int i = 0; i < 4 && size; ++i, ++data, --size)
            w |= u32(*data) << (8 * i);
        return w;
    }
};

struct call {
    std::vector<u32> words;
    std::vector<std::unique_ptr<char[]>> strings;
    std::vector<std::unique_ptr<resource>> resources;
    std::unique_ptr<u8[]> block;
};

void push_ptr(call& c, const void* p) { c.words.push_back(u32(reinterpret_cast<uintptr_t>(p))); }

const char* make_string(call& c, arg_source& src)
{
    size_t n = src.word() % 40;
    n = n < src.size ? n : src.size;
    std::unique_ptr<char[]> s(new char[n + 1]);
    memcpy(s.get(), src.data, n);
    s[n] = '\0';
    src.data += n;
    src.size -= n;
    c.strings.push_back(std::move(s));
    return c.strings.back().get();
}

// Builds the words for fmt; false when the format is one this target leaves
// out.
bool build_args(const char* fmt, arg_source& src, call& c)
{
    c.block.reset(new u8[BLOCK_SIZE]);
    size_t fill = src.size < BLOCK_SIZE - 1 ? src.size : BLOCK_SIZE - 1;
    memset(c.block.get(), 0, BLOCK_SIZE);
    memcpy(c.block.get(), src.data, fill);

    format_spec spec = {};
    while (*fmt) {
        fmt += format_decode(fmt, &spec);
        switch (spec.type) {
        case FORMAT_TYPE_NONE:
        case FORMAT_TYPE_PERCENT_CHAR:
            break;
        case FORMAT_TYPE_INVALID:
            return true;
        case FORMAT_TYPE_WIDTH:
        case FORMAT_TYPE_PRECISION:
            c.words.push_back(u32(int(src.word() % (2 * MAX_WIDTH + 1)) - MAX_WIDTH));
            break;
        case FORMAT_TYPE_STR:
            push_ptr(c, make_string(c, src));
            break;
        case FORMAT_TYPE_LONG_LONG:
            c.words.push_back(src.word());
            c.words.push_back(src.word());
            break;
        case FORMAT_TYPE_PTR:
            if (spec.field_width > MAX_WIDTH || spec.precision > MAX_WIDTH)
                return false;
            switch (*fmt) {
            case 'O':
            case 'f':
            case 'd':
            case 'D':
            case 'g':
            case 'V':
                return false;
            case 'R':
            case 'r': {
                auto r = std::make_unique<resource>();
                r->start = src.word();
                r->end = src.word();
                r->flags = src.word();
                r->name = make_string(c, src);
                push_ptr(c, r.get());
                c.resources.push_back(std::move(r));
                break;
            }
            case 'u':
            case 'k':
                push_ptr(c, make_string(c, src));
                break;
            case 'h':
            case 'b':
            case 'M':
            case 'm':
            case 'I':
            case 'i':
            case 'E':
            case 'U':
            case '4':
            case 'a':
            case 't':
            case 'G':
            case 'N':
                push_ptr(c, c.block.get());
                break;
            default:
                // Printed as a value, never read through.
                c.words.push_back(src.word());
                break;
            }
            while (vsp_isalnum(u8(*fmt)))
                fmt++;
            break;
        default:
            c.words.push_back(src.word());
            break;
        }
    }
    return true;
}

int call_vsnprintf(char* buf, size_t size, const char* fmt, const call& c)
{
    va_list ap = reinterpret_cast<char*>(const_cast<u32*>(c.words.data()));
    return vsnprintf(buf, size, fmt, ap);
}

}  // namespace

int fuzz_input(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 4096)
        return -1;
    fuzz::quiet_log();
    size_t bufsize = data[0];
    auto fmt = fuzz::exact_str(data + 1, size - 1);
    size_t used = 1 + strlen(fmt.get()) + 1;
    arg_source src{data + (used < size ? used : size), used < size ? size - used : 0};
    call c;
    if (!build_args(fmt.get(), src, c))
        return -1;
    c.words.resize(c.words.size() + 1);  // a list never ends in a partial word

    std::unique_ptr<char[]> out(new char[bufsize ? bufsize : 1]);
    int n = call_vsnprintf(bufsize ? out.get() : nullptr, bufsize, fmt.get(), c);
    if (bufsize && strnlen(out.get(), bufsize) >= bufsize)
        __builtin_trap();  // the result is always terminated
    // The count is the length of the whole output, whatever fitted (a %c
    // of 0 puts a NUL inside it).
    std::unique_ptr<char[]> whole(new char[size_t(n) + 1]);
    if (call_vsnprintf(whole.get(), size_t(n) + 1, fmt.get(), c) != n || whole[n] != '\0')
        __builtin_trap();
    va_list ap = reinterpret_cast<char*>(c.words.data());
    int m = vscnprintf(out.get(), bufsize, fmt.get(), ap);
    if (bufsize ? m > int(bufsize) - 1 || m < 0 : m != 0)
        __builtin_trap();

    static u32 packed[1024];
    ap = reinterpret_cast<char*>(c.words.data());
    int words = vbin_printf(packed, sizeof packed / sizeof packed[0], fmt.get(), ap);
    if (words >= 0 && size_t(words) <= sizeof packed / sizeof packed[0])
        bstr_printf(out.get(), bufsize, fmt.get(), packed);
    return 0;
}

}  // namespace orvek

int fuzz::test_one_input(const uint8_t* data, size_t size) { return orvek::fuzz_input(data, size); }
