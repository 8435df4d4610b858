// The UBIFS node dump on fuzzed bytes and lengths. Dumps run on nodes that
// failed a check, so they must print whatever they are given without
// reading past the length passed: the node is copied into a heap block of
// exactly that length, which the address sanitizer watches.
//
// Input: a control byte (bit 0: a key format other than the simple one;
// the other bits choose the fan-out that bounds index nodes), then the
// length as a big-endian signed 16-bit number, then the node bytes. A
// length beyond the bytes given is cut to them; a negative one is passed
// as it is, with no bytes.
#include <cstdlib>
#include <cstring>

#include "debug.h"
#include "flash.h"
#include "fuzz_boot.h"
#include "ubifs_info.h"

namespace orvek {
namespace {

struct dump_input {
    const u8* data;
    size_t size;
};

void one(void* arg)
{
    auto* in = static_cast<dump_input*>(arg);
    if (in->size < 3)
        return;
    u8 ctl = in->data[0];
    int len = int(s16(u16(in->data[1] << 8 | in->data[2])));
    const u8* body = in->data + 3;
    size_t avail = in->size - 3;
    if (len > 0 && size_t(len) > avail)
        len = int(avail);

    ubifs_info c{};
    c.leb_size = 65408;
    c.min_io_size = 8;
    c.key_fmt = (ctl & 1) ? 1 : UBIFS_SIMPLE_KEY_FMT;
    c.key_len = UBIFS_SK_LEN;
    c.fanout = 3 + (ctl >> 1) % 126;
    ubifs_init_node_sizes(&c);
    c.ranges_min[UBIFS_IDX_NODE] = UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c.key_len;
    c.ranges_max[UBIFS_IDX_NODE] = UBIFS_IDX_NODE_SZ + (UBIFS_BRANCH_SZ + c.key_len) * c.fanout;

    size_t n = len > 0 ? size_t(len) : 0;
    auto* node = static_cast<u8*>(std::malloc(n));
    if (!node && n)
        std::abort();
    if (n)
        std::memcpy(node, body, n);
    ubifs_dump_node(&c, node, len);
    // The dump changes nothing.
    if (n && std::memcmp(node, body, n))
        std::abort();
    std::free(node);

    // The key formatter on the first 8 bytes, as a key the dumps print.
    if (avail >= 8) {
        ubifs_key key;
        key_read(&c, body, &key);
        char buf[DBG_KEY_BUF_LEN];
        const char* text = dbg_snprintf_key(&c, &key, buf, DBG_KEY_BUF_LEN);
        if (text != buf || std::strlen(buf) >= sizeof buf)
            std::abort();
    }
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
    orvek::dump_input in{data, size};
    fuzz::run_in_kernel(orvek::one, &in);
    return 0;
}
