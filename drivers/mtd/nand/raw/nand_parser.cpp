// The operation parser for controller drivers: matches an operation against
// the instruction patterns the hardware can run and splits it into
// sub-operations; the sub-operation accessors; the GPIO ready wait and chip
// selects.
#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gpio_consumer.h>
#include <orvek/jiffies.h>
#include <orvek/mtd/rawnand.h>
#include <orvek/printk.h>
#include <orvek/sched.h>

#include "internals.h"

namespace orvek {

namespace {

bool nand_instr_is_data(const nand_op_instr* instr)
{
    // Address instructions are left out on purpose: they carry cycles, not a buffer length, and
    // have their own accessors below.
    return instr->type == NAND_OP_DATA_IN_INSTR || instr->type == NAND_OP_DATA_OUT_INSTR;
}

// Whether the pattern element takes (part of) the instruction; *start_offset
// is the position inside it, moved to the split point when it is split.
bool nand_op_parser_must_split_instr(const nand_op_parser_pattern_elem* pat, const nand_op_instr* instr,
                                     u32* start_offset)
{
    switch (pat->type) {
    case NAND_OP_ADDR_INSTR:
        // A limit of zero means the pattern element sets no limit, so the instruction is taken to
        // its end.
        if (!pat->ctx.addr.maxcycles)
            break;
        if (instr->ctx.addr.naddrs - *start_offset > pat->ctx.addr.maxcycles) {
            *start_offset += pat->ctx.addr.maxcycles;
            return true;
        }
        break;
    case NAND_OP_DATA_IN_INSTR:
    case NAND_OP_DATA_OUT_INSTR:
        if (!pat->ctx.data.maxlen)
            break;
        // Only the part past *start_offset still has to go out. With maxlen 2048 and len 5000,
        // offset 0 splits at 2048, offset 2048 splits at 4096, and from 4096 the remaining 904
        // bytes fit, so the result is false and the offset stays put.
        if (instr->ctx.data.len - *start_offset > pat->ctx.data.maxlen) {
            *start_offset += pat->ctx.data.maxlen;
            return true;
        }
        break;
    // Other instruction types have nothing to cut and are taken whole.
    default:
        break;
    }
    return false;
}

// The cursor of a parse: subop.instrs and subop.first_instr_start_off say where the next
// sub-operation starts, while instrs and ninstrs keep the bounds of the whole operation.
struct nand_op_parser_ctx {
    const nand_op_instr* instrs;
    u32 ninstrs;
    nand_subop subop;
};

// Matches the pattern against the instructions from the cursor on and may cover just a leading
// part of them. The caller must pass subop.ninstrs as zero, and must pass a copy, since a failed
// match can leave the count raised.
bool nand_op_parser_match_pat(const nand_op_parser_pattern* pat, nand_op_parser_ctx* ctx)
{
    const nand_op_instr* instr = ctx->subop.instrs;
    const nand_op_instr* end = ctx->instrs + ctx->ninstrs;
    u32 instr_offset = ctx->subop.first_instr_start_off;
    u32 i;
    for (i = 0; i < pat->nelems && instr < end; ++i) {
        if (instr->type != pat->elems[i].type) {
            if (!pat->elems[i].optional)
                return false;
            // An optional element that does not fit is passed over, and the same instruction is
            // tried on the next element.
            continue;
        }
        if (nand_op_parser_must_split_instr(&pat->elems[i], instr, &instr_offset)) {
            ctx->subop.ninstrs++;
            // The split element is used up, so the tail check below must start after it; otherwise
            // a mandatory element that did match would be reported as missing.
            i++;
            break;
        }
        instr++;
        ctx->subop.ninstrs++;
        instr_offset = 0;
    }
    // A pattern made of skipped optional elements covers nothing. Accepting it would keep the
    // caller's loop on the same instruction for ever.
    if (!ctx->subop.ninstrs)
        return false;
    // Elements left over, whether the operation ran out or an instruction was split, must all be
    // optional. A pattern with a mandatory element after the data therefore cannot match when the
    // data is split.
    for (; i < pat->nelems; ++i) {
        if (!pat->elems[i].optional)
            return false;
    }
    // Nonzero only after a split, because each instruction taken to its end resets the offset to
    // zero.
    ctx->subop.last_instr_end_off = instr_offset;
    return true;
}

}  // namespace

// Works greedily: each round tries every pattern at the cursor, runs the best one and moves on.
// With check_only the same walk is made without calling exec, so an unsupported tail is found
// before the hardware has been touched.
int nand_op_parser_exec_op(nand_chip* chip, const nand_op_parser* parser, const nand_operation* op, bool check_only)
{
    nand_op_parser_ctx ctx{};
    ctx.instrs = op->instrs;
    ctx.ninstrs = op->ninstrs;
    ctx.subop.cs = op->cs;
    ctx.subop.instrs = op->instrs;
    while (ctx.subop.instrs < op->instrs + op->ninstrs) {
        const nand_op_parser_pattern* best = nullptr;
        nand_op_parser_ctx best_ctx{};
        for (u32 p = 0; p < parser->npatterns; ++p) {
            nand_op_parser_ctx test = ctx;
            test.subop.ninstrs = 0;
            test.subop.last_instr_end_off = 0;
            if (!nand_op_parser_match_pat(&parser->patterns[p], &test))
                continue;
            // More instructions win; with equal counts the later end offset wins, so a split at
            // 2048 beats one at 512. On a full tie the earlier table entry stays, which makes the
            // order of the patterns matter.
            if (best && (test.subop.ninstrs < best_ctx.subop.ninstrs ||
                         (test.subop.ninstrs == best_ctx.subop.ninstrs &&
                          test.subop.last_instr_end_off <= best_ctx.subop.last_instr_end_off)))
                continue;
            best = &parser->patterns[p];
            best_ctx = test;
        }
        if (!best)
            return -ENOTSUPP;
        ctx = best_ctx;
        if (!check_only) {
            int ret = best->exec(chip, &ctx.subop);
            if (ret)
                return ret;
        }
        // A split instruction starts the next sub-operation where it stopped.
        if (ctx.subop.last_instr_end_off)
            ctx.subop.instrs += ctx.subop.ninstrs - 1;
        else
            ctx.subop.instrs += ctx.subop.ninstrs;
        // If the fourth instruction was split at 2048, the cursor moved on by three and the next
        // round resumes that instruction at byte 2048. After a complete instruction this is zero.
        ctx.subop.first_instr_start_off = ctx.subop.last_instr_end_off;
    }
    return 0;
}

namespace {

// The accessors below warn and return 0 when this fails: null sub-operation, index out of range,
// or an instruction of the wrong kind.
bool nand_subop_instr_is_valid(const nand_subop* subop, unsigned idx, bool data)
{
    if (!subop || idx >= subop->ninstrs)
        return false;
    const nand_op_instr* instr = &subop->instrs[idx];
    return data ? nand_instr_is_data(instr) : instr->type == NAND_OP_ADDR_INSTR;
}

// Only the first instruction can begin in its middle, as the continuation of an earlier split.
unsigned nand_subop_get_start_off(const nand_subop* subop, unsigned idx) { return idx ? 0 : subop->first_instr_start_off; }

unsigned nand_subop_count(const nand_subop* subop, unsigned idx, unsigned whole)
{
    unsigned end = whole;
    // A zero end offset means the last instruction runs to its end. When one instruction is both
    // first and last, both cuts apply: start 2048 and end 4096 of 5000 bytes give 2048.
    if (idx == subop->ninstrs - 1 && subop->last_instr_end_off)
        end = subop->last_instr_end_off;
    return end - nand_subop_get_start_off(subop, idx);
}

}  // namespace

unsigned nand_subop_get_addr_start_off(const nand_subop* subop, unsigned instr_idx)
{
    if (WARN_ON(!nand_subop_instr_is_valid(subop, instr_idx, false)))
        return 0;
    return nand_subop_get_start_off(subop, instr_idx);
}

unsigned nand_subop_get_num_addr_cyc(const nand_subop* subop, unsigned instr_idx)
{
    if (WARN_ON(!nand_subop_instr_is_valid(subop, instr_idx, false)))
        return 0;
    return nand_subop_count(subop, instr_idx, subop->instrs[instr_idx].ctx.addr.naddrs);
}

unsigned nand_subop_get_data_start_off(const nand_subop* subop, unsigned instr_idx)
{
    if (WARN_ON(!nand_subop_instr_is_valid(subop, instr_idx, true)))
        return 0;
    return nand_subop_get_start_off(subop, instr_idx);
}

unsigned nand_subop_get_data_len(const nand_subop* subop, unsigned instr_idx)
{
    if (WARN_ON(!nand_subop_instr_is_valid(subop, instr_idx, true)))
        return 0;
    return nand_subop_count(subop, instr_idx, subop->instrs[instr_idx].ctx.data.len);
}

int nand_gpio_waitrdy(nand_chip*, gpio_desc* gpiod, unsigned long timeout_ms)
{
    // The extra jiffy makes up for the tick already partly gone, so the wait is not shorter than
    // asked for.
    unsigned long deadline = jiffies + msecs_to_jiffies(unsigned(timeout_ms)) + 1;
    do {
        if (gpiod_get_value_cansleep(gpiod) > 0)
            return 0;
        cond_resched();
        // A microsecond's busy wait between polls, so that the deadline is
        // reached even where time moves only with the waits.
        udelay(1);
    } while (time_before(jiffies, deadline));
    // One last look, as the task may have been scheduled away past the deadline while the line
    // became ready. A negative value, an error from the GPIO, counts as not ready.
    return gpiod_get_value_cansleep(gpiod) > 0 ? 0 : -ETIMEDOUT;
}

int rawnand_dt_parse_gpio_cs(device* dev, gpio_desc*** cs_array, unsigned* ncs_array)
{
    // Without a count the function succeeds and leaves both outputs untouched, so the caller has
    // to initialise them.
    int ndescs = gpiod_count(dev, "cs");
    if (ndescs < 0)
        return 0;
    size_t bytes;
    if (__builtin_mul_overflow(size_t(ndescs), sizeof(gpio_desc*), &bytes))
        return -ENOMEM;
    auto** descs = static_cast<gpio_desc**>(devm_kzalloc(dev, bytes, GFP_KERNEL));
    if (!descs)
        return -ENOMEM;
    // The outputs are written only once every descriptor was obtained. The array and the
    // descriptors belong to the device, so the error return has nothing to free. An optional GPIO
    // that is absent leaves a null entry.
    for (int i = 0; i < ndescs; ++i) {
        descs[i] = devm_gpiod_get_index_optional(dev, "cs", unsigned(i), GPIOD_OUT_HIGH);
        if (IS_ERR(descs[i]))
            return int(PTR_ERR(descs[i]));
    }
    *ncs_array = unsigned(ndescs);
    *cs_array = descs;
    return 0;
}

EXPORT_SYMBOL(nand_op_parser_exec_op);
EXPORT_SYMBOL(nand_subop_get_addr_start_off);
EXPORT_SYMBOL(nand_subop_get_data_len);
EXPORT_SYMBOL(nand_subop_get_data_start_off);
EXPORT_SYMBOL(nand_subop_get_num_addr_cyc);

}  // namespace orvek
