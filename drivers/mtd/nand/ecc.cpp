// The ECC engine framework: user settings from the device tree, engine
// selection (software, on-host controller hardware, on-die), the on-host
// registry, the bounce buffers of whole-page engines, the three standard OOB
// layouts and the strength comparison.
//
// The on-host registry's mutex serialises register and unregister; lookups
// read the list without it, relying on engines being registered before the
// chips that use them probe.
#include <orvek/ctype.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mtd/nand-ecc-sw-hamming.h>
#include <orvek/mtd/nand.h>
#include <orvek/mutex.h>
#include <orvek/of.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Chooses the error-correction engine of a NAND device and forwards the context and page-request
// hooks to it. nanddev_ecc_engine_init reads the device-tree settings, falls back to the device's
// defaults, picks an engine and sets up its context; nanddev_ecc_engine_cleanup undoes this. The
// state lives in nand->ecc, apart from one list of on-host engines. An engine that works on whole
// pages wraps a partial request with nand_ecc_tweak_req before the transfer and
// nand_ecc_restore_req after it. Apart from the small-page free regions, the OOB layouts read the
// ECC byte total from the device's context, so it must be set before they are queried.
LIST_HEAD(on_host_hw_engines);
DEFINE_MUTEX(on_host_hw_engines_mutex);

// The properties are tested in order, so a node that carries several gets the first match: none,
// then software, then the phandle. INVALID means that the tree makes no choice, and
// nanddev_ecc_engine_init then takes the default type.
u32 of_get_nand_ecc_engine_type(device_node* np)
{
    if (of_property_read_bool(np, "nand-no-ecc-engine"))
        return NAND_ECC_ENGINE_TYPE_NONE;
    if (of_property_read_bool(np, "nand-use-soft-ecc-engine"))
        return NAND_ECC_ENGINE_TYPE_SOFT;
    device_node* eng = of_parse_phandle(np, "nand-ecc-engine", 0);
    if (!eng)
        return NAND_ECC_ENGINE_TYPE_INVALID;
    // A phandle that points back at the chip's own node means on-die correction; one that points
    // elsewhere names a separate on-host engine.
    u32 type = eng == np ? NAND_ECC_ENGINE_TYPE_ON_DIE : NAND_ECC_ENGINE_TYPE_ON_HOST;
    // of_parse_phandle took a reference on the node. It was needed for the pointer comparison
    // alone, so it is dropped here.
    of_node_put(eng);
    return type;
}

// Returns the one-based position of the property's value in names, ignoring case, or 0 when the
// property is absent or its value unknown. The name tables must therefore keep the order of the
// enumerators they stand for: "bch" sits at index 1 and returns 2.
u32 of_get_nand_ecc_string(device_node* np, const char* prop, const char* const* names, u32 n)
{
    const char* s;
    if (of_property_read_string(np, prop, &s) < 0)
        return 0;
    for (u32 i = 0; i < n; ++i) {
        if (!strcasecmp(s, names[i]))
            return i + 1;
    }
    return 0;
}

}  // namespace

void of_get_nand_ecc_user_config(nanddev* nand)
{
    device_node* np = nanddev_get_of_node(nand);
    nand_ecc_props& user = nand->ecc.user_conf;
    static const char* const algos[] = {"hamming", "bch", "rs"};
    static const char* const placements[] = {"oob", "interleaved"};
    // These three fields are overwritten even when the tree says nothing, whereas strength and
    // step size below keep their earlier values in that case.
    user.engine_type = of_get_nand_ecc_engine_type(np);
    user.algo = of_get_nand_ecc_string(np, "nand-ecc-algo", algos, 3);
    user.placement = of_get_nand_ecc_string(np, "nand-ecc-placement", placements, 2);
    u32 val;
    // A value above 0x7fffffff, which would not fit a signed int, is ignored just like a missing
    // property.
    if (!of_property_read_u32(np, "nand-ecc-strength", &val) && val <= 0x7fffffff)
        user.strength = val;
    if (!of_property_read_u32(np, "nand-ecc-step-size", &val) && val <= 0x7fffffff)
        user.step_size = val;
    if (of_property_read_bool(np, "nand-ecc-maximize"))
        user.flags |= NAND_ECC_MAXIMIZE_STRENGTH;
}

