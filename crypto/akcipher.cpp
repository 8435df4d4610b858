// The public-key cipher front end (kind ALG_KIND_AKCIPHER): registration
// with -ENOSYS defaults for the missing operations, the one-shot
// synchronous helpers that bounce flat buffers through one allocation, and
// the adapter that lets a signature front end hold an akcipher transform.
#include <orvek/bug.h>
#include <orvek/crypto/akcipher.h>
#include <orvek/err.h>
#include <orvek/crypto/report.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/nlattr.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

// Connects public-key algorithms to the transform core and runs single operations on flat buffers.
// A synchronous call goes through crypto_akcipher_sync_prep, the operation and
// crypto_akcipher_sync_post; a crypto_akcipher_sync_data on the caller's stack carries the
// request, the bounce buffer and the completion between them. The signature adapter keeps a
// pointer to an akcipher transform in its own context and frees it from its exit hook.
int akcipher_default_op(akcipher_request*) { return -ENOSYS; }

int akcipher_default_set_key(crypto_akcipher*, const void*, unsigned) { return -ENOSYS; }

void crypto_akcipher_exit_tfm(crypto_tfm* tfm)
{
    crypto_akcipher* akcipher = __crypto_akcipher_tfm(tfm);
    crypto_akcipher_alg(akcipher)->exit(akcipher);
}

int crypto_akcipher_init_tfm(crypto_tfm* tfm)
{
    crypto_akcipher* akcipher = __crypto_akcipher_tfm(tfm);
    akcipher_alg* alg = crypto_akcipher_alg(akcipher);
    // The wrapper calls alg->exit unchecked, so it is installed only where the algorithm has one.
    if (alg->exit)
        tfm->exit = crypto_akcipher_exit_tfm;
    return alg->init ? alg->init(akcipher) : 0;
}

void crypto_akcipher_free_instance(crypto_instance* inst)
{
    akcipher_instance* akcipher = akcipher_instance_of(inst);
    akcipher->free(akcipher);
}

void crypto_akcipher_show(seq_file* m, crypto_alg*) { seq_printf(m, "type         : akcipher\n"); }

int crypto_akcipher_report(sk_buff* skb, crypto_alg*)
{
    crypto_report_akcipher rakcipher = {};
    strscpy(rakcipher.type, "akcipher", sizeof rakcipher.type);
    return nla_put(skb, CRYPTOCFGA_REPORT_AKCIPHER, sizeof rakcipher, &rakcipher);
}

}  // namespace

const crypto_type crypto_akcipher_type = {
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_akcipher_init_tfm,
    .show = crypto_akcipher_show,
    .report = crypto_akcipher_report,
    .free = crypto_akcipher_free_instance,
    .type = ALG_KIND_AKCIPHER,
    .maskclear = ~ALG_KIND_MASK,
    .maskset = ALG_KIND_AKCIPHER_MASK,
    .tfmsize = offsetof(crypto_akcipher, base),
};

namespace {

void akcipher_prepare_alg(akcipher_alg* alg)
{
    alg->base.type = &crypto_akcipher_type;
    // Kind bits already present are cleared first, since adding the new kind to an old one could
    // produce a third.
    alg->base.flags = (alg->base.flags & ~ALG_KIND_MASK) | ALG_KIND_AKCIPHER;
}

void crypto_exit_akcipher_ops_sig(crypto_tfm* tfm)
{
    crypto_free_akcipher(*static_cast<crypto_akcipher**>(crypto_tfm_ctx(tfm)));
}

}  // namespace

crypto_akcipher* crypto_alloc_akcipher(const char* name, u32 type, u32 mask)
{
    return static_cast<crypto_akcipher*>(crypto_alloc_tfm_node(name, &crypto_akcipher_type, type, mask, -1));
}

