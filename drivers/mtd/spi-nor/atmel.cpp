// Atmel parts: whole-chip-only unlocking of the AT25FS parts and the global
// protect/unprotect of the AT25DF/AT26DF parts through the status register.
#include "core.h"

#include <orvek/errno.h>

namespace orvek {

namespace {

bool whole_chip(const spi_nor* nor, loff_t ofs, u64 len) { return ofs == 0 && len == nor->params->size; }

int at25fs_nor_lock(spi_nor*, loff_t, u64) { return -EOPNOTSUPP; }
int at25fs_nor_is_locked(spi_nor*, loff_t, u64) { return -EOPNOTSUPP; }

int at25fs_nor_unlock(spi_nor* nor, loff_t ofs, u64 len)
{
    if (!whole_chip(nor, ofs, len))
        return -EINVAL;
    return spi_nor_write_sr_and_check(nor, 0);
}

constexpr spi_nor_locking_ops at25fs_nor_locking_ops = {at25fs_nor_lock, at25fs_nor_unlock, at25fs_nor_is_locked};

int at25fs_nor_late_init(spi_nor* nor)
{
    nor->params->locking_ops = &at25fs_nor_locking_ops;
    return 0;
}

// The status value is a protect/unprotect command here: the chip reports
// the resulting per-sector state, so nothing is read back.
int atmel_nor_set_global_protection(spi_nor* nor, loff_t ofs, u64 len, bool is_protect)
{
    if (!whole_chip(nor, ofs, len))
        return -EINVAL;
    int ret = spi_nor_read_sr(nor, nor->bouncebuf);
    if (ret)
        return ret;
    u8 sr = nor->bouncebuf[0];
    if (sr & SR_SRWD) {
        sr &= u8(~SR_SRWD);
        ret = spi_nor_write_sr_and_check(nor, sr);
        if (ret)
            return ret;
    }
    if (is_protect)
        sr = u8(sr | 0x3c | SR_SRWD);
    else
        sr = u8(sr & ~(0x3c | SR_SRWD));
    nor->bouncebuf[0] = sr;
    return spi_nor_write_sr(nor, nor->bouncebuf, 1);
}

int atmel_nor_global_protect(spi_nor* nor, loff_t ofs, u64 len)
{
    return atmel_nor_set_global_protection(nor, ofs, len, true);
}

int atmel_nor_global_unprotect(spi_nor* nor, loff_t ofs, u64 len)
{
    return atmel_nor_set_global_protection(nor, ofs, len, false);
}

int atmel_nor_is_global_protected(spi_nor* nor, loff_t ofs, u64 len)
{
    if (u64(ofs) >= nor->params->size || u64(ofs) + len > nor->params->size)
        return -EINVAL;
    int ret = spi_nor_read_sr(nor, nor->bouncebuf);
    if (ret)
        return ret;
    return (nor->bouncebuf[0] & 0x3c) == 0x3c;
}

constexpr spi_nor_locking_ops atmel_nor_global_protection_ops = {
    atmel_nor_global_protect, atmel_nor_global_unprotect, atmel_nor_is_global_protected};

int atmel_nor_global_protection_late_init(spi_nor* nor)
{
    nor->params->locking_ops = &atmel_nor_global_protection_ops;
    return 0;
}

}  // namespace

const spi_nor_fixups at25fs_nor_fixups = {.late_init = at25fs_nor_late_init};
const spi_nor_fixups atmel_nor_global_protection_fixups = {.late_init = atmel_nor_global_protection_late_init};

}  // namespace orvek
