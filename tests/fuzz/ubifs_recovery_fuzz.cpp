// The recovery of a bud on a fuzzed after-image: UBI runs on a CFI NOR chip
// model of 32 eraseblocks of 64 KiB loaded with a ubinize image of one
// dynamic volume whose LEBs are all mapped; UBIFS's per-mount record uses a
// minimal I/O unit of 8 bytes and is mounted read-only, so that the LEBs to
// clean are remembered, not written. The input starts with a 4-byte header
// (the journal head, and the offset where the bud starts), followed by the
// bud's LEB. A recovered LEB's nodes must lie in order between the bud's
// start and its end and pass their checks. Nothing may crash or leak.
#include "journal.h"
#include "ubifs_fuzz_rig.h"

namespace orvek {
namespace {

constexpr size_t HEADER = 4;
constexpr int BUD = 10;

void one(void* arg)
{
    auto* whole = static_cast<input*>(arg);
    attach_once();
    if (whole->size < HEADER)
        return;
    input in{whole->data + HEADER, whole->size - HEADER};
    put_part(&in, 0, BUD);

    ubifs_info c{};
    ubifs_stats_info stats{};
    init_info(&c, &stats);
    INIT_LIST_HEAD(&c.unclean_lebs);
    c.sbuf = vmalloc(size_t(c.leb_size));
    c.jheads = static_cast<journal_head*>(kcalloc(size_t(c.jhead_cnt), sizeof(journal_head), GFP_KERNEL));
    if (!c.sbuf || !c.jheads)
        std::abort();
    // The base head is written without grouping, the others grouped.
    for (int i = 0; i < c.jhead_cnt; i++)
        c.jheads[i].grouped = i != BASEHD;

    const u8* h = whole->data;
    int jhead = int(h[0] % 4) - 1;  // -1: no journal head
    int offs = int((u32(h[1]) | u32(h[2]) << 8 | u32(h[3]) << 16) % u32(c.leb_size)) & ~7;
    scan_leb* sleb = ubifs_recover_leb(&c, BUD, offs, c.sbuf, jhead);
    if (!IS_ERR(sleb)) {
        scan_node* snod;
        int count = 0, end = offs;
        list_for_each_entry(snod, &sleb->nodes, list) {
            if (snod->offs < end || snod->offs + snod->len > c.leb_size || (snod->offs & 7))
                std::abort();
            if (ubifs_check_node(&c, snod->node, c.leb_size - snod->offs, BUD, snod->offs, 1, 1))
                std::abort();
            end = snod->offs + snod->len;
            count++;
        }
        if (count != sleb->nodes_cnt || sleb->endpt < end || sleb->endpt > c.leb_size)
            std::abort();
        ubifs_scan_destroy(sleb);
    }
    // What the read-only recovery left for a later switch to read-write.
    while (!list_empty(&c.unclean_lebs)) {
        auto* ucleb = list_first_entry(&c.unclean_lebs, ubifs_unclean_leb, list);
        if (ucleb->lnum != BUD || ucleb->endpt < 0 || ucleb->endpt > c.leb_size)
            std::abort();
        list_del(&ucleb->list);
        kfree(ucleb);
    }
    kfree(c.jheads);
    vfree(c.sbuf);
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    orvek::input in{data, size};
    fuzz::run_in_kernel(orvek::one, &in);
    return 0;
}
