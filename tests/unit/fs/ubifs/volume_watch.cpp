// The watch on the volume writes and atomic changes UBIFS makes.
#include "ubifs_rig.h"

// Wraps two UBI calls through the linker's --wrap symbols, so the names must match the mangled C++
// ones exactly. Each call is recorded if asked, may then fail with -EIO or be swallowed as a
// success, and otherwise reaches the __real_ function. The switches and the call count are shared
// in vwatch.
extern "C" int __real__ZN5orvek13ubi_leb_writeEPNS_15ubi_volume_descEiPKvii(orvek::ubi_volume_desc* desc, int lnum,
                                                                            const void* buf, int offset, int len);
extern "C" int __real__ZN5orvek14ubi_leb_changeEPNS_15ubi_volume_descEiPKvi(orvek::ubi_volume_desc* desc, int lnum,
                                                                            const void* buf, int len);

using namespace ubifstest;

namespace {

bool fail_this_one(int lnum)
{
    if (vwatch.on_write)
        vwatch.on_write(lnum);
    // The count moves only while fail_at is not negative. With fail_at 0 the first call fails and
    // leaves seen at 1, so later calls pass.
    return vwatch.fail_at >= 0 && vwatch.seen++ == vwatch.fail_at;
}

}  // namespace

extern "C" int __wrap__ZN5orvek13ubi_leb_writeEPNS_15ubi_volume_descEiPKvii(orvek::ubi_volume_desc* desc, int lnum,
                                                                            const void* buf, int offset, int len)
{
    if (vwatch.record) {
        auto p = static_cast<const orvek::u8*>(buf);
        // Copied before the failure check, so failed and swallowed writes are listed too.
        vwatch.writes.push_back({lnum, offset, len, std::vector<orvek::u8>(p, p + len)});
    }
    if (fail_this_one(lnum))
        return -EIO;
    if (vwatch.swallow)
        return 0;
    return __real__ZN5orvek13ubi_leb_writeEPNS_15ubi_volume_descEiPKvii(desc, lnum, buf, offset, len);
}

extern "C" int __wrap__ZN5orvek14ubi_leb_changeEPNS_15ubi_volume_descEiPKvi(orvek::ubi_volume_desc* desc, int lnum,
                                                                            const void* buf, int len)
{
    if (vwatch.record) {
        auto p = static_cast<const orvek::u8*>(buf);
        // Offset -1 tells a whole-LEB change from a write at offset 0.
        vwatch.writes.push_back({lnum, -1, len, std::vector<orvek::u8>(p, p + len)});
    }
    if (fail_this_one(lnum))
        return -EIO;
    if (vwatch.swallow)
        return 0;
    return __real__ZN5orvek14ubi_leb_changeEPNS_15ubi_volume_descEiPKvi(desc, lnum, buf, len);
}
