// The link-time wraps of this executable: the allocator entry points of the
#include <cerrno>
// fault-injection library, kvmalloc, and XDP receive-queue registration.
#include "dev_support.h"
#include "lib/fault_inject.h"

// orvek::kvmalloc_node(size_t, gfp_t, int)
ORVEK_WRAP(void*, _ZN5orvek13kvmalloc_nodeEjNS_5gfp_tEi, (unsigned size, orvek::gfp_t f, int node),
           (size, f, node))

extern "C" int __real__ZN5orvek16xdp_rxq_info_regEPNS_12xdp_rxq_infoEPNS_10net_deviceEjj(
    orvek::xdp_rxq_info* rxq, orvek::net_device* dev, unsigned index, unsigned napi_id);
// The linker's wrap option sends calls for the plain symbol here and leaves the genuine function
// reachable under the __real_ name, so the mangled names have to match the signature exactly.
extern "C" int __wrap__ZN5orvek16xdp_rxq_info_regEPNS_12xdp_rxq_infoEPNS_10net_deviceEjj(
    orvek::xdp_rxq_info* rxq, orvek::net_device* dev, unsigned index, unsigned napi_id)
{
    // A negative setting disables the failure, and is tested before the cast because -1 would
    // otherwise turn into a huge valid index. A setting of 2 lets queues 0 and 1 register and
    // refuses queue 2.
    if (devtest::xdp_fail_index >= 0 && unsigned(devtest::xdp_fail_index) == index)
        return -ENOMEM;
    return __real__ZN5orvek16xdp_rxq_info_regEPNS_12xdp_rxq_infoEPNS_10net_deviceEjj(rxq, dev, index, napi_id);
}

void devtest::fail_allocs_after(int pass, int fails) { fault::fail_after(pass, fails); }
void devtest::stop_failing_allocs() { fault::stop_failing(); }
int devtest::allocs_refused() { return fault::refused; }

// orvek::bitmap_zalloc(unsigned, gfp_t)
extern "C" unsigned long* __real__ZN5orvek13bitmap_zallocEjNS_5gfp_tE(unsigned nbits, orvek::gfp_t f);
extern "C" unsigned long* __wrap__ZN5orvek13bitmap_zallocEjNS_5gfp_tE(unsigned nbits, orvek::gfp_t f)
{
    // Fires once: the flag is cleared before the failure is returned, so the next bitmap
    // allocation goes through.
    if (devtest::fail_next_bitmap) {
        devtest::fail_next_bitmap = false;
        return nullptr;
    }
    return __real__ZN5orvek13bitmap_zallocEjNS_5gfp_tE(nbits, f);
}
