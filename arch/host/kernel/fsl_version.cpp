// The simulated board's processor and system version registers: an e500v2
// core in a P1020 by default, changed by tests that need another chip.
#include <orvek/arch/fsl_soc.h>
#include <orvek/host/platform.h>

namespace orvek {

u32 host_cpu_pvr = 0x80211051;
u32 host_cpu_svr = 0x80e40010;

u32 fsl_read_pvr() { return host_cpu_pvr; }
u32 host_cpu_mcar;

u32 fsl_read_svr() { return host_cpu_svr; }
u32 fsl_read_mcar() { return host_cpu_mcar; }

}  // namespace orvek
