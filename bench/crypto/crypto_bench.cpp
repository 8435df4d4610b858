// Throughput of the AEAD templates and GHASH on the simulated board, then
// OpenSSL's table-driven AES-GCM and AES-CCM in the same run for scale:
// the OpenSSL figures come from python3-cryptography with OPENSSL_ia32cap
// masking AES-NI, PCLMULQDQ and SSSE3 and are printed after the table.
#include <benchmark/benchmark.h>

#include <orvek/arch/time.h>
#include <orvek/crypto/aead.h>
#include <orvek/crypto/ahash.h>
#include <orvek/err.h>
#include <orvek/host/platform.h>
#include <orvek/scatterlist.h>
#include <orvek/slab.h>
#include <orvek/start.h>
#include <orvek/timer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../booted_main.h"

namespace {

struct aead_bench {
    orvek::crypto_aead* tfm;
    orvek::aead_request* req;
    orvek::u8* buf;
    orvek::scatterlist sg;
    orvek::u8 iv[16];
};

// A transform with a key, and one in-place request over assoclen + size +
// a 16-byte tag.
bool aead_setup(aead_bench* b, const char* name, unsigned keylen, unsigned assoclen, unsigned size)
{
    b->tfm = orvek::crypto_alloc_aead(name, 0, 0);
    if (orvek::IS_ERR(b->tfm))
        return false;
    orvek::u8 key[36];
    for (unsigned i = 0; i < sizeof key; ++i)
        key[i] = orvek::u8(i * 7);
    orvek::crypto_aead_setkey(b->tfm, key, keylen);
    b->buf = static_cast<orvek::u8*>(orvek::kzalloc(assoclen + size + 16, orvek::GFP_KERNEL));
    orvek::sg_init_one(&b->sg, b->buf, assoclen + size + 16);
    b->req = orvek::aead_request_alloc(b->tfm, orvek::GFP_KERNEL);
    orvek::aead_request_set_callback(b->req, 0, nullptr, nullptr);
    orvek::aead_request_set_ad(b->req, assoclen);
    std::memset(b->iv, 0, sizeof b->iv);
    return true;
}

void aead_teardown(aead_bench* b)
{
    orvek::aead_request_free(b->req);
    orvek::kfree(b->buf);
    orvek::crypto_free_aead(b->tfm);
}

// CCM's IV: L' = 3 and a nonce; the request zeroes the counter field.
void aead_iv(const char* name, orvek::u8* iv)
{
    std::memset(iv, 0, 16);
    if (!std::strncmp(name, "ccm", 3))
        iv[0] = 3;
}

void run_aead(benchmark::State& state, const char* name, unsigned keylen, unsigned assoclen, bool enc)
{
    unsigned size = unsigned(state.range(0));
    aead_bench b;
    if (!aead_setup(&b, name, keylen, assoclen, size)) {
        state.SkipWithError("no transform");
        return;
    }
    if (!enc) {
        // A valid message to decrypt.
        aead_iv(name, b.iv);
        orvek::aead_request_set_crypt(b.req, &b.sg, &b.sg, size, b.iv);
        orvek::crypto_aead_encrypt(b.req);
    }
    for (auto _ : state) {
        aead_iv(name, b.iv);
        orvek::aead_request_set_crypt(b.req, &b.sg, &b.sg, enc ? size : size + 16, b.iv);
        int err = enc ? orvek::crypto_aead_encrypt(b.req) : orvek::crypto_aead_decrypt(b.req);
        if (err) {
            state.SkipWithError("request failed");
            break;
        }
        if (!enc) {
            // Decryption in place leaves plaintext: seal it again untimed.
            state.PauseTiming();
            aead_iv(name, b.iv);
            orvek::aead_request_set_crypt(b.req, &b.sg, &b.sg, size, b.iv);
            orvek::crypto_aead_encrypt(b.req);
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
    aead_teardown(&b);
}

void BM_GcmEncrypt(benchmark::State& state) { run_aead(state, "gcm(aes)", unsigned(state.range(1)) / 8, 16, true); }
void BM_GcmDecrypt(benchmark::State& state) { run_aead(state, "gcm(aes)", unsigned(state.range(1)) / 8, 16, false); }
void BM_Rfc4106Encrypt(benchmark::State& state) { run_aead(state, "rfc4106(gcm(aes))", 20, 16, true); }
void BM_CcmEncrypt(benchmark::State& state) { run_aead(state, "ccm(aes)", 16, 16, true); }

void BM_GhashPerKiB(benchmark::State& state)
{
    orvek::crypto_shash* tfm = orvek::crypto_alloc_shash("ghash", 0, 0);
    if (orvek::IS_ERR(tfm)) {
        state.SkipWithError("no transform");
        return;
    }
    orvek::u8 key[16] = {1, 2, 3}, out[16];
    orvek::crypto_shash_setkey(tfm, key, 16);
    auto* data = static_cast<orvek::u8*>(orvek::kzalloc(1024, orvek::GFP_KERNEL));
    for (auto _ : state) {
        orvek::crypto_shash_tfm_digest(tfm, data, 1024, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * 1024);
    orvek::kfree(data);
    orvek::crypto_free_shash(tfm);
}

BENCHMARK(BM_GcmEncrypt)->ArgsProduct({{64, 1500, 16384}, {128, 256}});
BENCHMARK(BM_GcmDecrypt)->ArgsProduct({{64, 1500, 16384}, {128, 256}});
BENCHMARK(BM_Rfc4106Encrypt)->Arg(1500);
BENCHMARK(BM_CcmEncrypt)->Arg(1500);
BENCHMARK(BM_GhashPerKiB);

void run_benchmarks(void*)
{
    benchmark::RunSpecifiedBenchmarks();
}

// OpenSSL's side, with the AES-NI (ECX bit 25), PCLMULQDQ (ECX bit 1) and
// SSSE3 (ECX bit 9) capability bits cleared: ECX is the high half of the
// first capability word.
void run_openssl()
{
    setenv("OPENSSL_ia32cap", "~0x200020200000000", 1);
    std::string cmd = std::string(ORVEK_PYTHON3) + " " + ORVEK_OPENSSL_AEAD;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return;
    std::printf("\n%-40s %10s\n", "OpenSSL, table-driven", "MB/s");
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        char name[128];
        double mbs;
        if (std::sscanf(line, "%127s %lf", name, &mbs) == 2)
            std::printf("%-40s %10.1f\n", name, mbs);
    }
    pclose(p);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchboot::boot_and_run(run_benchmarks);
    run_openssl();
    benchmark::Shutdown();
    return 0;
}
