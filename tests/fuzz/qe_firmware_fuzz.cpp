// QE microcode images into the upload, on the QE register-space model. The
// image is copied into a buffer of exactly its size, so that a read past it
// is a sanitizer report; an image refused leaves every register (the
// instruction RAM, traps, ECCRs, CERCR) and the firmware information as they
// were.
//
// Input: a mode byte, then the image. Mode bit 0: the length field and the
// CRC are made right for the image's header and records (the image grown or
// cut to that length, at most 256 KiB), so that the checks past them - code
// ranges, the upload itself - are reached.
#include <cstdlib>
#include <cstring>

#include <orvek/crc.h>
#include <orvek/fsl_qe.h>
#include <orvek/host/qe_model.h>
#include <orvek/io.h>

#include "fuzz_boot.h"
#include "qe_private.h"

namespace orvek {
namespace {

constexpr phys_addr_t QE_BASE = 0xe0100000;
constexpr size_t HEADER = 124, RECORD = 120, MAX_FIXED = 256 * 1024;

host_qe qe;

u32 rd32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
void wr32(u8* p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

struct fuzz_input {
    u8* image;
    size_t len;
};

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    qe_fw = {};
    qe_fw.dt_consulted = true;
    const qe_firmware_state before = qe_fw;
    unsigned long writes = qe.writes;
    int ret = qe_upload_firmware(in->image, in->len);
    if (ret) {
        if (qe.writes != writes)
            std::abort();  // a refused image touched the QE
        if (qe_fw.uploaded || std::memcmp(&qe_fw.info, &before.info, sizeof(before.info)) != 0)
            std::abort();  // or its information
    } else if (!qe_fw.uploaded) {
        std::abort();
    }
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    if (orvek::host_qe_attach(&orvek::qe, orvek::QE_BASE, 0x10000, 0x6000))
        std::abort();
    orvek::qe_core.immr = static_cast<orvek::u8 __iomem*>(orvek::ioremap(orvek::QE_BASE, orvek::QE_SPACE_SIZE));
    if (!orvek::qe_core.immr)
        std::abort();
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    using namespace orvek;
    if (size < 1)
        return -1;
    const bool fix = data[0] & 1;
    const u8* img = data + 1;
    size_t len = size - 1;
    size_t want = len;
    if (fix) {
        if (len < HEADER)
            return -1;
        unsigned count = img[71];
        size_t records_end = HEADER + RECORD * count;
        if (len < records_end)
            return -1;
        u64 calc = records_end;
        for (unsigned i = 0; i < count; ++i)
            calc += 4 * u64(rd32(img + HEADER + RECORD * i + 104));  // the record's word count
        if (calc + 4 > MAX_FIXED)
            return -1;
        want = size_t(calc) + 4;
    }
    // Exactly the image's bytes: nothing past them is addressable.
    auto* image = static_cast<u8*>(std::malloc(want ? want : 1));
    std::memset(image, 0, want);
    std::memcpy(image, img, len < want ? len : want);
    if (fix) {
        wr32(image, u32(want));
        wr32(image + want - 4, crc32_le(0, image, want - 4));
    }
    fuzz_input in{image, want};
    fuzz::run_in_kernel(run, &in);
    std::free(image);
    return 0;
}
