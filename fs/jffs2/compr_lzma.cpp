// lzma: the LZMA encoder and decoder on raw streams (no header, no end
// marker) with fixed properties, one encoder shared by every mount.
#include <orvek/errno.h>
#include <orvek/lzma.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/vmalloc.h>

#include "compr.h"
#include "jffs2_fs.h"

namespace orvek {

namespace {

// Compresses and expands node data with one encoder and one set of property bytes, both set up by
// jffs2_lzma_init. The streams don't carry their properties, so decoding relies on the bytes the
// encoder wrote at start-up. That makes the dictionary size and lc, lp and pb part of the flash
// format: with other values, existing nodes would no longer decode. Encoding is serialized by a
// mutex, while decoding only reads the properties and takes no lock.
constexpr int JFFS2_LZMA_LEVEL = 9;
constexpr u32 JFFS2_LZMA_DICT_SIZE = 0x2000;
constexpr int JFFS2_LZMA_LC = 0;
constexpr int JFFS2_LZMA_LP = 0;
constexpr int JFFS2_LZMA_PB = 0;
constexpr int JFFS2_LZMA_FAST_BYTES = 273;

// vmalloc may sleep, so the encoder must not be called under a spinlock.
void* p_lzma_malloc(ISzAllocPtr, size_t size) { return size ? vmalloc(size) : nullptr; }

void p_lzma_free(ISzAllocPtr, void* address)
{
    if (address)
        vfree(address);
}

const ISzAlloc lzma_alloc = {p_lzma_malloc, p_lzma_free};

DEFINE_MUTEX(lzma_encoder_lock);
CLzmaEncHandle p_lzma;
u8 jffs2_lzma_props[LZMA_PROPS_SIZE];
SizeT jffs2_lzma_props_len = LZMA_PROPS_SIZE;

void lzma_free_workspace()
{
    // The match finder is a member of the encoder, so its buffers go before the encoder does.
    MatchFinder_Free(&static_cast<CLzmaEnc*>(p_lzma)->matchFinderBase, &lzma_alloc);
    LzmaEnc_Destroy(p_lzma, &lzma_alloc, &lzma_alloc);
    p_lzma = nullptr;
}

int lzma_alloc_workspace(CLzmaEncProps* props)
{
    p_lzma = LzmaEnc_Create(&lzma_alloc);
    if (!p_lzma) {
        pr_warn("\"Failed to allocate lzma deflate workspace\\n\"");
        return -ENOMEM;
    }
    // From here on a failure frees the encoder too, so p_lzma is null after any error.
    if (LzmaEnc_SetProps(p_lzma, props) != SZ_OK) {
        lzma_free_workspace();
        return -1;
    }
    if (LzmaEnc_WriteProperties(p_lzma, jffs2_lzma_props, &jffs2_lzma_props_len) != SZ_OK) {
        lzma_free_workspace();
        return -1;
    }
    return 0;
}

int jffs2_lzma_compress(const u8* data_in, u8* cpage_out, u32* sourcelen, u32* dstlen)
{
    // Holds the room on entry and the encoded size on return.
    SizeT compress_size = *dstlen;
    SRes ret;
    {
        mutex_guard guard(&lzma_encoder_lock);
        ret = LzmaEnc_MemEncode(p_lzma, cpage_out, &compress_size, data_in, *sourcelen, 0, nullptr, &lzma_alloc,
                                &lzma_alloc);
    }
    // Includes output that doesn't fit. *sourcelen stays as it was, since success means the whole
    // input was encoded.
    if (ret != SZ_OK)
        return -1;
    *dstlen = u32(compress_size);
    return 0;
}

int jffs2_lzma_decompress(const u8* data_in, u8* cpage_out, u32 srclen, u32 destlen)
{
    SizeT dl = destlen, sl = srclen;
    ELzmaStatus status;
    SRes ret = LzmaDecode(cpage_out, &dl, data_in, &sl, jffs2_lzma_props, LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status,
                          &lzma_alloc);
    // LZMA_FINISH_ANY lets the decoder stop anywhere, so the produced length is compared too; a
    // short result counts as damage.
    if (ret != SZ_OK || status == LZMA_STATUS_NOT_FINISHED || dl != destlen)
        return -1;
    return 0;
}

jffs2_compressor jffs2_lzma_comp = {
    .list = {},
    .priority = JFFS2_LZMA_PRIORITY,
    .name = "lzma",
    .compr = JFFS2_COMPR_LZMA,
    .compress = jffs2_lzma_compress,
    .decompress = jffs2_lzma_decompress,
    .usecount = 0,
};

}  // namespace

int jffs2_lzma_init()
{
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = JFFS2_LZMA_LEVEL;
    props.dictSize = JFFS2_LZMA_DICT_SIZE;
    props.lc = JFFS2_LZMA_LC;
    props.lp = JFFS2_LZMA_LP;
    props.pb = JFFS2_LZMA_PB;
    props.fb = JFFS2_LZMA_FAST_BYTES;
    int ret = lzma_alloc_workspace(&props);
    if (ret < 0)
        return ret;
    // Registered last, because the compressor can be called as soon as it is listed.
    ret = jffs2_register_compressor(&jffs2_lzma_comp);
    if (ret)
        lzma_free_workspace();
    return ret;
}

void jffs2_lzma_exit()
{
    jffs2_unregister_compressor(&jffs2_lzma_comp);
    lzma_free_workspace();
}

}  // namespace orvek