// Having no engine, or an engine without this hook, counts as success, so an engine needs to
// supply just the hooks it uses.
int nand_ecc_init_ctx(nanddev* nand)
{
    nand_ecc_engine* e = nand->ecc.engine;
    if (!e || !e->ops->init_ctx)
        return 0;
    return e->ops->init_ctx(nand);
}

void nand_ecc_cleanup_ctx(nanddev* nand)
{
    nand_ecc_engine* e = nand->ecc.engine;
    if (e && e->ops->cleanup_ctx)
        e->ops->cleanup_ctx(nand);
}

// With no engine or no hook the request goes on unchanged and 0 is returned.
int nand_ecc_prepare_io_req(nanddev* nand, nand_page_io_req* req)
{
    nand_ecc_engine* e = nand->ecc.engine;
    if (!e || !e->ops->prepare_io_req)
        return 0;
    return e->ops->prepare_io_req(nand, req);
}

int nand_ecc_finish_io_req(nanddev* nand, nand_page_io_req* req)
{
    nand_ecc_engine* e = nand->ecc.engine;
    if (!e || !e->ops->finish_io_req)
        return 0;
    return e->ops->finish_io_req(nand, req);
}

// The user's algorithm wins over the device's default. Hamming is the one algorithm with a
// software engine here; any other gives null, which nanddev_ecc_engine_init turns into -EINVAL.
nand_ecc_engine* nand_ecc_get_sw_engine(nanddev* nand)
{
    u32 algo = nand->ecc.user_conf.algo;
    if (algo == NAND_ECC_ALGO_UNKNOWN)
        algo = nand->ecc.defaults.algo;
    return algo == NAND_ECC_ALGO_HAMMING ? nand_ecc_sw_hamming_get_engine() : nullptr;
}

nand_ecc_engine* nand_ecc_get_on_die_hw_engine(nanddev* nand)
{
    return nand->ecc.ondie_engine;
}

int nand_ecc_register_on_host_hw_engine(nand_ecc_engine* engine)
{
    if (!engine)
        return -EINVAL;
    // Registering an engine that is already listed succeeds without adding it again, because
    // linking the same node twice would corrupt the list.
    for (nand_ecc_engine& e : list_entries<&nand_ecc_engine::node>(&on_host_hw_engines)) {
        if (&e == engine)
            return 0;
    }
    mutex_guard guard(&on_host_hw_engines_mutex);
    // The engine's own node is linked, not a copy, so the engine must stay allocated until it is
    // unregistered.
    list_add_tail(&engine->node, &on_host_hw_engines);
    return 0;
}

int nand_ecc_unregister_on_host_hw_engine(nand_ecc_engine* engine)
{
    if (!engine)
        return -EINVAL;
    mutex_guard guard(&on_host_hw_engines_mutex);
    list_del(&engine->node);
    return 0;
}

// Has three outcomes. Null means that no engine is registered or the tree names none;
// -EPROBE_DEFER as an error pointer means that the named device or its engine has not appeared
// yet; otherwise the engine comes back with a reference on its device, which
// nand_ecc_put_on_host_hw_engine drops.
nand_ecc_engine* nand_ecc_get_on_host_hw_engine(nanddev* nand)
{
    if (list_empty(&on_host_hw_engines))
        return nullptr;
    device_node* np = of_parse_phandle(nanddev_get_of_node(nand), "nand-ecc-engine", 0);
    if (!np)
        return nullptr;
    platform_device* pdev = of_find_device_by_node(np);
    of_node_put(np);
    if (!pdev)
        return ERR_PTR<nand_ecc_engine>(-EPROBE_DEFER);
    nand_ecc_engine* found = nullptr;
    for (nand_ecc_engine& e : list_entries<&nand_ecc_engine::node>(&on_host_hw_engines)) {
        // Engines are matched by device address, so an engine's dev must be the device embedded in
        // the platform device that the phandle leads to.
        if (e.dev == &pdev->dev) {
            found = &e;
            break;
        }
    }
    // The caller's reference is taken before the lookup's own is dropped below. Both are on the
    // same device, so its count cannot reach zero in between.
    if (found)
        get_device(found->dev);
    put_device(&pdev->dev);
    return found ? found : ERR_PTR<nand_ecc_engine>(-EPROBE_DEFER);
}

