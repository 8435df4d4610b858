// Device register access on the simulated board. Accesses to mapped device
// ranges are routed to register-level models; every access is in the board's
// byte order (big-endian registers unless the accessor says little-endian).
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

u32 host_mmio_read(const volatile void* addr, unsigned size);
void host_mmio_write(volatile void* addr, unsigned size, u32 value);

// ioremap (<orvek/io.h>) hands out windows of the device bus: accesses through
// a window reach the device model registered for that physical range; an
// access outside every model fails loudly.

// Copies to and from device memory, one byte access at a time through the
// models.
inline void _memcpy_fromio(void* dest, const volatile void __iomem* src, unsigned long n)
{
    auto* d = static_cast<u8*>(dest);
    auto* s = static_cast<const volatile u8*>(src);
    for (unsigned long i = 0; i < n; ++i)
        d[i] = u8(host_mmio_read(s + i, 1));
}
inline void _memcpy_toio(volatile void __iomem* dest, const void* src, unsigned long n)
{
    auto* d = static_cast<volatile u8*>(dest);
    auto* s = static_cast<const u8*>(src);
    for (unsigned long i = 0; i < n; ++i)
        host_mmio_write(d + i, 1, s[i]);
}

inline u8 in_8(const volatile u8* a) { return u8(host_mmio_read(a, 1)); }
inline void out_8(volatile u8* a, u8 v) { host_mmio_write(a, 1, v); }
inline u16 in_be16(const volatile u16* a) { return u16(host_mmio_read(a, 2)); }
inline void out_be16(volatile u16* a, u16 v) { host_mmio_write(a, 2, v); }
inline u32 in_be32(const volatile u32* a) { return host_mmio_read(a, 4); }
inline void out_be32(volatile u32* a, u32 v) { host_mmio_write(a, 4, v); }
inline u16 in_le16(const volatile u16* a) { return __builtin_bswap16(u16(host_mmio_read(a, 2))); }
inline void out_le16(volatile u16* a, u16 v) { host_mmio_write(a, 2, __builtin_bswap16(v)); }
inline u32 in_le32(const volatile u32* a) { return __builtin_bswap32(host_mmio_read(a, 4)); }
inline void out_le32(volatile u32* a, u32 v) { host_mmio_write(a, 4, __builtin_bswap32(v)); }

// One byte of I/O port `port` in the board's port space: true with the byte
// at *val, false when no port space exists or the access faulted. The
// simulated board's port space is a test's model (host_port_space,
// <orvek/host/platform.h>); without one every access faults.
bool arch_port_read8(unsigned long port, u8* val);
// Writes one byte to the port: false when no port space exists or the access
// faulted.
bool arch_port_write8(unsigned long port, u8 val);
// The same for 16- and 32-bit ports, little-endian on the bus as PCI's are;
// the value is in processor order.
bool arch_port_read16(unsigned long port, u16* val);
bool arch_port_read32(unsigned long port, u32* val);
bool arch_port_write16(unsigned long port, u16 val);
bool arch_port_write32(unsigned long port, u32 val);

}  // namespace orvek
