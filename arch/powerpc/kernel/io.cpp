// Copies to, from and within device memory, and the string forms of the
// register accessors. `sync` orders everything; `eieio` keeps device accesses
// in program order. These barriers are the whole ordering contract: callers
// add none of their own.
#include <orvek/arch/io.h>

namespace orvek {

namespace {

inline void io_sync() { __asm__ __volatile__("sync" : : : "memory"); }
inline void io_eieio() { __asm__ __volatile__("eieio" : : : "memory"); }

// Makes the processor wait until the load that produced the value is done.
inline void io_wait_for(u32 value) { __asm__ __volatile__("twi 0,%0,0\n isync" : : "r"(value) : "memory"); }

bool io_word_aligned(const volatile void* a, const volatile void* b)
{
    return ((reinterpret_cast<unsigned long>(a) | reinterpret_cast<unsigned long>(b)) & 3) == 0;
}

}  // namespace

void _memset_io(volatile void __iomem* addr, int c, unsigned long n)
{
    auto* p = static_cast<volatile u8*>(addr);
    const u8 byte = static_cast<u8>(c);
    const u32 word = byte * 0x01010101u;
    io_sync();
    while (n && (reinterpret_cast<unsigned long>(p) & 3)) {
        *p++ = byte;
        --n;
    }
    while (n >= 4) {
        *reinterpret_cast<volatile u32*>(p) = word;
        p += 4;
        n -= 4;
    }
    while (n) {
        *p++ = byte;
        --n;
    }
    io_sync();
}

void _memcpy_fromio(void* dest, const volatile void __iomem* src, unsigned long n)
{
    auto* d = static_cast<u8*>(dest);
    auto* s = static_cast<const volatile u8*>(src);
    io_sync();
    while (n && !io_word_aligned(d, s)) {
        *d++ = *s++;
        io_eieio();
        --n;
    }
    while (n >= 4) {
        *reinterpret_cast<u32*>(d) = *reinterpret_cast<const volatile u32*>(s);
        io_eieio();
        d += 4;
        s += 4;
        n -= 4;
    }
    while (n) {
        *d++ = *s++;
        io_eieio();
        --n;
    }
    io_sync();
}

void _memcpy_toio(volatile void __iomem* dest, const void* src, unsigned long n)
{
    auto* d = static_cast<volatile u8*>(dest);
    auto* s = static_cast<const u8*>(src);
    io_sync();
    while (n && !io_word_aligned(d, s)) {
        *d++ = *s++;
        --n;
    }
    while (n >= 4) {
        *reinterpret_cast<volatile u32*>(d) = *reinterpret_cast<const u32*>(s);
        d += 4;
        s += 4;
        n -= 4;
    }
    while (n) {
        *d++ = *s++;
        --n;
    }
    io_sync();
}

namespace {

// Reads count items from one register; the last load is complete on return.
template <typename T>
void io_string_in(const volatile T* port, T* buf, long count)
{
    if (count <= 0)
        return;
    io_sync();
    T last = 0;
    for (long i = 0; i + 1 < count; i += 2) {
        buf[i] = *port;
        io_eieio();
        buf[i + 1] = last = *port;
        io_eieio();
    }
    if (count & 1) {
        buf[count - 1] = last = *port;
        io_eieio();
    }
    io_wait_for(last);
}

// Writes count items to one register, with no barrier between the stores.
template <typename T>
void io_string_out(volatile T* port, const T* buf, long count)
{
    if (count <= 0)
        return;
    io_sync();
    long i = 0;
    for (; i + 4 <= count; i += 4) {
        *port = buf[i];
        *port = buf[i + 1];
        *port = buf[i + 2];
        *port = buf[i + 3];
    }
    for (; i < count; ++i)
        *port = buf[i];
    io_sync();
}

}  // namespace

void _insb(const volatile u8 __iomem* port, void* buf, long count)
{
    io_string_in(port, static_cast<u8*>(buf), count);
}
void _insw_ns(const volatile u16 __iomem* port, void* buf, long count)
{
    io_string_in(port, static_cast<u16*>(buf), count);
}
void _insl_ns(const volatile u32 __iomem* port, void* buf, long count)
{
    io_string_in(port, static_cast<u32*>(buf), count);
}
void _outsb(volatile u8 __iomem* port, const void* buf, long count)
{
    io_string_out(port, static_cast<const u8*>(buf), count);
}
void _outsw_ns(volatile u16 __iomem* port, const void* buf, long count)
{
    io_string_out(port, static_cast<const u16*>(buf), count);
}
void _outsl_ns(volatile u32 __iomem* port, const void* buf, long count)
{
    io_string_out(port, static_cast<const u32*>(buf), count);
}

}  // namespace orvek
