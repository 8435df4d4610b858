// SST parts: programming in byte pairs with auto address increment (the
// first pair carries the address, the following ones none), single bytes at
// odd edges, and the whole-chip global unlock of the SST26 parts.
#include "core.h"

#include <orvek/errno.h>

namespace orvek {

namespace {

// Two independent sets of hooks for SST chips, each installed from a late_init fixup. One gives
// the SST26 parts locking ops whose only working operation is a whole-chip unlock. The other
// replaces the MTD write hook with a writer that splits a request into an optional leading byte, a
// run of byte pairs and an optional trailing byte, all sent through one helper that picks the
// opcode and waits for the chip. The writer holds the chip lock throughout, and sst_write_second
// carries the state of the pair sequence between its steps.
constexpr u8 SST26VF_CR_BPNV = 0x08;

int sst26vf_nor_lock(spi_nor*, loff_t, u64) { return -EOPNOTSUPP; }
int sst26vf_nor_is_locked(spi_nor*, loff_t, u64) { return -EOPNOTSUPP; }

int sst26vf_nor_unlock(spi_nor* nor, loff_t ofs, u64 len)
{
    // The global unlock cannot spare any block, so only a request covering exactly the whole chip
    // is accepted.
    if (ofs != 0 || len != nor->params->size)
        return -EINVAL;
    int ret = spi_nor_read_cr(nor, nor->bouncebuf);
    if (ret)
        return ret;
    // A clear BPNV means some block is locked for good.
    if (!(nor->bouncebuf[0] & SST26VF_CR_BPNV))
        return -EINVAL;
    return spi_nor_global_block_unlock(nor);
}

constexpr spi_nor_locking_ops sst26vf_nor_locking_ops = {sst26vf_nor_lock, sst26vf_nor_unlock, sst26vf_nor_is_locked};

int sst26vf_nor_late_init(spi_nor* nor)
{
    nor->params->locking_ops = &sst26vf_nor_locking_ops;
    return 0;
}

ssize_t sst_nor_write_data(spi_nor* nor, loff_t to, size_t len, const u8* buf)
{
    // The length alone selects the opcode, so callers must pass 1 or 2 and nothing else.
    nor->program_opcode = len == 1 ? SPINOR_OP_BP : SPINOR_OP_AAI_WP;
    ssize_t ret = spi_nor_write_data(nor, to, len, buf);
    if (ret < 0)
        return ret;
    if (size_t(ret) != len)
        dev_warn(nor->dev, "While writing %zu byte written %i bytes\n", len, int(ret));
    int wait = spi_nor_wait_till_ready(nor);
    return wait ? wait : ret;
}

int sst_nor_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
{
    spi_nor* nor = mtd_to_spi_nor(mtd);
    int ret = spi_nor_prep_and_lock(nor);
    if (ret)
        return ret;
    size_t actual = 0;
    ret = spi_nor_write_enable(nor);
    if (ret)
        goto out;
    nor->sst_write_second = false;
    // Pairs must start on an even address. Writing 4 bytes at 5 sends one byte at 5, a pair at 6
    // and a last byte at 8.
    if (to % 2) {
        ssize_t n = sst_nor_write_data(nor, to, 1, buf);
        if (n < 0) {
            ret = int(n);
            goto out;
        }
        to++;
        actual++;
        // Programming a byte ends the write enable, so it is renewed when more data follows.
        if (len > 1) {
            ret = spi_nor_write_enable(nor);
            if (ret)
                goto out;
        }
    }
    for (; actual + 1 < len; actual += 2) {
        ssize_t n = sst_nor_write_data(nor, to, 2, buf + actual);
        if (n < 0) {
            ret = int(n);
            goto out;
        }
        to += 2;
        // Set only after the first pair has gone out with its address; the flag marks the pairs
        // that continue the sequence.
        nor->sst_write_second = true;
    }
    nor->sst_write_second = false;
    // Write disable is what ends the auto-increment sequence; the chip accepts no ordinary program
    // command until then.
    ret = spi_nor_write_disable(nor);
    if (ret)
        goto out;
    ret = spi_nor_wait_till_ready(nor);
    if (ret)
        goto out;
    if (actual != len) {
        ret = spi_nor_write_enable(nor);
        if (ret)
            goto out;
        ssize_t n = sst_nor_write_data(nor, to, 1, buf + actual);
        if (n < 0) {
            ret = int(n);
            goto out;
        }
        actual++;
        ret = spi_nor_write_disable(nor);
    }
out:
    // Error paths arrive here with the flag possibly still set, and the next write must begin with
    // an address.
    nor->sst_write_second = false;
    *retlen += actual;
    spi_nor_unlock_and_unprep(nor);
    return ret;
}

int sst_nor_late_init(spi_nor* nor)
{
    if (nor->info->mfr_flags & SST_WRITE)
        nor->mtd._write = sst_nor_write;
    return 0;
}

}  // namespace

const spi_nor_fixups sst26vf_nor_fixups = {.late_init = sst26vf_nor_late_init};
const spi_nor_fixups sst_nor_fixups = {.late_init = sst_nor_late_init};

}  // namespace orvek