void nand_ecc_put_on_host_hw_engine(nanddev* nand)
{
    put_device(nand->ecc.engine->dev);
}

int nanddev_ecc_engine_init(nanddev* nand)
{
    of_get_nand_ecc_user_config(nand);
    u32 type = nand->ecc.user_conf.engine_type;
    if (type == NAND_ECC_ENGINE_TYPE_INVALID)
        type = nand->ecc.defaults.engine_type;
    switch (type) {
    // With no engine set beforehand, "none" is a valid result and init ends here. A preset engine
    // is still initialised below.
    case NAND_ECC_ENGINE_TYPE_NONE:
        if (!nand->ecc.engine)
            return 0;
        break;
    case NAND_ECC_ENGINE_TYPE_SOFT:
        nand->ecc.engine = nand_ecc_get_sw_engine(nand);
        break;
    case NAND_ECC_ENGINE_TYPE_ON_HOST:
        nand->ecc.engine = nand_ecc_get_on_host_hw_engine(nand);
        // PTR_ERR of a null pointer is 0, so a null engine passes this test and is reported by the
        // check after the switch. Deferral is returned without a message, since the probe is
        // expected to be retried.
        if (PTR_ERR(nand->ecc.engine) == -EPROBE_DEFER)
            return -EPROBE_DEFER;
        break;
    case NAND_ECC_ENGINE_TYPE_ON_DIE:
        nand->ecc.engine = nand->ecc.ondie_engine;
        break;
    default:
        pr_err("nand: Missing ECC engine type\n");
        break;
    }
    if (!nand->ecc.engine) {
        pr_err("nand: No ECC engine found\n");
        return -EINVAL;
    }
    int ret = nand_ecc_init_ctx(nand);
    if (ret) {
        pr_err("nand: No suitable ECC configuration\n");
        if (nand->ecc.ctx.conf.engine_type == NAND_ECC_ENGINE_TYPE_ON_HOST)
            nand_ecc_put_on_host_hw_engine(nand);
        return ret;
    }
    // A weak configuration is reported but does not fail the init, so the device stays usable.
    if (!nand_ecc_is_strong_enough(nand))
        pr_warn("nand: WARNING: %s: the ECC used on your system is too weak compared to the one required by the NAND chip\n",
                nand->mtd.name);
    return 0;
}

void nanddev_ecc_engine_cleanup(nanddev* nand)
{
    if (nand->ecc.engine)
        nand_ecc_cleanup_ctx(nand);
    // The type is read after the engine's cleanup hook has run, so that hook must leave
    // ctx.conf.engine_type in place or the device reference would not be dropped.
    if (nand->ecc.ctx.conf.engine_type == NAND_ECC_ENGINE_TYPE_ON_HOST)
        nand_ecc_put_on_host_hw_engine(nand);
}

// Compares both the correctable bits per page and the strength per step. With 2048-byte pages, 4
// bits per 512 bytes and a required 8 per 1024 both give 16 bits per page, yet the answer is false
// because 4 < 8: eight errors could fall into one step.
bool nand_ecc_is_strong_enough(nanddev* nand)
{
    const nand_ecc_props& conf = nand->ecc.ctx.conf;
    const nand_ecc_props& req = nand->ecc.requirements;
    // A step size of zero means that one side is unknown, so nothing can be compared. Leaving here
    // also keeps the divisions below from dividing by zero.
    if (!conf.step_size || !req.step_size)
        return true;
    u32 w = nand->mtd.writesize;
    u32 corr = w * conf.strength / conf.step_size;
    u32 ds = w * req.strength / req.step_size;
    return corr >= ds && conf.strength >= req.strength;
}

// ---- Bounce buffers ---------------------------------------------------------

