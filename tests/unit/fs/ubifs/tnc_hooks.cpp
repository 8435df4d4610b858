// The tree tests' hooks: the dirt the tree reports per LEB (only recorded
// when no LEB properties are loaded), the clock it reads and a call before
// each volume read.
#include <orvek/time.h>

#include "lpt.h"
#include "tnc_rig.h"

extern "C" int __real__ZN5orvek19ubifs_update_one_lpEPNS_10ubifs_infoEiiiii(orvek::ubifs_info* c, int lnum, int free,
                                                                            int dirty, int flags_set, int flags_clean);
extern "C" orvek::time64_t __real__ZN5orvek17ktime_get_secondsEv();
extern "C" int __real__ZN5orvek12ubi_leb_readEPNS_15ubi_volume_descEiPciii(orvek::ubi_volume_desc* desc, int lnum,
                                                                          char* buf, int offset, int len, int check);

using namespace tnctest;

extern "C" int __wrap__ZN5orvek19ubifs_update_one_lpEPNS_10ubifs_infoEiiiii(orvek::ubifs_info* c, int lnum, int free,
                                                                            int dirty, int flags_set, int flags_clean)
{
    if (hooks.record_dirt && free == orvek::LPROPS_NC)
        hooks.dirt[lnum] += dirty;
    if (hooks.fail_dirt)
        return hooks.fail_dirt;
    // A tree test's file system has no LEB properties loaded: the dirt is
    // only recorded.
    if (!c->ltab)
        return 0;
    return __real__ZN5orvek19ubifs_update_one_lpEPNS_10ubifs_infoEiiiii(c, lnum, free, dirty, flags_set, flags_clean);
}

extern "C" orvek::time64_t __wrap__ZN5orvek17ktime_get_secondsEv()
{
    if (hooks.fake_time)
        return hooks.now;
    return __real__ZN5orvek17ktime_get_secondsEv();
}

extern "C" int __wrap__ZN5orvek12ubi_leb_readEPNS_15ubi_volume_descEiPciii(orvek::ubi_volume_desc* desc, int lnum,
                                                                          char* buf, int offset, int len, int check)
{
    if (hooks.on_read) {
        auto hook = hooks.on_read;
        hook(lnum, offset);
    }
    return __real__ZN5orvek12ubi_leb_readEPNS_15ubi_volume_descEiPciii(desc, lnum, buf, offset, len, check);
}
