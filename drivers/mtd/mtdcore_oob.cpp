// OOB layout walks: finding the region that holds the n-th ECC or free byte,
// copying those bytes between a packed buffer and a raw OOB buffer, and
// counting them. The layout is always the master's.
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/mtd/mtd.h>
#include <orvek/string.h>

namespace orvek {

namespace {

using ooblayout_iter = int (*)(mtd_device*, int, mtd_oob_region*);

int mtd_ooblayout_section(mtd_device* mtd, int section, mtd_oob_region* region, bool ecc)
{
    *region = {};
    if (!mtd || section < 0)
        return -EINVAL;
    mtd_device* master = mtd_get_master(mtd);
    if (!master->ooblayout)
        return -ENOTSUPP;
    auto hook = ecc ? master->ooblayout->ecc : master->ooblayout->free;
    if (!hook)
        return -ENOTSUPP;
    return hook(master, section, region);
}

int mtd_ooblayout_find_region(mtd_device* mtd, int byte, int* sectionp, mtd_oob_region* oobregion, ooblayout_iter iter)
{
    int pos = 0;
    int section = 0;
    *oobregion = {};
    for (;;) {
        int ret = iter(mtd, section, oobregion);
        if (ret)
            return ret;
        if (pos + int(oobregion->length) > byte)
            break;
        pos += int(oobregion->length);
        section++;
    }
    oobregion->offset += u32(byte - pos);
    oobregion->length -= u32(byte - pos);
    *sectionp = section;
    return 0;
}

// Copies nbytes between the packed buffer and the layout's bytes from
// `start` on in oobbuf; `to_oob` gives the direction.
int ooblayout_copy(mtd_device* mtd, u8* packed, u8* oobbuf, int start, int nbytes, bool to_oob, ooblayout_iter iter)
{
    mtd_oob_region oobregion;
    int section;
    int ret = mtd_ooblayout_find_region(mtd, start, &section, &oobregion, iter);
    while (!ret) {
        int cnt = min(nbytes, int(oobregion.length));
        if (to_oob)
            memcpy(oobbuf + oobregion.offset, packed, size_t(cnt));
        else
            memcpy(packed, oobbuf + oobregion.offset, size_t(cnt));
        packed += cnt;
        nbytes -= cnt;
        if (!nbytes)
            break;
        ret = iter(mtd, ++section, &oobregion);
    }
    return ret;
}

// Packs nbytes of the layout's bytes, from `start` on, out of oobbuf.
int mtd_ooblayout_get_bytes(mtd_device* mtd, u8* buf, const u8* oobbuf, int start, int nbytes, ooblayout_iter iter)
{
    return ooblayout_copy(mtd, buf, const_cast<u8*>(oobbuf), start, nbytes, false, iter);
}

// Spreads nbytes of the packed buffer over the layout's bytes, from `start`
// on, in oobbuf.
int mtd_ooblayout_set_bytes(mtd_device* mtd, const u8* buf, u8* oobbuf, int start, int nbytes, ooblayout_iter iter)
{
    return ooblayout_copy(mtd, const_cast<u8*>(buf), oobbuf, start, nbytes, true, iter);
}

int mtd_ooblayout_count_bytes(mtd_device* mtd, ooblayout_iter iter)
{
    mtd_oob_region oobregion;
    int nbytes = 0;
    for (int section = 0;; section++) {
        int ret = iter(mtd, section, &oobregion);
        if (ret == -ERANGE)
            return nbytes;
        if (ret)
            return ret;
        nbytes += int(oobregion.length);
    }
}

}  // namespace

int mtd_ooblayout_ecc(mtd_device* mtd, int section, mtd_oob_region* oobecc)
{
    return mtd_ooblayout_section(mtd, section, oobecc, true);
}

int mtd_ooblayout_free(mtd_device* mtd, int section, mtd_oob_region* oobfree)
{
    return mtd_ooblayout_section(mtd, section, oobfree, false);
}

int mtd_ooblayout_find_eccregion(mtd_device* mtd, int eccbyte, int* section, mtd_oob_region* oobregion)
{
    return mtd_ooblayout_find_region(mtd, eccbyte, section, oobregion, mtd_ooblayout_ecc);
}

int mtd_ooblayout_get_eccbytes(mtd_device* mtd, u8* eccbuf, const u8* oobbuf, int start, int nbytes)
{
    return mtd_ooblayout_get_bytes(mtd, eccbuf, oobbuf, start, nbytes, mtd_ooblayout_ecc);
}

int mtd_ooblayout_set_eccbytes(mtd_device* mtd, const u8* eccbuf, u8* oobbuf, int start, int nbytes)
{
    return mtd_ooblayout_set_bytes(mtd, eccbuf, oobbuf, start, nbytes, mtd_ooblayout_ecc);
}

int mtd_ooblayout_get_databytes(mtd_device* mtd, u8* databuf, const u8* oobbuf, int start, int nbytes)
{
    return mtd_ooblayout_get_bytes(mtd, databuf, oobbuf, start, nbytes, mtd_ooblayout_free);
}

int mtd_ooblayout_set_databytes(mtd_device* mtd, const u8* databuf, u8* oobbuf, int start, int nbytes)
{
    return mtd_ooblayout_set_bytes(mtd, databuf, oobbuf, start, nbytes, mtd_ooblayout_free);
}

int mtd_ooblayout_count_freebytes(mtd_device* mtd) { return mtd_ooblayout_count_bytes(mtd, mtd_ooblayout_free); }

int mtd_ooblayout_count_eccbytes(mtd_device* mtd) { return mtd_ooblayout_count_bytes(mtd, mtd_ooblayout_ecc); }

}  // namespace orvek