int nand_ecc_init_req_tweaking(nand_ecc_req_tweak_ctx* ctx, nanddev* nand)
{
    ctx->nand = nand;
    // A size the caller has preset is kept and zero selects the chip's own. A preset must not be
    // smaller than the chip's page or OOB size, because nand_ecc_tweak_req points full-length
    // requests at these buffers.
    if (!ctx->page_buffer_size)
        ctx->page_buffer_size = nand->memorg.pagesize;
    if (!ctx->oob_buffer_size)
        ctx->oob_buffer_size = nand->memorg.oobsize;
    auto* buf = static_cast<u8*>(kzalloc(ctx->page_buffer_size + ctx->oob_buffer_size, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    // One allocation holds both buffers, with the OOB part right behind the data part. For that
    // reason the cleanup frees spare_databuf alone.
    ctx->spare_databuf = buf;
    ctx->spare_oobbuf = buf + ctx->page_buffer_size;
    return 0;
}

void nand_ecc_cleanup_req_tweaking(nand_ecc_req_tweak_ctx* ctx)
{
    kfree(ctx->spare_databuf);
    ctx->spare_databuf = nullptr;
    ctx->spare_oobbuf = nullptr;
}

// Widens a partial request to the whole page and OOB area. The original is saved in ctx, which has
// room for one, so nand_ecc_restore_req must run before the same context is used for another
// request.
void nand_ecc_tweak_req(nand_ecc_req_tweak_ctx* ctx, nand_page_io_req* req)
{
    nanddev* nand = ctx->nand;
    nand_page_io_req* orig = &ctx->orig_req;
    *orig = *req;
    ctx->bounce_data = false;
    ctx->bounce_oob = false;
    // A part that is already full length keeps the caller's buffer. The bounce flags are what
    // tells the restore step which parts were replaced.
    if (req->datalen < nand->memorg.pagesize) {
        ctx->bounce_data = true;
        // 0xff is the erased state of NAND cells, so padding around a partial write leaves those
        // cells unprogrammed.
        memset(ctx->spare_databuf, 0xff, ctx->page_buffer_size);
        req->dataoffs = 0;
        req->datalen = nand->memorg.pagesize;
        req->databuf = ctx->spare_databuf;
    }
    if (req->ooblen < nand->memorg.oobsize) {
        ctx->bounce_oob = true;
        memset(ctx->spare_oobbuf, 0xff, ctx->oob_buffer_size);
        req->ooboffs = 0;
        req->ooblen = nand->memorg.oobsize;
        req->oobbuf = ctx->spare_oobbuf;
    }
    if (orig->type == NAND_PAGE_WRITE) {
        // The payload goes to its original offset: 512 bytes at dataoffs 1024 land at bytes 1024
        // to 1535 of the bounce page, with 0xff on both sides.
        if (ctx->bounce_data && orig->datalen)
            memcpy(static_cast<u8*>(req->databuf) + orig->dataoffs, orig->databuf, orig->datalen);
        if (ctx->bounce_oob && orig->ooblen)
            memcpy(static_cast<u8*>(req->oobbuf) + orig->ooboffs, orig->oobbuf, orig->ooblen);
    }
}

void nand_ecc_restore_req(nand_ecc_req_tweak_ctx* ctx, nand_page_io_req* req)
{
    nand_page_io_req* orig = &ctx->orig_req;
    // Read results go back to the caller's buffers before the saved request is put back. A write
    // has nothing to copy back.
    if (orig->type == NAND_PAGE_READ) {
        if (ctx->bounce_data && orig->datalen)
            memcpy(orig->databuf, static_cast<u8*>(ctx->spare_databuf) + orig->dataoffs, orig->datalen);
        if (ctx->bounce_oob && orig->ooblen)
            memcpy(orig->oobbuf, static_cast<u8*>(ctx->spare_oobbuf) + orig->ooboffs, orig->ooblen);
    }
    *req = *orig;
}

// ---- OOB layouts ------------------------------------------------------------

namespace {

u32 nand_layout_total(mtd_device* mtd) { return mtd_to_nanddev(mtd)->ecc.ctx.total; }

// For a 16-byte OOB area and 6 ECC bytes the regions are bytes 0-3 and 6-7. The -ERANGE return
// tells a caller that steps through the sections where to stop.
int nand_ooblayout_ecc_sp(mtd_device* mtd, int section, mtd_oob_region* r)
{
    u32 total = nand_layout_total(mtd);
    if (section > 1)
        return -ERANGE;
    if (!section) {
        r->offset = 0;
        r->length = mtd->oobsize == 16 ? 4 : 3;
        return 0;
    }
    if (mtd->oobsize == 8)
        return -ERANGE;
    r->offset = 6;
    r->length = total - 4;
    return 0;
}

// A 16-byte OOB area has one free region, bytes 8-15. Other sizes have bytes 3-4 and 6-7, which
// leaves byte 5 in neither kind of region.
int nand_ooblayout_free_sp(mtd_device* mtd, int section, mtd_oob_region* r)
{
    if (section > 1)
        return -ERANGE;
    if (mtd->oobsize == 16) {
        if (section)
            return -ERANGE;
        r->offset = 8;
        r->length = 8;
        return 0;
    }
    r->offset = section ? 6 : 3;
    r->length = 2;
    return 0;
}

// Puts the ECC bytes at the very end: with 64 OOB bytes and a total of 24 they take bytes 40-63.
// With a total of zero there is no region.
int nand_ooblayout_ecc_lp(mtd_device* mtd, int section, mtd_oob_region* r)
{
    u32 total = nand_layout_total(mtd);
    if (section || !total)
        return -ERANGE;
    r->offset = mtd->oobsize - total;
    r->length = total;
    return 0;
}

int nand_ooblayout_free_lp(mtd_device* mtd, int section, mtd_oob_region* r)
{
    u32 total = nand_layout_total(mtd);
    if (section)
        return -ERANGE;
    // The first two bytes are kept out of the free region for the bad-block marker. With 64 OOB
    // bytes and a total of 24, bytes 2-39 remain, which is 38 bytes.
    r->offset = 2;
    r->length = mtd->oobsize - total - 2;
    return 0;
}

// The Hamming layout has a fixed start for two OOB sizes. For other sizes both callbacks pass the
// negative value on as their own error.
int nand_hamming_ecc_start(mtd_device* mtd)
{
    if (mtd->oobsize == 64)
        return 40;
    if (mtd->oobsize == 128)
        return 80;
    return -EINVAL;
}

int nand_ooblayout_ecc_lp_hamming(mtd_device* mtd, int section, mtd_oob_region* r)
{
    u32 total = nand_layout_total(mtd);
    int start = nand_hamming_ecc_start(mtd);
    if (start < 0)
        return start;
    if (section)
        return -ERANGE;
    // Refuses a total that would run past the OOB area: from byte 40 of 64, at most 24 bytes fit.
    if (u32(start) + total > mtd->oobsize)
        return -ERANGE;
    r->offset = u32(start);
    r->length = total;
    return 0;
}

int nand_ooblayout_free_lp_hamming(mtd_device* mtd, int section, mtd_oob_region* r)
{
    u32 total = nand_layout_total(mtd);
    int start = nand_hamming_ecc_start(mtd);
    if (start < 0)
        return start;
    if (section < 0 || section > 1)
        return -ERANGE;
    if (!section) {
        r->offset = 2;
        r->length = u32(start) - 2;
    } else {
        // What follows the ECC bytes is free too, and may be empty: with 128 OOB bytes and a total
        // of 48, the region starts at 128 and has length 0.
        r->offset = u32(start) + total;
        r->length = mtd->oobsize - r->offset;
    }
    return 0;
}

constexpr mtd_ooblayout_ops nand_ooblayout_sp_ops = {.ecc = nand_ooblayout_ecc_sp, .free = nand_ooblayout_free_sp};
constexpr mtd_ooblayout_ops nand_ooblayout_lp_ops = {.ecc = nand_ooblayout_ecc_lp, .free = nand_ooblayout_free_lp};
constexpr mtd_ooblayout_ops nand_ooblayout_lp_hamming_ops = {.ecc = nand_ooblayout_ecc_lp_hamming,
                                                             .free = nand_ooblayout_free_lp_hamming};

}  // namespace

const mtd_ooblayout_ops* nand_get_small_page_ooblayout() { return &nand_ooblayout_sp_ops; }
const mtd_ooblayout_ops* nand_get_large_page_ooblayout() { return &nand_ooblayout_lp_ops; }
const mtd_ooblayout_ops* nand_get_large_page_hamming_ooblayout() { return &nand_ooblayout_lp_hamming_ops; }

}  // namespace orvek
