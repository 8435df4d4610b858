// JFFS2 decompression: the input's first byte picks rtime (even) or lzma
// (odd), the next two give the output size (big-endian, at most 8192), the
// rest is the payload. The output buffer is exactly that size and the
// payload exactly as long as given, so that any read or write past either
// is a sanitizer finding. The result must be 0 or a failure; a fatal stop
// is a finding.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fuzz_boot.h"
#include "jffs2/compr.h"
#include "jffs2/jffs2_fs.h"

namespace orvek {
namespace {

struct fuzz_input {
    u16 type;
    u32 dsize;
    std::vector<u8> payload;
};

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    // Exact-size blocks, never null (as the node reader's buffers are).
    u8* out = new u8[in->dsize];
    u8* payload = new u8[in->payload.size()];
    std::copy(in->payload.begin(), in->payload.end(), payload);
    int ret = jffs2_decompress(nullptr, nullptr, in->type, payload, out, u32(in->payload.size()), in->dsize);
    (void)ret;  // 0, or the compressor's failure
    delete[] payload;
    delete[] out;
    fuzz::settle();
}

void init(void*)
{
    if (jffs2_compressors_init())
        std::abort();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    fuzz::run_in_kernel(orvek::init, nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 3)
        return -1;
    orvek::fuzz_input in;
    in.type = data[0] & 1 ? orvek::JFFS2_COMPR_LZMA : orvek::JFFS2_COMPR_RTIME;
    in.dsize = (orvek::u32(data[1]) << 8 | data[2]) % 8193;
    in.payload.assign(data + 3, data + size);
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
