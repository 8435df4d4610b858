// Bottom-up heap sort. The sift-down walks to a leaf comparing only the two
// children, then climbs back to where the element belongs: about half the
// comparisons of the textbook form.
#include <orvek/sort.h>

namespace orvek {

namespace {

void swap_words_32(void* a, void* b, size_t n)
{
    do {
        n -= 4;
        u32 t = *reinterpret_cast<u32*>(static_cast<char*>(a) + n);
        *reinterpret_cast<u32*>(static_cast<char*>(a) + n) = *reinterpret_cast<u32*>(static_cast<char*>(b) + n);
        *reinterpret_cast<u32*>(static_cast<char*>(b) + n) = t;
    } while (n);
}

// 64-bit units as pairs of 32-bit words: the machine has no 64-bit loads.
void swap_words_64(void* a, void* b, size_t n)
{
    do {
        n -= 8;
        u32* pa = reinterpret_cast<u32*>(static_cast<char*>(a) + n);
        u32* pb = reinterpret_cast<u32*>(static_cast<char*>(b) + n);
        u32 t0 = pa[0], t1 = pa[1];
        pa[0] = pb[0];
        pa[1] = pb[1];
        pb[0] = t0;
        pb[1] = t1;
    } while (n);
}

void swap_bytes(void* a, void* b, size_t n)
{
    do {
        --n;
        char t = static_cast<char*>(a)[n];
        static_cast<char*>(a)[n] = static_cast<char*>(b)[n];
        static_cast<char*>(b)[n] = t;
    } while (n);
}

enum class swap_kind { words64, words32, bytes, custom };

void do_swap(void* a, void* b, size_t size, swap_kind kind, swap_r_func_t swap, const void* priv)
{
    switch (kind) {
    case swap_kind::words64: swap_words_64(a, b, size); break;
    case swap_kind::words32: swap_words_32(a, b, size); break;
    case swap_kind::bytes: swap_bytes(a, b, size); break;
    case swap_kind::custom: swap(a, b, int(size), priv); break;
    }
}

// The parent of the element at byte offset i, without dividing by the size.
size_t parent(size_t i, size_t lsbit, size_t size)
{
    i -= size;
    i -= size & -(i & lsbit);
    return i / 2;
}

struct plain_callbacks {
    cmp_func_t cmp;
    swap_func_t swap;
};

int plain_cmp(const void* a, const void* b, const void* priv)
{
    return static_cast<const plain_callbacks*>(priv)->cmp(a, b);
}

void plain_swap(void* a, void* b, int size, const void* priv)
{
    static_cast<const plain_callbacks*>(priv)->swap(a, b, size);
}

}  // namespace

void sort_r(void* base, size_t num, size_t size, cmp_r_func_t cmp, swap_r_func_t swap, const void* priv)
{
    if (num < 2 || size == 0)
        return;
    swap_kind kind = swap ? swap_kind::custom
                   : size % 8 == 0 ? swap_kind::words64
                   : size % 4 == 0 ? swap_kind::words32
                                   : swap_kind::bytes;
    char* const p = static_cast<char*>(base);
    const size_t lsbit = size & -size;
    size_t a = num / 2 * size;
    size_t n = num * size;

    for (;;) {
        size_t b, c, d;
        if (a) {
            a -= size;  // building the heap
        } else {
            n -= size;  // sorting: move the largest to the end
            if (!n)
                break;
            do_swap(p, p + n, size, kind, swap, priv);
        }
        for (b = a; c = 2 * b + size, (d = c + size) < n;)
            b = cmp(p + c, p + d, priv) >= 0 ? c : d;
        if (d == n)
            b = c;
        while (b != a && cmp(p + a, p + b, priv) >= 0)
            b = parent(b, lsbit, size);
        c = b;
        while (b != a) {
            b = parent(b, lsbit, size);
            do_swap(p + b, p + c, size, kind, swap, priv);
        }
    }
}

void sort(void* base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap)
{
    const plain_callbacks cb = {.cmp = cmp, .swap = swap};
    sort_r(base, num, size, plain_cmp, swap ? plain_swap : nullptr, &cb);
}

}  // namespace orvek
