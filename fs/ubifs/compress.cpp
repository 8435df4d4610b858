// Compression of data-node payloads: the table of the four compression
// types, compressing with a fall-back to storing the data as it is, and
// decompressing by the type each node names. The transforms are the crypto
// layer's compression algorithms, created once and shared by every mount.
#include <orvek/crypto/api.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/sched.h>
#include <orvek/string.h>

#include "ubifs.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

// Data shorter than this is stored as it is; a result is kept only when it
// saves at least UBIFS_MIN_COMPRESS_DIFF bytes.
constexpr int UBIFS_MIN_COMPRESS_DIFF = 64;

// The transforms are shared by every mount, so calls that use one working state are serialised
// here. Zlib and zstd have one lock per direction, so a read can decompress while a write
// compresses. LZO has no decompression lock, and ubifs_decompress calls it unlocked.
DEFINE_MUTEX(lzo_comp_mutex);
DEFINE_MUTEX(deflate_comp_mutex);
DEFINE_MUTEX(deflate_decomp_mutex);
DEFINE_MUTEX(zstd_comp_mutex);
DEFINE_MUTEX(zstd_decomp_mutex);

// This entry does not go through compr_init and its tfm stays null. The compress and decompress
// paths test for UBIFS_COMPR_NONE separately instead of relying on a transform.
compr_desc none_compr = {.type = UBIFS_COMPR_NONE, .name = "none", .crypto_name = ""};
compr_desc lzo_compr = {.type = UBIFS_COMPR_LZO, .comp_lock = &lzo_comp_mutex, .name = "lzo", .crypto_name = "lzo"};
// The two names differ here: name is what messages show, while crypto_name is what the crypto
// layer is asked for.
compr_desc zlib_compr = {
    .type = UBIFS_COMPR_ZLIB, .comp_lock = &deflate_comp_mutex,
    .decomp_lock = &deflate_decomp_mutex, .name = "zlib", .crypto_name = "deflate",
};
compr_desc zstd_compr = {
    .type = UBIFS_COMPR_ZSTD, .comp_lock = &zstd_comp_mutex,
    .decomp_lock = &zstd_decomp_mutex, .name = "zstd", .crypto_name = "zstd",
};

// Storing uncompressed: the bytes as they are, type 0.
void store_plain(const void* in_buf, int in_len, void* out_buf, int* out_len, int* compr_type)
{
    // The copy needs in_len bytes of room in out_buf and buffers that do not overlap. It also
    // overwrites anything an abandoned compression left there.
    memcpy(out_buf, in_buf, size_t(in_len));
    *out_len = in_len;
    *compr_type = UBIFS_COMPR_NONE;
}

// Creates the transform first and publishes the descriptor in compr_table last, so a failed type
// leaves no table entry.
int compr_init(compr_desc* compr)
{
    if (compr->crypto_name[0]) {
        compr->tfm = crypto_alloc_comp(compr->crypto_name, 0, 0);
        if (IS_ERR(compr->tfm)) {
            long err = PTR_ERR(compr->tfm);
            // The error pointer must not stay in tfm: the other functions test tfm against null
            // and would take it for a usable transform.
            compr->tfm = nullptr;
            pr_err("UBIFS error (pid %d): cannot initialize compressor %s, error %ld\n", current ? current->pid : 0,
                   compr->name, err);
            return int(err);
        }
    }
    compr_table[compr->type] = compr;
    return 0;
}

// Clearing tfm makes a second call harmless. The table entry stays, and lookups recognise the type
// as unavailable by its null tfm.
void compr_exit(compr_desc* compr)
{
    if (compr->crypto_name[0] && compr->tfm) {
        crypto_free_tfm(compr->tfm);
        compr->tfm = nullptr;
    }
}

}  // namespace

compr_desc* compr_table[UBIFS_COMPR_TYPES_CNT];

