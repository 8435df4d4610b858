// The compression algorithms' decoders over mutated streams: "deflate",
// "lzo", "lzo-rle" and "zstd" through crypto_comp_decompress, and
// "zlib-deflate" through a request of the request front end. The first
// byte picks the algorithm, the next two the destination capacity. Source
// and destination are blocks of exactly their sizes; a failure is -EINVAL
// with the length untouched, a success stays within the capacity and
// decodes the same again.
#include <cstdio>
#include <memory>

#include <orvek/crypto/acompress.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/scatterlist.h>
#include <orvek/slab.h>

#include "fuzz_boot.h"
#include "internal.h"

namespace orvek {
namespace {

constexpr const char* comp_names[] = {"deflate", "lzo", "lzo-rle", "zstd"};
crypto_tfm* comp_tfms[4];
crypto_acomp* zlib_tfm;
acomp_req* zlib_req;

void setup(void*)
{
    if (cryptomgr_init() || deflate_mod_init() || lzo_mod_init() || lzorle_mod_init() || zstd_mod_init())
        std::abort();
    for (unsigned i = 0; i < 4; ++i) {
        comp_tfms[i] = crypto_alloc_base(comp_names[i], 2, 0xf);
        if (IS_ERR(comp_tfms[i]))
            std::abort();
    }
    zlib_tfm = crypto_alloc_acomp("zlib-deflate", 0, 0);
    if (IS_ERR(zlib_tfm) || !(zlib_req = acomp_request_alloc(zlib_tfm)))
        std::abort();
}

struct fuzz_input {
    const u8* data;
    size_t size;
    unsigned alg;
    unsigned capacity;
};

// One decoding into dst. The request front end reads and writes through
// scatterlists, so its buffers are the kernel's own.
int decompress(const fuzz_input* in, u8* dst, unsigned* dlen)
{
    if (in->alg < 4)
        return crypto_comp_decompress(comp_tfms[in->alg], in->data, unsigned(in->size), dst, dlen);
    u8* src = static_cast<u8*>(kmalloc(in->size, GFP_KERNEL));
    u8* out = static_cast<u8*>(kmalloc(*dlen ? *dlen : 1, GFP_KERNEL));
    if (!src || !out)
        std::abort();
    memcpy(src, in->data, in->size);
    scatterlist s, d;
    sg_init_one(&s, src, unsigned(in->size));
    sg_init_one(&d, out, *dlen);
    acomp_request_set_params(zlib_req, &s, &d, unsigned(in->size), *dlen);
    int ret = crypto_acomp_decompress(zlib_req);
    if (ret == 0) {
        *dlen = zlib_req->dlen;
        memcpy(dst, out, *dlen);
    }
    kfree(src);
    kfree(out);
    return ret;
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    std::unique_ptr<u8[]> dst(new u8[in->capacity ? in->capacity : 1]);
    unsigned dlen = in->capacity;
    int ret = decompress(in, dst.get(), &dlen);
    if (ret && (ret != -EINVAL || dlen != in->capacity)) {
        std::fprintf(stderr, "compalgs: %d with length %u of %u\n", ret, dlen, in->capacity);
        std::abort();
    }
    if (!ret) {
        if (dlen > in->capacity)
            std::abort();
        std::unique_ptr<u8[]> again(new u8[in->capacity ? in->capacity : 1]);
        unsigned n = in->capacity;
        if (decompress(in, again.get(), &n) || n != dlen || memcmp(again.get(), dst.get(), dlen))
            std::abort();
    }
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    // The request front end takes at most its scratch size of input.
    if (size < 3 || size > (1 << 16))
        return -1;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size - 3 ? size - 3 : 1]);
    memcpy(copy.get(), data + 3, size - 3);
    orvek::fuzz_input in{copy.get(), size - 3, data[0] % 5u, unsigned(data[1]) | unsigned(data[2]) << 8};
    // Empty input is no request the front end takes.
    if (in.alg == 4 && !in.size)
        return -1;
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