int crypto_grab_akcipher(crypto_akcipher_spawn* spawn, crypto_instance* inst, const char* name, u32 type, u32 mask)
{
    spawn->base.frontend = &crypto_akcipher_type;
    return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

int crypto_register_akcipher(akcipher_alg* alg)
{
    // Empty hooks are filled so that an unsupported operation fails with an error instead of a
    // jump through null. akcipher_register_instance fills in none of them.
    if (!alg->sign)
        alg->sign = akcipher_default_op;
    if (!alg->verify)
        alg->verify = akcipher_default_op;
    if (!alg->encrypt)
        alg->encrypt = akcipher_default_op;
    if (!alg->decrypt)
        alg->decrypt = akcipher_default_op;
    if (!alg->set_priv_key)
        alg->set_priv_key = akcipher_default_set_key;
    akcipher_prepare_alg(alg);
    return crypto_register_alg(&alg->base);
}

void crypto_unregister_akcipher(akcipher_alg* alg) { crypto_unregister_alg(&alg->base); }

int akcipher_register_instance(crypto_template* tmpl, akcipher_instance* inst)
{
    // crypto_akcipher_free_instance calls free without a check.
    if (WARN_ON(!inst->free))
        return -EINVAL;
    akcipher_prepare_alg(&inst->alg);
    return crypto_register_instance(tmpl, akcipher_crypto_instance(inst));
}

// Puts the request, the algorithm's context and the bounce buffer into one zeroed allocation. On
// error nothing stays allocated and data->req is not set, so crypto_akcipher_sync_post may follow
// a successful call only.
int crypto_akcipher_sync_prep(crypto_akcipher_sync_data* data)
{
    // With slen 32 and dlen 256 the bounce takes 256 bytes when there is a destination and 288
    // when there is none.
    unsigned reqsize = crypto_akcipher_reqsize(data->tfm);
    // Without a destination the output follows the input in the bounce.
    u32 mlen = data->dst ? max(data->slen, data->dlen) : data->slen + data->dlen;
    // The 32-bit sum can wrap: slen 0xfffffff0 plus dlen 0x20 gives 0x10, which is less than slen.
    // The maximum taken with a destination cannot.
    if (!data->dst && mlen < data->slen)
        return -EOVERFLOW;
    size_t len = sizeof(akcipher_request) + reqsize;
    if (len + mlen < len || len + mlen < mlen)
        return -EOVERFLOW;
    len += mlen;
    auto* req = static_cast<akcipher_request*>(kzalloc(len, GFP_KERNEL));
    if (!req)
        return -ENOMEM;
    data->req = req;
    akcipher_request_set_tfm(req, data->tfm);
    data->buf = static_cast<u8*>(akcipher_request_ctx(req)) + reqsize;
    // A scatterlist needs linearly mapped memory, which a caller's stack buffer may not be, so the
    // algorithm sees only this heap copy.
    memcpy(data->buf, data->src, data->slen);
    sg_init_one(&data->sg, data->buf, mlen);
    // With a destination the operation works in place on one entry. Without one the destination
    // list is null and both parts lie one after the other in the source.
    akcipher_request_set_crypt(req, &data->sg, data->dst ? &data->sg : nullptr, data->slen, data->dlen);
    crypto_init_wait(&data->cwait);
    akcipher_request_set_callback(req, TFM_REQ_MAY_SLEEP, crypto_req_done, &data->cwait);
    return 0;
}

int crypto_akcipher_sync_post(crypto_akcipher_sync_data* data, int err)
{
    // An operation still under way is waited for here, so the caller must be able to sleep; its
    // final error replaces the pending code.
    if (err == -EINPROGRESS || err == -EBUSY) {
        wait_for_completion(&data->cwait.completion);
        reinit_completion(&data->cwait.completion);
        err = data->cwait.err;
    }
    // Copies by the caller's dlen, before dlen is overwritten with the length the algorithm
    // reports. A larger reported length used here would run past both buffers. The copy is also
    // made after an error, so dst is then not to be relied on.
    if (data->dst)
        memcpy(data->dst, data->buf, data->dlen);
    data->dlen = data->req->dst_len;
    // The bounce can hold plaintext, so it is wiped as it is freed.
    kfree_sensitive(data->req);
    return err;
}

// Returns 0 on success, not the output length as crypto_akcipher_sync_decrypt does.
int crypto_akcipher_sync_encrypt(crypto_akcipher* tfm, const void* src, unsigned slen, void* dst, unsigned dlen)
{
    crypto_akcipher_sync_data data = {};
    data.tfm = tfm;
    data.src = src;
    data.dst = dst;
    data.slen = slen;
    data.dlen = dlen;
    int err = crypto_akcipher_sync_prep(&data);
    if (err)
        return err;
    return crypto_akcipher_sync_post(&data, crypto_akcipher_encrypt(data.req));
}

// Returns the plaintext length reported by the algorithm, which can be shorter than the dlen
// passed in, or a negative error.
int crypto_akcipher_sync_decrypt(crypto_akcipher* tfm, const void* src, unsigned slen, void* dst, unsigned dlen)
{
    crypto_akcipher_sync_data data = {};
    data.tfm = tfm;
    data.src = src;
    data.dst = dst;
    data.slen = slen;
    data.dlen = dlen;
    int err = crypto_akcipher_sync_prep(&data);
    if (err)
        return err;
    err = crypto_akcipher_sync_post(&data, crypto_akcipher_decrypt(data.req));
    return err ? err : int(data.dlen);
}

int crypto_init_akcipher_ops_sig(crypto_tfm* tfm)
{
    crypto_alg* calg = tfm->alg;
    // The inner transform is a second user of the same algorithm record and needs a reference of
    // its own, given back below if it cannot be created.
    if (!crypto_mod_get(calg))
        return -EAGAIN;
    void* akcipher = crypto_create_tfm_node(calg, &crypto_akcipher_type, -1);
    if (IS_ERR(akcipher)) {
        crypto_mod_put(calg);
        return int(PTR_ERR(akcipher));
    }
    *static_cast<crypto_akcipher**>(crypto_tfm_ctx(tfm)) = static_cast<crypto_akcipher*>(akcipher);
    // Set once the context holds a valid pointer, because the hook frees whatever is stored there.
    tfm->exit = crypto_exit_akcipher_ops_sig;
    return 0;
}

EXPORT_SYMBOL(akcipher_register_instance);
EXPORT_SYMBOL(crypto_akcipher_sync_decrypt);
EXPORT_SYMBOL(crypto_akcipher_sync_encrypt);
EXPORT_SYMBOL(crypto_akcipher_sync_post);
EXPORT_SYMBOL(crypto_akcipher_sync_prep);
EXPORT_SYMBOL(crypto_alloc_akcipher);
EXPORT_SYMBOL(crypto_grab_akcipher);
EXPORT_SYMBOL(crypto_init_akcipher_ops_sig);
EXPORT_SYMBOL(crypto_register_akcipher);
EXPORT_SYMBOL(crypto_unregister_akcipher);

}  // namespace orvek
