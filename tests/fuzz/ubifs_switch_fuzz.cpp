// UBIFS's debug-switch values on fuzzed texts: written to one of the six
// global switch files in debugfs through the file's own write operation,
// read back, and handed straight to the value parser from user memory and
// from an unmapped user address. Only a first byte of "1" or "0" is a
// value; the write then returns the whole count and the switch reads back
// as that digit and a newline; anything else is -EINVAL and leaves the
// switch as it was.
//
// Input: a byte choosing the switch file, then the text (at most one page).
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug.h"
#include "fuzz_boot.h"
#include "lib/debugfs_files.h"

namespace orvek {
namespace {

struct switch_input {
    const u8* data;
    size_t size;
};

constexpr struct {
    const char* file;
    u8 bit;
} switches[] = {
    {"ubifs/chk_general", UBIFS_DBG_CHK_GEN}, {"ubifs/chk_index", UBIFS_DBG_CHK_INDEX},
    {"ubifs/chk_orphans", UBIFS_DBG_CHK_ORPH}, {"ubifs/chk_lprops", UBIFS_DBG_CHK_LPROPS},
    {"ubifs/chk_fs", UBIFS_DBG_CHK_FS},        {"ubifs/tst_recovery", UBIFS_DBG_TST_RCVRY},
};

void one(void* arg)
{
    auto* in = static_cast<switch_input*>(arg);
    if (in->size < 1 || in->size - 1 > debugfs_files::UBUF_SIZE)
        return;
    const auto& sw = switches[in->data[0] % (sizeof switches / sizeof switches[0])];
    const char* text = reinterpret_cast<const char*>(in->data + 1);
    size_t count = in->size - 1;
    int want = count && (text[0] == '0' || text[0] == '1') ? text[0] - '0' : -EINVAL;

    u8 before = ubifs_dbg_switches;
    ssize_t r = debugfs_files::write_file(sw.file, text, count);
    if (want < 0) {
        if (r != -EINVAL || ubifs_dbg_switches != before)
            std::abort();
    } else {
        u8 expect = want ? u8(before | sw.bit) : u8(before & ~sw.bit);
        if (r != ssize_t(count) || ubifs_dbg_switches != expect)
            std::abort();
    }
    char back[8] = {};
    ssize_t n = debugfs_files::read_file(sw.file, back, sizeof back);
    bool on = ubifs_dbg_switches & sw.bit;
    if (n != 2 || back[0] != (on ? '1' : '0') || back[1] != '\n')
        std::abort();

    {
        debugfs_files::user_window w;
        if (copy_to_user(w.buf(), text, count))
            std::abort();
        if (ubifs_dbg_parse_switch(w.buf(), count) != want)
            std::abort();
        // An address no page backs: the copy fails (an empty copy does
        // not, and finds no value).
        const char __user* bad = reinterpret_cast<const char __user*>(debugfs_files::UBUF + 0x100000);
        if (ubifs_dbg_parse_switch(bad, count) != (count ? -EFAULT : -EINVAL))
            std::abort();
    }
    ubifs_dbg_switches = 0;
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    orvek::switch_input in{data, size};
    fuzz::run_in_kernel(orvek::one, &in);
    return 0;
}
