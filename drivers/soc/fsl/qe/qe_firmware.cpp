// Microcode for the QE's RISC engines: a self-describing image with a CRC,
// checked whole before any of it is written to the instruction RAM.
#include "qe_private.h"

#include <orvek/byteorder.h>
#include <orvek/crc.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/io.h>
#include <orvek/printk.h>
#include <orvek/string.h>

namespace orvek {

qe_firmware_state qe_fw;

namespace {

// The image's layout (big-endian fields, offsets in bytes).
constexpr size_t FW_LENGTH = 0;
constexpr size_t FW_MAGIC = 4;
constexpr size_t FW_VERSION = 7;
constexpr size_t FW_ID = 8;
constexpr size_t FW_ID_LEN = 62;
constexpr size_t FW_SPLIT = 70;
constexpr size_t FW_COUNT = 71;
constexpr size_t FW_SOC_MODEL = 72;
constexpr size_t FW_SOC_MAJOR = 74;
constexpr size_t FW_SOC_MINOR = 75;
constexpr size_t FW_EXTENDED_MODES = 80;
constexpr size_t FW_VTRAPS = 88;
constexpr size_t FW_MICROCODE = 124;
constexpr size_t FW_MAX_COUNT = 4;

// One microcode record, 120 bytes.
constexpr size_t UC_SIZE = 120;
constexpr size_t UC_ID = 0;
constexpr size_t UC_ID_LEN = 32;
constexpr size_t UC_TRAPS = 32;
constexpr size_t UC_ECCR = 96;
constexpr size_t UC_IRAM_OFFSET = 100;
constexpr size_t UC_COUNT = 104;
constexpr size_t UC_CODE_OFFSET = 108;
constexpr size_t UC_MAJOR = 112;
constexpr size_t UC_MINOR = 113;
constexpr size_t UC_REVISION = 114;

constexpr unsigned QE_TRAPS = 16;
constexpr u32 QE_RSP_RISC_STRIDE = 0x100;
constexpr u32 QE_RSP_ECCR = 0xf0;

u32 rd32(const u8* p) { return get_unaligned_be32(p); }
u64 rd64(const u8* p) { return u64(rd32(p)) << 32 | rd32(p + 4); }

u32 __iomem* qe_reg(u32 offset) { return reinterpret_cast<u32 __iomem*>(qe_space() + offset); }

int invalid_data()
{
    pr_err("qe-firmware: invalid data\n");
    return -EINVAL;
}

void upload_microcode(const u8* image, const u8* uc)
{
    pr_info("qe-firmware: uploading microcode '%.*s'", int(UC_ID_LEN), reinterpret_cast<const char*>(uc + UC_ID));
    if (uc[UC_MAJOR] || uc[UC_MINOR] || uc[UC_REVISION])
        pr_cont(" version %u.%u.%u", uc[UC_MAJOR], uc[UC_MINOR], uc[UC_REVISION]);
    pr_cont("\n");
    const u8* code = image + rd32(uc + UC_CODE_OFFSET);
    u32 words = rd32(uc + UC_COUNT);
    out_be32(qe_reg(QE_IRAM_IADD), rd32(uc + UC_IRAM_OFFSET) | QE_IRAM_IADD_AIE | QE_IRAM_IADD_BADDR);
    for (u32 i = 0; i < words; ++i)
        out_be32(qe_reg(QE_IRAM_IDATA), rd32(code + 4 * size_t(i)));
    out_be32(qe_reg(QE_IRAM_IREADY), QE_IRAM_READY);
}

}  // namespace

int qe_upload_firmware(const void* image, size_t len)
{
    if (!image) {
        pr_err("qe-firmware: invalid pointer\n");
        return -EINVAL;
    }
    const u8* fw = static_cast<const u8*>(image);
    if (len < FW_MICROCODE)
        return invalid_data();
    if (fw[FW_MAGIC] != 'Q' || fw[FW_MAGIC + 1] != 'E' || fw[FW_MAGIC + 2] != 'F') {
        pr_err("qe-firmware: not a microcode\n");
        return -EPERM;
    }
    if (fw[FW_VERSION] != 1) {
        pr_err("qe-firmware: unsupported version\n");
        return -EPERM;
    }
    unsigned count = fw[FW_COUNT];
    if (!count || count > FW_MAX_COUNT)
        return invalid_data();
    u64 records_end = FW_MICROCODE + u64(UC_SIZE) * count;
    if (records_end > len)
        return invalid_data();

    // Sizes in 64 bits: code lengths near 2^32 words must not wrap.
    u64 calc_size = records_end;
    for (unsigned i = 0; i < count; ++i)
        calc_size += 4 * u64(rd32(fw + FW_MICROCODE + UC_SIZE * i + UC_COUNT));
    u64 length = rd32(fw + FW_LENGTH);
    if (length != calc_size + 4) {
        pr_err("qe-firmware: invalid length\n");
        return -EPERM;
    }
    // The image must hold what its length field claims, and every record's
    // code must lie between the records and the CRC.
    if (length > len)
        return invalid_data();
    for (unsigned i = 0; i < count; ++i) {
        const u8* uc = fw + FW_MICROCODE + UC_SIZE * i;
        u64 offset = rd32(uc + UC_CODE_OFFSET);
        if (!offset)
            continue;
        u64 end = offset + 4 * u64(rd32(uc + UC_COUNT));
        if (offset < records_end || end > length - 4)
            return invalid_data();
    }
    if (crc32_le(0, fw, size_t(calc_size)) != rd32(fw + calc_size)) {
        pr_err("qe-firmware: firmware CRC is invalid\n");
        return -EIO;
    }

    if (!fw[FW_SPLIT]) {
        auto* cercr = reinterpret_cast<u16 __iomem*>(qe_space() + QE_CP_CERCR);
        out_be16(cercr, u16(in_be16(cercr) | QE_CP_CERCR_CIR));
    }
    const char* id = reinterpret_cast<const char*>(fw + FW_ID);
    u16 model = u16(fw[FW_SOC_MODEL] << 8 | fw[FW_SOC_MODEL + 1]);
    if (model)
        pr_info("qe-firmware: firmware '%.*s' for %u V%u.%u\n", int(FW_ID_LEN), id, model, fw[FW_SOC_MAJOR],
                fw[FW_SOC_MINOR]);
    else
        pr_info("qe-firmware: firmware '%.*s'\n", int(FW_ID_LEN), id);

    qe_firmware_info& info = qe_fw.info;
    memset(&info, 0, sizeof(info));
    // The identifier field need not hold its NUL.
    for (size_t i = 0; i < FW_ID_LEN && id[i]; ++i)
        info.id[i] = id[i];
    info.extended_modes = rd64(fw + FW_EXTENDED_MODES);
    for (unsigned i = 0; i < 8; ++i)
        info.vtraps[i] = rd32(fw + FW_VTRAPS + 4 * i);

    for (unsigned r = 0; r < count; ++r) {
        const u8* uc = fw + FW_MICROCODE + UC_SIZE * r;
        if (rd32(uc + UC_CODE_OFFSET))
            upload_microcode(fw, uc);
        u32 rsp = QE_RSP_BASE + QE_RSP_RISC_STRIDE * r;
        for (unsigned t = 0; t < QE_TRAPS; ++t) {
            u32 trap = rd32(uc + UC_TRAPS + 4 * t);
            if (trap)
                out_be32(qe_reg(rsp + 4 * t), trap);
        }
        out_be32(qe_reg(rsp + QE_RSP_ECCR), rd32(uc + UC_ECCR));
    }
    qe_fw.uploaded = true;
    return 0;
}

qe_firmware_info* qe_get_firmware_info()
{
    if (qe_fw.uploaded)
        return &qe_fw.info;
    if (qe_fw.dt_consulted)
        return nullptr;
    qe_fw.dt_consulted = true;
    device_node* qe = qe_find_node();
    if (!qe)
        return nullptr;
    device_node* fw = of_get_child_by_name(qe, "firmware");
    of_node_put(qe);
    if (!fw)
        return nullptr;
    qe_fw.uploaded = true;
    const char* id;
    if (of_property_read_string(fw, "id", &id) == 0)
        strscpy(qe_fw.info.id, id, sizeof(qe_fw.info.id));
    u64 modes;
    if (of_property_read_u64(fw, "extended-modes", &modes) == 0)
        qe_fw.info.extended_modes = modes;
    of_property_read_u32_array(fw, "virtual-traps", qe_fw.info.vtraps, 8);
    of_node_put(fw);
    return &qe_fw.info;
}

EXPORT_SYMBOL(qe_upload_firmware);

}  // namespace orvek
