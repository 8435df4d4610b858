// The simulated board's I/O-port space: a test's model, or none.
#include <orvek/arch/io.h>
#include <orvek/host/platform.h>

namespace orvek {

// Byte accesses go straight to the model set here, and 16- and 32-bit ones are split into byte
// accesses; while it is null, every access returns false.
const host_port_ops* host_port_space;

bool arch_port_read8(unsigned long port, u8* val) { return host_port_space && host_port_space->read(port, val); }

bool arch_port_write8(unsigned long port, u8 val) { return host_port_space && host_port_space->write(port, val); }

// A wider port is its bytes in order, lowest port first (little-endian).
namespace {

bool read_le(unsigned long port, unsigned width, u32* val)
{
    u32 v = 0;
    for (unsigned i = 0; i < width; i++) {
        u8 b;
        // A failed byte ends the read with *val untouched, though the lower ports have already
        // been read.
        if (!arch_port_read8(port + i, &b))
            return false;
        // Bytes 0x34, then 0x12 give 0x1234; widening first keeps the shift by 24 unsigned.
        v |= u32(b) << (8 * i);
    }
    *val = v;
    return true;
}

bool write_le(unsigned long port, unsigned width, u32 val)
{
    // A refused byte stops the loop, but the lower bytes stay written.
    for (unsigned i = 0; i < width; i++)
        if (!arch_port_write8(port + i, u8(val >> (8 * i))))
            return false;
    return true;
}

}  // namespace

bool arch_port_read16(unsigned long port, u16* val)
{
    u32 v;
    if (!read_le(port, 2, &v))
        return false;
    *val = u16(v);
    return true;
}

bool arch_port_read32(unsigned long port, u32* val) { return read_le(port, 4, val); }
bool arch_port_write16(unsigned long port, u16 val) { return write_le(port, 2, val); }
bool arch_port_write32(unsigned long port, u32 val) { return write_le(port, 4, val); }

}  // namespace orvek
