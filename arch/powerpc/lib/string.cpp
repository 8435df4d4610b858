// The board's string and comparison primitives, with the standard C library's
// meanings. The block copy and fill routines are in copy_32.S.
#include <orvek/string.h>

namespace orvek {

int memcmp(const void* a, const void* b, size_t n)
{
    const auto* p = static_cast<const unsigned char*>(a);
    const auto* q = static_cast<const unsigned char*>(b);
    for (; n; --n, ++p, ++q) {
        // Bytes compare as unsigned, so 0x80 sorts above 0x7f; with n of 0 the loop is skipped and
        // the ranges count as equal.
        if (*p != *q)
            return *p < *q ? -1 : 1;
    }
    return 0;
}

void* memchr(const void* s, int c, size_t n)
{
    const auto* p = static_cast<const unsigned char*>(s);
    for (; n; --n, ++p) {
        // Only the low byte of c counts: 0x141 finds 0x41.
        if (*p == static_cast<unsigned char>(c))
            return const_cast<unsigned char*>(p);
    }
    return nullptr;
}

size_t strlen(const char* s)
{
    const char* p = s;
    while (*p)
        ++p;
    return size_t(p - s);
}

size_t strnlen(const char* s, size_t max)
{
    size_t n = 0;
    // The bound is tested first, so s[max] is never read.
    while (n < max && s[n])
        ++n;
    return n;
}

int strcmp(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x != y)
            return x < y ? -1 : 1;
        // x equals y here, so a zero means both strings ended together.
        if (!x)
            return 0;
    }
}

int strncmp(const char* a, const char* b, size_t n)
{
    for (; n; --n, ++a, ++b) {
        auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            break;
    }
    return 0;
}

char* strchr(const char* s, int c)
{
    for (;; ++s) {
        // Testing for a match before the end lets a c of 0 find the terminator itself.
        if (*s == static_cast<char>(c))
            return const_cast<char*>(s);
        if (!*s)
            return nullptr;
    }
}

char* strrchr(const char* s, int c)
{
    const char* last = nullptr;
    for (;; ++s) {
        if (*s == static_cast<char>(c))
            last = s;
        if (!*s)
            return const_cast<char*>(last);
    }
}

char* strstr(const char* haystack, const char* needle)
{
    size_t n = strlen(needle);
    // Without this, an empty needle in an empty haystack would give null.
    if (!n)
        return const_cast<char*>(haystack);
    for (; *haystack; ++haystack) {
        // Near the end of haystack, strncmp stops at the terminator, which differs from the
        // needle's byte.
        if (*haystack == *needle && !strncmp(haystack, needle, n))
            return const_cast<char*>(haystack);
    }
    return nullptr;
}

char* strcpy(char* dst, const char* src)
{
    char* d = dst;
    // The test follows the assignment, so the terminator is copied too.
    while ((*d++ = *src++))
        ;
    return dst;
}

char* strncpy(char* dst, const char* src, size_t n)
{
    size_t i = 0;
    for (; i < n && src[i]; ++i)
        dst[i] = src[i];
    // Zeros fill the rest: "abc" with n of 5 gets two, with n of 3 none, leaving dst unterminated.
    for (; i < n; ++i)
        dst[i] = '\0';
    return dst;
}

char* strcat(char* dst, const char* src)
{
    // dst needs room for both strings and one terminator.
    strcpy(dst + strlen(dst), src);
    return dst;
}

}  // namespace orvek