// Two parameters work in both directions: *compr_type goes in as the wanted type and comes out as
// the one used, and *out_len goes in as the room in out_buf and comes out as the stored size.
// There is no error return, since every failure falls back to a plain copy.
void ubifs_compress(const ubifs_info* c, const void* in_buf, int in_len, void* out_buf, int* out_len, int* compr_type)
{
    compr_desc* compr = *compr_type >= 0 && *compr_type < UBIFS_COMPR_TYPES_CNT
                                  ? compr_table[*compr_type]
                                  : nullptr;
    if (*compr_type == UBIFS_COMPR_NONE || !compr || !compr->tfm || in_len < UBIFS_MIN_COMPR_LEN) {
        store_plain(in_buf, in_len, out_buf, out_len, compr_type);
        return;
    }
    // A local copy carries the length, so *out_len changes only once the outcome is decided.
    unsigned dlen = unsigned(*out_len);
    int err;
    if (compr->comp_lock) {
        mutex_guard g(compr->comp_lock);
        err = crypto_comp_compress(compr->tfm, static_cast<const u8*>(in_buf), unsigned(in_len),
                                   static_cast<u8*>(out_buf), &dlen);
    } else {
        err = crypto_comp_compress(compr->tfm, static_cast<const u8*>(in_buf), unsigned(in_len),
                                   static_cast<u8*>(out_buf), &dlen);
    }
    if (err) {
        ubifs_warn(c, "cannot compress %d bytes, compressor %s, error %d, leave data uncompressed", in_len,
                   compr->name, err);
        store_plain(in_buf, in_len, out_buf, out_len, compr_type);
        return;
    }
    // Savings this small are not worth a decompression at every read.
    if (in_len - int(dlen) < UBIFS_MIN_COMPRESS_DIFF) {
        // With a threshold of 64, 4096 bytes compressed to 4040 save 56 and are stored plain,
        // while 4032 saves exactly 64 and is kept.
        store_plain(in_buf, in_len, out_buf, out_len, compr_type);
        return;
    }
    *out_len = int(dlen);
}

// The type comes from the node, so it is range-checked before it indexes the table. On any error
// *out_len is left as the caller set it.
int ubifs_decompress(const ubifs_info* c, const void* buf, int len, void* out, int* out_len, int compr_type)
{
    if (compr_type < 0 || compr_type >= UBIFS_COMPR_TYPES_CNT) {
        ubifs_err(c, "invalid compression type %d", compr_type);
        return -EINVAL;
    }
    // A type whose transform was never created reads as one not built in.
    compr_desc* compr = compr_table[compr_type];
    if (compr_type != UBIFS_COMPR_NONE && (!compr || !compr->crypto_name[0] || !compr->tfm)) {
        ubifs_err(c, "%s compression is not compiled in", ubifs_compr_name(nullptr, compr_type));
        return -EINVAL;
    }
    if (compr_type == UBIFS_COMPR_NONE) {
        memcpy(out, buf, size_t(len));
        *out_len = len;
        return 0;
    }
    unsigned dlen = unsigned(*out_len);
    int err;
    if (compr->decomp_lock) {
        mutex_guard g(compr->decomp_lock);
        err = crypto_comp_decompress(compr->tfm, static_cast<const u8*>(buf), unsigned(len), static_cast<u8*>(out),
                                     &dlen);
    } else {
        err = crypto_comp_decompress(compr->tfm, static_cast<const u8*>(buf), unsigned(len), static_cast<u8*>(out),
                                     &dlen);
    }
    if (err) {
        ubifs_err(c, "cannot decompress %d bytes, compressor %s, error %d", len, compr->name, err);
        return err;
    }
    *out_len = int(dlen);
    return 0;
}

// Failure unwinds in reverse order: if zlib fails, zstd and then LZO are freed. The failing type
// needs no cleanup because compr_init has already reset its tfm.
int ubifs_compressors_init()
{
    int err = compr_init(&lzo_compr);
    if (err)
        return err;
    err = compr_init(&zstd_compr);
    if (err)
        goto out_lzo;
    err = compr_init(&zlib_compr);
    if (err)
        goto out_zstd;
    compr_table[UBIFS_COMPR_NONE] = &none_compr;
    return 0;

out_zstd:
    compr_exit(&zstd_compr);
out_lzo:
    compr_exit(&lzo_compr);
    return err;
}

void ubifs_compressors_exit()
{
    compr_exit(&lzo_compr);
    compr_exit(&zlib_compr);
    compr_exit(&zstd_compr);
}

bool ubifs_compr_present(ubifs_info*, int compr_type)
{
    if (compr_type < 0 || compr_type >= UBIFS_COMPR_TYPES_CNT)
        return false;
    // Storing data as it is needs no transform.
    const compr_desc* compr = compr_table[compr_type];
    return compr && compr->crypto_name && (compr_type == UBIFS_COMPR_NONE || compr->tfm);
}

// The position in names is the type number, so type 2 gives "zlib". The first parameter is unused,
// which lets ubifs_decompress pass null.
const char* ubifs_compr_name(ubifs_info*, int compr_type)
{
    static const char* const names[] = {"none", "lzo", "zlib", "zstd"};
    if (compr_type < 0 || compr_type >= UBIFS_COMPR_TYPES_CNT)
        return "unknown";
    return names[compr_type];
}

}  // namespace orvek
