// The simulated board's I/O-port space: a test's model, or none.
#include <orvek/arch/io.h>
#include <orvek/host/platform.h>

namespace orvek {

const host_port_ops* host_port_space;

bool arch_port_read8(unsigned long port, u8* val) { return host_port_space && host_port_space->read(port, val); }

bool arch_port_write8(unsigned long port, u8 val) { return host_port_space && host_port_space->write(port, val); }

}  // namespace orvek
