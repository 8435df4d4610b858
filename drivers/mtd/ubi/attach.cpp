// Attaching: the scan reads both headers of every PEB and sorts the PEBs
// into volumes and lists, decides between two PEBs that claim one LEB,
// refuses damaged or foreign devices, and hands the result to the volume
// table, wear levelling and the association table. Also the small shared
// helpers: the bad-PEB reserve, the static-volume check, the data length.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <initializer_list>
#include <orvek/hexdump.h>
#include <orvek/kernel.h>
#include <orvek/random.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>

#include "ubi.h"

namespace orvek {

namespace {

// Makes a fresh record for the PEB and links it into the given list. The list's position matters
// for ai->erase: ubi_early_get_peb walks it from the head, so to_head puts a PEB among the first
// to be erased and reused.
int add_to_list(ubi_attach_state* ai, int pnum, int vol_id, int lnum, int ec, int to_head, list_head* list)
{
    auto* aeb = static_cast<ubi_attach_eb*>(kmem_cache_alloc(ai->aeb_slab_cache, GFP_KERNEL));
    if (!aeb)
        return -ENOMEM;
    *aeb = ubi_attach_eb{};
    aeb->pnum = pnum;
    aeb->vol_id = vol_id;
    aeb->lnum = lnum;
    aeb->ec = ec;
    if (to_head)
        list_add(&aeb->list, list);
    else
        list_add_tail(&aeb->list, list);
    return 0;
}

// Keeps a PEB whose contents could not be explained. It goes on ai->corr rather than ai->erase, so
// its data stays on flash, and late_analysis weighs the count against its limit.
int add_corrupted(ubi_attach_state* ai, int pnum, int ec)
{
    auto* aeb = static_cast<ubi_attach_eb*>(kmem_cache_alloc(ai->aeb_slab_cache, GFP_KERNEL));
    if (!aeb)
        return -ENOMEM;
    *aeb = ubi_attach_eb{};
    // Counted only after the allocation succeeded, so corr_count matches the length of the list.
    ai->corr_count += 1;
    aeb->pnum = pnum;
    aeb->ec = ec;
    aeb->vol_id = UBI_UNKNOWN;
    aeb->lnum = UBI_UNKNOWN;
    list_add(&aeb->list, &ai->corr);
    return 0;
}

// Fastmap PEBs stay out of the volume tree. The volume id and sequence number are kept in the
// record, while the LEB number is left unknown.
int add_fastmap(ubi_attach_state* ai, int pnum, const ubi_vid_hdr* vid_hdr, int ec)
{
    auto* aeb = static_cast<ubi_attach_eb*>(kmem_cache_alloc(ai->aeb_slab_cache, GFP_KERNEL));
    if (!aeb)
        return -ENOMEM;
    *aeb = ubi_attach_eb{};
    aeb->pnum = pnum;
    aeb->vol_id = int(be32_to_cpu(vid_hdr->vol_id));
    aeb->sqnum = be64_to_cpu(vid_hdr->sqnum);
    aeb->ec = ec;
    aeb->lnum = UBI_UNKNOWN;
    list_add(&aeb->list, &ai->fastmap);
    return 0;
}

// The header against what the volume record already says.
int validate_vid_hdr(const ubi_device* ubi, const ubi_vid_hdr* vid_hdr, const ubi_attach_vol* av, int pnum)
{
    int vol_type = vid_hdr->vol_type;
    int vol_id = int(be32_to_cpu(vid_hdr->vol_id));
    int used_ebs = int(be32_to_cpu(vid_hdr->used_ebs));
    int data_pad = int(be32_to_cpu(vid_hdr->data_pad));
    // The first LEB of a volume has nothing to be compared with, since add_volume has just filled
    // the record from this same header. Every later one must agree with it.
    if (av->leb_count != 0) {
        // The record holds the in-memory volume type and the header the on-flash one, so one is
        // translated before they are compared.
        int av_vol_type = av->vol_type == UBI_STATIC_VOLUME ? UBI_VID_STATIC : UBI_VID_DYNAMIC;
        if (vol_id != av->vol_id) {
            ubi_err(ubi, "inconsistent vol_id");
            goto bad;
        }
        if (vol_type != av_vol_type) {
            ubi_err(ubi, "inconsistent vol_type");
            goto bad;
        }
        if (used_ebs != av->used_ebs) {
            ubi_err(ubi, "inconsistent used_ebs");
            goto bad;
        }
        if (data_pad != av->data_pad) {
            ubi_err(ubi, "inconsistent data_pad");
            goto bad;
        }
    }
    return 0;
bad:
    ubi_err(ubi, "inconsistent VID header at PEB %d", pnum);
    ubi_dump_vid_hdr(vid_hdr);
    ubi_dump_av(av);
    return -EINVAL;
}

// Looks the volume up by id and creates it on first sight, taking its properties from that first
// header. An existing record is returned unchanged; validate_vid_hdr does the comparing later.
// Failure comes back as an ERR_PTR, not as null.
ubi_attach_vol* add_volume(ubi_attach_state* ai, int vol_id, const ubi_vid_hdr* vid_hdr)
{
    rb_node** p = &ai->volumes.rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        ubi_attach_vol* av = rb_entry(parent, ubi_attach_vol, rb);
        if (vol_id == av->vol_id)
            return av;
        // Larger ids sort to the left.
        p = vol_id > av->vol_id ? &(*p)->left : &(*p)->right;
    }
    auto* av = static_cast<ubi_attach_vol*>(kzalloc(sizeof(ubi_attach_vol), GFP_KERNEL));
    if (!av)
        return static_cast<ubi_attach_vol*>(ERR_PTR(-ENOMEM));
    av->vol_id = vol_id;
    if (vol_id > ai->highest_vol_id)
        ai->highest_vol_id = vol_id;
    av->used_ebs = int(be32_to_cpu(vid_hdr->used_ebs));
    av->data_pad = int(be32_to_cpu(vid_hdr->data_pad));
    av->compat = vid_hdr->compat;
    // Anything that is not marked dynamic is taken as static.
    av->vol_type = vid_hdr->vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
    ai->vols_found += 1;
    // The search loop ended on the empty link where the id belongs, so parent and p are exactly
    // what the insertion needs.
    rb_link_node(&av->rb, parent, p);
    rb_insert_color(&av->rb, &ai->volumes);
    return av;
}

// Takes the LEB tree apart from the leaves up, without recursion or rebalancing: go down to a
// leaf, step back to its parent, clear the parent's link, release the leaf. With a list the
// records move there, without one they are freed. The volume record is freed too, so the caller
// must unlink it from ai->volumes or be discarding that tree.
void destroy_av(ubi_attach_state* ai, ubi_attach_vol* av, list_head* list)
{
    rb_node* rb = av->root.rb_node;
    while (rb) {
        if (rb->left) {
            rb = rb->left;
            continue;
        }
        if (rb->right) {
            rb = rb->right;
            continue;
        }
        ubi_attach_eb* aeb = rb_entry(rb, ubi_attach_eb, rb);
        // The parent has to be fetched while the record still exists, because it may be freed a
        // few lines down.
        rb = rb_parent(rb);
        if (rb) {
            if (rb->left == &aeb->rb)
                rb->left = nullptr;
            else
                rb->right = nullptr;
        }
        if (list)
            list_add_tail(&aeb->list, list);
        else
            ubi_free_aeb(ai, aeb);
    }
    kfree(av);
}

// Classifies one PEB from its two headers. It ends up counted as bad, on one of the lists, or in a
// volume's tree. Returns 0 when the PEB was dealt with, even if it is damaged, and a negative
// error when the whole attach must stop.
int scan_peb(ubi_device* ubi, ubi_attach_state* ai, int pnum)
{
    ubi_ec_hdr* ech = ai->ech;
    ubi_vid_buf* vidb = ai->vidb;
    ubi_vid_hdr* vidh = ubi_get_vid_hdr(vidb);
    long long ec = UBI_UNKNOWN;
    int err, bitflips = 0, vol_id = -1, ec_err = 0;

    err = ubi_io_is_bad(ubi, pnum);
    if (err < 0)
        return err;
    if (err) {
        ai->bad_count += 1;
        return 0;
    }
    // The result of this read stays in err for the switch below; the marker test comes first
    // because it overrides whatever the read reported.
    if (!ai->eof_found) {
        err = ubi_io_read_ec_hdr(ubi, pnum, ech, 0);
        if (err < 0)
            return err;
        if (memcmp(reinterpret_cast<const u8*>(ech) + 5, "EOF", 3) == 0) {
            pr_notice("UBI: EOF marker found, PEBs from %d will be erased\n", pnum);
            ai->eof_found = true;
        }
    }
    // The flag lives in ai, so it also covers all later PEBs: their headers are not even read.
    // Counting them as empty lets late_analysis still recognise a blank device.
    if (ai->eof_found) {
        ai->empty_count += 1;
        return add_to_list(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, UBI_UNKNOWN, 1, &ai->erase);
    }
    switch (err) {
    case 0:
        break;
    // The header was readable, but the PEB has weak bits. Remembering that here gets it erased or
    // scrubbed later instead of used as it is.
    case UBI_IO_FLIPS:
        bitflips = 1;
        break;
    case UBI_IO_EMPTY:
        ai->empty_count += 1;
        return add_to_list(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, UBI_UNKNOWN, 0, &ai->erase);
    case UBI_IO_EMPTY_FLIPS:
        ai->empty_count += 1;
        // Going to the head of the list, this PEB is erased ahead of the cleanly empty ones, which
        // are appended at the tail.
        return add_to_list(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, UBI_UNKNOWN, 1, &ai->erase);
    case UBI_IO_CORRUPT_HDR:
    case UBI_IO_CORRUPT_HDR_ECC:
        // A lost erase counter does not condemn the data, so the scan goes on to the VID header.
        // The counter stays UBI_UNKNOWN until scan_all puts in the mean.
        ec_err = err;
        ec = UBI_UNKNOWN;
        bitflips = 1;
        break;
    default:
        ubi_err(ubi, "'ubi_io_read_ec_hdr()' returned unknown code %d", err);
        return -EINVAL;
    }
    if (!ec_err) {
        ec = s64(be64_to_cpu(ech->ec));
        int image_seq = int(be32_to_cpu(ech->image_seq));
        // The first non-zero sequence number seen becomes the device's, and each later one must
        // equal it. A header with 0 matches any device: after 0, 7, 0, 7 the number is 7, and a
        // following 9 stops the attach.
        if (!ubi->image_seq)
            ubi->image_seq = image_seq;
        if (image_seq && ubi->image_seq != image_seq) {
            ubi_err(ubi, "bad image sequence number %d in PEB %d, expected %d", image_seq, pnum, ubi->image_seq);
            ubi_dump_ec_hdr(ech);
            return -EINVAL;
        }
    }

    err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 0);
    if (err < 0)
        return err;
    switch (err) {
    case 0:
        break;
    case UBI_IO_FLIPS:
        bitflips = 1;
        break;
    case UBI_IO_EMPTY:
        // No VID header means that no LEB is mapped here. Only a PEB with a clean EC header can be
        // used straight away; with a damaged or weak one it must be erased first.
        if (ec_err || bitflips)
            err = add_to_list(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, int(ec), 1, &ai->erase);
        else
            err = add_to_list(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, int(ec), 0, &ai->free);
        if (err)
            return err;
        // The erase counter may be valid although the PEB holds no LEB, so it still has to enter
        // the statistics.
        goto adjust_mean_ec;
    case UBI_IO_EMPTY_FLIPS:
        err = add_to_list(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, int(ec), 1, &ai->erase);
        if (err)
            return err;
        goto adjust_mean_ec;
    case UBI_IO_CORRUPT_HDR_ECC:
    case UBI_IO_CORRUPT_HDR:
        // Uncorrectable errors in both headers hint at a bad block or foreign data. late_analysis
        // refuses the device if such PEBs and empty ones are all there is, with more than two of
        // the former.
        if (err == UBI_IO_CORRUPT_HDR_ECC && ec_err == UBI_IO_CORRUPT_HDR_ECC)
            ai->maybe_bad_count += 1;
        // With both headers broken there is nothing to identify the PEB by, so it is erased
        // without a look at its data.
        if (ec_err) {
            err = add_to_list(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, int(ec), 1, &ai->erase);
        } else {
            // A good EC header but a broken VID header: an interrupted
            // write leaves the data area erased; anything else is kept
            // for inspection.
            int data_ok;
            {
                // The buffer peb_buf is shared across the device, so the lock covers the read, the
                // pattern test and the dump. Leaving this block in any way, including by return,
                // releases it.
                mutex_guard guard(&ubi->buf_mutex);
                // Clearing to zero makes sure that old 0xFF bytes from an earlier use cannot pass
                // for an erased data area.
                memset(ubi->peb_buf, 0x00, size_t(ubi->leb_size));
                err = ubi_io_read(ubi, ubi->peb_buf, pnum, ubi->leb_start, ubi->leb_size);
                // Bit flips or an ECC error in the data area are also put down to an interrupted
                // write, so the PEB is erased and not preserved.
                if (err == UBI_IO_FLIPS || err == -EBADMSG)
                    data_ok = 1;
                else if (err)
                    return err;
                else
                    data_ok = ubi_check_pattern(ubi->peb_buf, 0xFF, ubi->leb_size);
                if (!data_ok) {
                    ubi_err(ubi, "PEB %d contains corrupted VID header, and the data does not contain all 0xFF",
                            pnum);
                    ubi_err(ubi, "this may be a non-UBI PEB or a severe VID header corruption which requires "
                                 "manual inspection");
                    ubi_dump_vid_hdr(vidh);
                    pr_err("hexdump of PEB %d offset %d, length %d\n", pnum, ubi->leb_start, ubi->leb_size);
                    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, ubi->peb_buf, size_t(ubi->leb_size),
                                   true);
                }
            }
            if (data_ok)
                err = add_to_list(ai, pnum, UBI_UNKNOWN, UBI_UNKNOWN, int(ec), 1, &ai->erase);
            else
                err = add_corrupted(ai, pnum, int(ec));
        }
        if (err)
            return err;
        goto adjust_mean_ec;
    default:
        ubi_err(ubi, "'ubi_io_read_vid_hdr()' returned unknown code %d", err);
        return -EINVAL;
    }

    vol_id = int(be32_to_cpu(vidh->vol_id));
    // Ids above the user range belong to internal volumes. Apart from the layout volume, the
    // header itself says what to do with one through its compat field.
    if (vol_id > UBI_MAX_VOLUMES && vol_id != UBI_LAYOUT_VOLUME_ID) {
        int lnum = int(be32_to_cpu(vidh->lnum));
        switch (vidh->compat) {
        case UBI_COMPAT_DELETE:
            ubi_msg(ubi, "\"delete\" compatible internal volume %d:%d found, will remove it", vol_id, lnum);
            // Returns at once, so the erase counter of this PEB is left out of the mean, minimum
            // and maximum.
            return add_to_list(ai, pnum, vol_id, lnum, int(ec), 1, &ai->erase);
        case UBI_COMPAT_RO:
            ubi_msg(ubi, "read-only compatible internal volume %d:%d found, switch to read-only mode", vol_id,
                    lnum);
            // The PEB is still added to its volume below; just the device as a whole becomes
            // read-only.
            ubi->ro_mode = 1;
            break;
        case UBI_COMPAT_PRESERVE:
            ubi_msg(ubi, "\"preserve\" compatible internal volume %d:%d found", vol_id, lnum);
            err = add_to_list(ai, pnum, vol_id, lnum, int(ec), 0, &ai->alien);
            if (err)
                return err;
            // Alien PEBs are left alone, and late_analysis subtracts them from the number of PEBs
            // it judges the device by.
            ai->alien_count += 1;
            return 0;
        case UBI_COMPAT_REJECT:
            ubi_err(ubi, "incompatible internal volume %d:%d found", vol_id, lnum);
            return -EINVAL;
        default:
            break;
        }
    }
    if (ec_err)
        ubi_warn(ubi, "valid VID header but corrupted EC header at PEB %d", pnum);
    // Fastmap PEBs go on their own list, and everything else competes for its LEB in
    // ubi_add_to_av.
    if (vol_id == UBI_FM_SB_VOLUME_ID || vol_id == UBI_FM_DATA_VOLUME_ID)
        err = add_fastmap(ai, pnum, vidh, int(ec));
    else
        err = ubi_add_to_av(ubi, ai, pnum, int(ec), vidh, bitflips);
    if (err)
        return err;

adjust_mean_ec:
    // An unknown counter must not enter the statistics, as it would distort the mean and the
    // minimum that self_check_ai relies on.
    if (!ec_err) {
        ai->ec_sum += u64(ec);
        ai->ec_count += 1;
        if (ec > ai->max_ec)
            ai->max_ec = int(ec);
        // This works for the first PEB because ubi_attach starts min_ec at UBI_MAX_ERASECOUNTER.
        if (ec < ai->min_ec)
            ai->min_ec = int(ec);
    }
    return 0;
}

// Judges the device as a whole once every PEB has been sorted. Bad and alien PEBs are left out of
// the total, since they say nothing about whether the rest is UBI.
int late_analysis(ubi_device* ubi, ubi_attach_state* ai)
{
    int peb_count = ubi->peb_count - ai->bad_count - ai->alien_count;
    // Five percent of the PEBs, or 8 if that rounds down to 0. For 1024 PEBs the limit is 51, so
    // 50 corrupted ones are tolerated and 51 refused; for 19 PEBs the limit is 8.
    int max_corr = peb_count / 20 ?: 8;
    if (ai->corr_count) {
        ubi_err(ubi, "%d PEBs are corrupted and preserved", ai->corr_count);
        pr_err("Corrupted PEBs are:");
        for (ubi_attach_eb& aeb : list_entries<&ubi_attach_eb::list>(&ai->corr))
            pr_cont(" %d", aeb.pnum);
        pr_cont("\n");
        if (ai->corr_count >= max_corr) {
            ubi_err(ubi, "too many corrupted PEBs, refusing");
            return -EINVAL;
        }
    }
    // No PEB carried anything usable. Up to two doubtful ones still count as a blank device; more
    // suggest data that is not UBI's and must not be overwritten.
    if (ai->empty_count + ai->maybe_bad_count == peb_count) {
        if (ai->maybe_bad_count <= 2) {
            ai->is_empty = 1;
            ubi_msg(ubi, "empty MTD device detected");
            // A blank device has no sequence number to inherit, so it gets a random one.
            ubi->image_seq = int(get_random_u32());
        } else {
            ubi_err(ubi, "MTD device is not UBI-formatted and possibly contains non-UBI data - refusing it");
            return -EINVAL;
        }
    }
    return 0;
}

// Frees everything the scan built, both after a failure and at the end of a successful attach.
// Records go first, from the lists and then from the volume trees, because the slab cache they
// came from can be destroyed only when it is empty.
void destroy_ai(ubi_attach_state* ai)
{
    auto free_list = [ai](list_head* head) {
        list_head *pos, *n;
        // The safe form of the loop keeps the next position, since the current record is freed
        // inside it.
        list_for_each_safe(pos, n, head)
        {
            list_del(pos);
            ubi_free_aeb(ai, list_entry(pos, ubi_attach_eb, list));
        }
    };
    free_list(&ai->alien);
    free_list(&ai->erase);
    free_list(&ai->corr);
    free_list(&ai->free);
    free_list(&ai->fastmap);
    rb_node* rb = ai->volumes.rb_node;
    while (rb) {
        if (rb->left) {
            rb = rb->left;
            continue;
        }
        if (rb->right) {
            rb = rb->right;
            continue;
        }
        // The same climb from leaf to parent as in destroy_av, one level up. Clearing the parent's
        // link is what unlinks the volume, so no rb_erase is needed in a tree that is going away.
        ubi_attach_vol* av = rb_entry(rb, ubi_attach_vol, rb);
        rb = rb_parent(rb);
        if (rb) {
            if (rb->left == &av->rb)
                rb->left = nullptr;
            else
                rb->right = nullptr;
        }
        destroy_av(ai, av, nullptr);
    }
    kmem_cache_destroy(ai->aeb_slab_cache);
    kfree(ai);
}

// Zeroed memory gives all counters their start value, but list heads must point at themselves
// before they can be used. Returns null with nothing left allocated if either allocation fails.
ubi_attach_state* alloc_ai()
{
    auto* ai = static_cast<ubi_attach_state*>(kzalloc(sizeof(ubi_attach_state), GFP_KERNEL));
    if (!ai)
        return nullptr;
    INIT_LIST_HEAD(&ai->corr);
    INIT_LIST_HEAD(&ai->free);
    INIT_LIST_HEAD(&ai->erase);
    INIT_LIST_HEAD(&ai->alien);
    INIT_LIST_HEAD(&ai->fastmap);
    ai->volumes = RB_ROOT;
    ai->aeb_slab_cache = kmem_cache_create("ubi_aeb_slab_cache", sizeof(ubi_attach_eb), 0, 0, nullptr);
    if (!ai->aeb_slab_cache) {
        kfree(ai);
        return nullptr;
    }
    return ai;
}

// The general self-check of a scan's result: the attach information must
// agree with itself and, read again, with the flash; every PEB must be
// accounted for. Any fault is -EINVAL (or the read's error) after a dump.
int self_check_ai(ubi_device* ubi, ubi_attach_state* ai)
{
    int vols_found = 0;
    ubi_attach_vol* av = nullptr;
    ubi_attach_eb* aeb = nullptr;
    ubi_vid_hdr* vidh = nullptr;
    int err;
    u8* referred;

    for (rb_node* n = rb_first(&ai->volumes); n; n = rb_next(n)) {
        av = rb_entry(n, ubi_attach_vol, rb);
        cond_resched();
        vols_found += 1;
        // A device judged empty by late_analysis cannot have volumes.
        if (ai->is_empty) {
            ubi_err(ubi, "bad is_empty flag");
            goto bad_av;
        }
        if (av->vol_id < 0 || av->highest_lnum < 0 || av->leb_count < 0 || av->vol_type < 0 || av->used_ebs < 0 ||
            av->data_pad < 0 || av->last_data_size < 0) {
            ubi_err(ubi, "negative values");
            goto bad_av;
        }
        if (av->vol_id >= UBI_MAX_VOLUMES && av->vol_id < UBI_INTERNAL_VOL_START) {
            ubi_err(ubi, "bad vol_id");
            goto bad_av;
        }
        if (av->vol_id > ai->highest_vol_id) {
            ubi_err(ubi, "highest_vol_id is %d, but vol_id %d is there", ai->highest_vol_id, av->vol_id);
            goto bad_av;
        }
        if (av->vol_type != UBI_DYNAMIC_VOLUME && av->vol_type != UBI_STATIC_VOLUME) {
            ubi_err(ubi, "bad vol_type");
            goto bad_av;
        }
        if (av->data_pad > ubi->leb_size / 2) {
            ubi_err(ubi, "bad data_pad");
            goto bad_av;
        }

        // Counts the tree again instead of trusting the record, so that a missed or doubled update
        // of leb_count shows up.
        int leb_count = 0;
        ubi_attach_eb* last_aeb = nullptr;
        for (rb_node* m = rb_first(&av->root); m; m = rb_next(m)) {
            aeb = rb_entry(m, ubi_attach_eb, rb);
            cond_resched();
            last_aeb = aeb;
            leb_count += 1;
            if (aeb->pnum < 0 || aeb->ec < 0) {
                ubi_err(ubi, "negative values");
                goto bad_aeb;
            }
            // Unknown counters have been replaced by the mean before this check, and a mean lies
            // between the minimum and the maximum.
            if (aeb->ec < ai->min_ec) {
                ubi_err(ubi, "bad ai->min_ec (%d), %d found", ai->min_ec, aeb->ec);
                goto bad_aeb;
            }
            if (aeb->ec > ai->max_ec) {
                ubi_err(ubi, "bad ai->max_ec (%d), %d found", ai->max_ec, aeb->ec);
                goto bad_aeb;
            }
            if (aeb->pnum >= ubi->peb_count) {
                ubi_err(ubi, "too high PEB number %d, total PEBs %d", aeb->pnum, ubi->peb_count);
                goto bad_aeb;
            }
            // A static volume has LEBs 0 to used_ebs - 1: with used_ebs 5, LEB 4 is fine and LEB 5
            // is not. A dynamic volume must carry 0 there.
            if (av->vol_type == UBI_STATIC_VOLUME) {
                if (aeb->lnum >= av->used_ebs) {
                    ubi_err(ubi, "bad lnum or used_ebs");
                    goto bad_aeb;
                }
            } else if (av->used_ebs != 0) {
                ubi_err(ubi, "non-zero used_ebs");
                goto bad_aeb;
            }
            if (aeb->lnum > av->highest_lnum) {
                ubi_err(ubi, "incorrect highest_lnum or lnum");
                goto bad_aeb;
            }
        }
        if (av->leb_count != leb_count) {
            ubi_err(ubi, "bad leb_count, %d objects in the tree", leb_count);
            goto bad_av;
        }
        if (!last_aeb)
            continue;
        // The tree is walked by rising LEB number, so the last record visited must be the one with
        // the highest number.
        aeb = last_aeb;
        if (aeb->lnum != av->highest_lnum) {
            ubi_err(ubi, "bad highest_lnum");
            goto bad_aeb;
        }
    }
    if (vols_found != ai->vols_found) {
        ubi_err(ubi, "bad ai->vols_found %d, should be %d", ai->vols_found, vols_found);
        goto out;
    }

    // Every PEB's VID header read again must say what the records say.
    for (rb_node* n = rb_first(&ai->volumes); n; n = rb_next(n)) {
        av = rb_entry(n, ubi_attach_vol, rb);
        ubi_attach_eb* last_aeb = nullptr;
        for (rb_node* m = rb_first(&av->root); m; m = rb_next(m)) {
            aeb = rb_entry(m, ubi_attach_eb, rb);
            cond_resched();
            last_aeb = aeb;
            err = ubi_io_read_vid_hdr(ubi, aeb->pnum, ai->vidb, 1);
            // These headers were readable during the scan, so anything worse than bit flips is an
            // error now. Positive codes become -EIO because callers expect a negative value.
            if (err && err != UBI_IO_FLIPS) {
                ubi_err(ubi, "VID header is not OK (%d)", err);
                if (err > 0)
                    err = -EIO;
                return err;
            }
            // Points into ai->vidb, which every read overwrites. This check therefore has to run
            // before scan_all frees that buffer.
            vidh = ai->vidb->hdr;
            int vol_type = vidh->vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
            if (av->vol_type != vol_type) {
                ubi_err(ubi, "bad vol_type");
                goto bad_vid_hdr;
            }
            if (aeb->sqnum != be64_to_cpu(vidh->sqnum)) {
                ubi_err(ubi, "bad sqnum %llu", static_cast<unsigned long long>(aeb->sqnum));
                goto bad_vid_hdr;
            }
            if (av->vol_id != int(be32_to_cpu(vidh->vol_id))) {
                ubi_err(ubi, "bad vol_id %d", av->vol_id);
                goto bad_vid_hdr;
            }
            if (av->compat != vidh->compat) {
                ubi_err(ubi, "bad compat %d", vidh->compat);
                goto bad_vid_hdr;
            }
            if (aeb->lnum != int(be32_to_cpu(vidh->lnum))) {
                ubi_err(ubi, "bad lnum %d", aeb->lnum);
                goto bad_vid_hdr;
            }
            if (av->used_ebs != int(be32_to_cpu(vidh->used_ebs))) {
                ubi_err(ubi, "bad used_ebs %d", av->used_ebs);
                goto bad_vid_hdr;
            }
            if (av->data_pad != int(be32_to_cpu(vidh->data_pad))) {
                ubi_err(ubi, "bad data_pad %d", av->data_pad);
                goto bad_vid_hdr;
            }
        }
        if (!last_aeb)
            continue;
        // After the inner loop vidh still holds the header of the last LEB, the one that
        // highest_lnum and last_data_size describe.
        if (av->highest_lnum != int(be32_to_cpu(vidh->lnum))) {
            ubi_err(ubi, "bad highest_lnum %d", av->highest_lnum);
            goto bad_vid_hdr;
        }
        if (av->last_data_size != int(be32_to_cpu(vidh->data_size))) {
            ubi_err(ubi, "bad last_data_size %d", av->last_data_size);
            goto bad_vid_hdr;
        }
    }

    // Each PEB is bad or on exactly one of the scan's trees and lists.
    referred = static_cast<u8*>(kzalloc(size_t(ubi->peb_count), GFP_KERNEL));
    if (!referred)
        return -ENOMEM;
    for (int pnum = 0; pnum < ubi->peb_count; pnum++)
        if (ubi_io_is_bad(ubi, pnum) > 0)
            referred[pnum] = 1;
    for (rb_node* n = rb_first(&ai->volumes); n; n = rb_next(n))
        for (rb_node* m = rb_first(&rb_entry(n, ubi_attach_vol, rb)->root); m; m = rb_next(m))
            referred[rb_entry(m, ubi_attach_eb, rb)->pnum] = 1;
    for (list_head* l : {&ai->free, &ai->corr, &ai->erase, &ai->alien})
        for (ubi_attach_eb& e : list_entries<&ubi_attach_eb::list>(l))
            referred[e.pnum] = 1;
    err = 0;
    for (int pnum = 0; pnum < ubi->peb_count; pnum++)
        if (!referred[pnum]) {
            ubi_err(ubi, "PEB %d is not referred", pnum);
            // The loop runs on after a miss, so each PEB without a mark is reported before the
            // check fails.
            err = 1;
        }
    kfree(referred);
    if (err)
        goto out;
    return 0;

bad_aeb:
    ubi_err(ubi, "bad attaching information about LEB %d", aeb->lnum);
    ubi_dump_aeb(aeb, 0);
    ubi_dump_av(av);
    goto out;
bad_av:
    ubi_err(ubi, "bad attaching information about volume %d", av->vol_id);
    ubi_dump_av(av);
    goto out;
bad_vid_hdr:
    ubi_err(ubi, "bad attaching information about volume %d", av->vol_id);
    ubi_dump_av(av);
    ubi_dump_vid_hdr(vidh);
out:
    dump_stack();
    return -EINVAL;
}

// Scans all PEBs in order and completes the result. The two header buffers are shared by every
// scan_peb call and live only for the length of this function; on an error the records gathered so
// far stay in ai for destroy_ai.
int scan_all(ubi_device* ubi, ubi_attach_state* ai)
{
    int err;
    ai->ech = static_cast<ubi_ec_hdr*>(kzalloc(size_t(ubi->ec_hdr_alsize), GFP_KERNEL));
    if (!ai->ech)
        return -ENOMEM;
    ai->vidb = ubi_alloc_vid_buf(ubi, GFP_KERNEL);
    if (!ai->vidb) {
        err = -ENOMEM;
        goto out_ech;
    }
    for (int pnum = 0; pnum < ubi->peb_count; pnum++) {
        cond_resched();
        err = scan_peb(ubi, ai, pnum);
        if (err < 0)
            goto out_vidh;
    }
    ubi_msg(ubi, "scanning is finished");
    // Without one known counter the mean stays 0 and the division is skipped. Counters 10, 12 and
    // 15 give 37 / 3 = 12.
    if (ai->ec_count)
        ai->mean_ec = int(ai->ec_sum / u64(ai->ec_count));
    err = late_analysis(ubi, ai);
    if (err)
        goto out_vidh;
    // PEBs whose erase counter is not known take the mean.
    for (rb_node* n = rb_first(&ai->volumes); n; n = rb_next(n)) {
        ubi_attach_vol* av = rb_entry(n, ubi_attach_vol, rb);
        for (rb_node* m = rb_first(&av->root); m; m = rb_next(m)) {
            ubi_attach_eb* aeb = rb_entry(m, ubi_attach_eb, rb);
            if (aeb->ec == UBI_UNKNOWN)
                aeb->ec = ai->mean_ec;
        }
    }
    // The alien list is not included: those PEBs are neither erased nor reused here, so their
    // counters do not matter.
    for (list_head* l : {&ai->free, &ai->corr, &ai->erase})
        for (ubi_attach_eb& aeb : list_entries<&ubi_attach_eb::list>(l))
            if (aeb.ec == UBI_UNKNOWN)
                aeb.ec = ai->mean_ec;
    // The check comes last because it expects the unknown counters to be filled in, and before the
    // cleanup because it reads headers through ai->vidb.
    err = ubi_dbg_chk_gen(ubi) ? self_check_ai(ubi, ai) : 0;
out_vidh:
    ubi_free_vid_buf(ai->vidb);
    ai->vidb = nullptr;
out_ech:
    kfree(ai->ech);
    ai->ech = nullptr;
    return err;
}

}  // namespace

// Decides which of two PEBs holds the current copy of a LEB. A negative result is an error.
// Otherwise bit 0 says that the new PEB wins, bit 1 that the PEB whose data was checked had bit
// flips, and bit 2 that the checked PEB was corrupted and so lost.
int ubi_compare_lebs(ubi_device* ubi, const ubi_attach_eb* aeb, int pnum, const ubi_vid_hdr* vid_hdr)
{
    int len, err, second_is_newer, bitflips = 0, corrupted = 0;
    u32 data_crc, crc;
    ubi_vid_buf* vidb = nullptr;
    u64 sqnum2 = be64_to_cpu(vid_hdr->sqnum);

    // Sequence numbers order the writes, so two equal ones leave no way to tell which copy is
    // current.
    if (sqnum2 == aeb->sqnum) {
        ubi_err(ubi, "unsupported on-flash UBI format");
        return -EINVAL;
    }
    // The higher number wins at first. Only if that PEB was written as a copy can the move have
    // been cut short, and then its data CRC decides.
    second_is_newer = sqnum2 > aeb->sqnum;
    if (!second_is_newer) {
        if (!aeb->copy_flag)
            return 0;  // the existing PEB is newer and not a copy
        // From here on pnum and vid_hdr describe the newer PEB, whichever it is. For the existing
        // one the header has to be read again, as the record does not hold the data size and CRC.
        pnum = aeb->pnum;
        vidb = ubi_alloc_vid_buf(ubi, GFP_KERNEL);
        if (!vidb)
            return -ENOMEM;
        err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 0);
        if (err) {
            if (err == UBI_IO_FLIPS) {
                bitflips = 1;
            } else {
                ubi_err(ubi, "VID of PEB %d header is bad, but it was OK earlier, err %d", pnum, err);
                if (err > 0)
                    err = -EIO;
                goto out_free_vidh;
            }
        }
        vid_hdr = ubi_get_vid_hdr(vidb);
    } else if (!vid_hdr->copy_flag) {
        return 1;
    }

    len = int(be32_to_cpu(vid_hdr->data_size));
    {
        mutex_guard guard(&ubi->buf_mutex);
        // An ECC error is let through on purpose: the CRC below tells whether the data is really
        // damaged. A copy with no data is not read at all.
        err = len ? ubi_io_read_data(ubi, ubi->peb_buf, pnum, 0, len) : 0;
        if (err && err != UBI_IO_FLIPS && err != -EBADMSG)
            goto out_free_vidh;
        data_crc = be32_to_cpu(vid_hdr->data_crc);
        crc = ubi_crc32(ubi->peb_buf, size_t(len));
        if (crc != data_crc) {
            // The newer copy is incomplete, so the older PEB takes over. Flips seen in the loser
            // say nothing about the winner and are dropped.
            bitflips = 0;
            corrupted = 1;
            second_is_newer = !second_is_newer;
        } else if (!bitflips) {
            bitflips = !!err;
        }
    }
    ubi_free_vid_buf(vidb);
    // Say the existing PEB has number 40 and the new one 57. A sound new copy gives 1, with bit
    // flips 3, and with a bad CRC 4, so the existing PEB stays. If the existing one is the newer
    // copy and is corrupt, the result is 5.
    return second_is_newer | (bitflips << 1) | (corrupted << 2);
out_free_vidh:
    ubi_free_vid_buf(vidb);
    return err;
}

// Enters a PEB into its volume's LEB tree, creating the volume if needed. When the LEB is already
// there, the loser's PEB goes on the erase list and the tree keeps one record per LEB.
int ubi_add_to_av(ubi_device* ubi, ubi_attach_state* ai, int pnum, int ec, const ubi_vid_hdr* vid_hdr, int bitflips)
{
    int err, vol_id = int(be32_to_cpu(vid_hdr->vol_id)), lnum = int(be32_to_cpu(vid_hdr->lnum));
    u64 sqnum = be64_to_cpu(vid_hdr->sqnum);
    ubi_attach_vol* av = add_volume(ai, vol_id, vid_hdr);
    if (IS_ERR(av))
        return int(PTR_ERR(av));
    // Updated for every PEB that gets this far, including one that loses its LEB below, so that
    // the maximum covers each sequence number met here.
    if (ai->max_sqnum < sqnum)
        ai->max_sqnum = sqnum;

    rb_node** p = &av->root.rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        ubi_attach_eb* aeb = rb_entry(parent, ubi_attach_eb, rb);
        if (lnum != aeb->lnum) {
            p = lnum < aeb->lnum ? &(*p)->left : &(*p)->right;
            continue;
        }
        // Equal non-zero numbers are reported with both headers dumped. Equal zeros pass this test
        // and are turned down by ubi_compare_lebs.
        if (aeb->sqnum == sqnum && sqnum != 0) {
            ubi_err(ubi, "two LEBs with same sequence number %llu", static_cast<unsigned long long>(sqnum));
            ubi_dump_aeb(aeb, 0);
            ubi_dump_vid_hdr(vid_hdr);
            return -EINVAL;
        }
        int cmp_res = ubi_compare_lebs(ubi, aeb, pnum, vid_hdr);
        if (cmp_res < 0)
            return cmp_res;
        if (cmp_res & 1) {
            // The new header is checked before anything changes, so an inconsistent one does not
            // cost the old PEB its place.
            err = validate_vid_hdr(ubi, vid_hdr, av, pnum);
            if (err)
                return err;
            // Bit 2 means that the loser is corrupted, and it is put at the head of the list to be
            // erased early.
            err = add_to_list(ai, aeb->pnum, aeb->vol_id, aeb->lnum, aeb->ec, cmp_res & 4, &ai->erase);
            if (err)
                return err;
            // The record is rewritten in place. Its LEB number, and with it its position in the
            // tree, stays the same, so neither leb_count nor the tree has to be touched.
            aeb->ec = ec;
            aeb->pnum = pnum;
            aeb->vol_id = vol_id;
            aeb->lnum = lnum;
            aeb->scrub = ((cmp_res & 2) || bitflips) ? 1 : 0;
            aeb->copy_flag = vid_hdr->copy_flag;
            aeb->sqnum = sqnum;
            // The size belongs to the highest LEB, so replacing that LEB's PEB must bring the new
            // size along.
            if (av->highest_lnum == lnum)
                av->last_data_size = int(be32_to_cpu(vid_hdr->data_size));
            return 0;
        }
        return add_to_list(ai, pnum, vol_id, lnum, ec, cmp_res & 4, &ai->erase);
    }

    err = validate_vid_hdr(ubi, vid_hdr, av, pnum);
    if (err)
        return err;
    auto* aeb = static_cast<ubi_attach_eb*>(kmem_cache_alloc(ai->aeb_slab_cache, GFP_KERNEL));
    if (!aeb)
        return -ENOMEM;
    *aeb = ubi_attach_eb{};
    aeb->ec = ec;
    aeb->pnum = pnum;
    aeb->vol_id = vol_id;
    aeb->lnum = lnum;
    aeb->scrub = bitflips ? 1 : 0;
    aeb->copy_flag = vid_hdr->copy_flag;
    aeb->sqnum = sqnum;
    // The comparison includes equality because a new volume starts with highest_lnum 0: its LEB 0
    // has to set last_data_size as well.
    if (av->highest_lnum <= lnum) {
        av->highest_lnum = lnum;
        av->last_data_size = int(be32_to_cpu(vid_hdr->data_size));
    }
    av->leb_count += 1;
    rb_link_node(&aeb->rb, parent, p);
    rb_insert_color(&aeb->rb, &av->root);
    return 0;
}

// Must turn the same way as add_volume, with larger ids to the left, or it would miss volumes that
// exist. Returns null for an unknown id.
ubi_attach_vol* ubi_find_av(const ubi_attach_state* ai, int vol_id)
{
    rb_node* p = ai->volumes.rb_node;
    while (p) {
        ubi_attach_vol* av = rb_entry(p, ubi_attach_vol, rb);
        if (vol_id == av->vol_id)
            return av;
        p = vol_id > av->vol_id ? p->left : p->right;
    }
    return nullptr;
}

// Drops a volume from the scan result. Its PEBs are not lost but move to the erase list, and av is
// freed and must not be used afterwards.
void ubi_remove_av(ubi_attach_state* ai, ubi_attach_vol* av)
{
    rb_erase(&av->rb, &ai->volumes);
    destroy_av(ai, av, &ai->erase);
    ai->vols_found -= 1;
}

// Supplies a PEB before wear levelling is running. The record is unlinked from its list, so the
// caller owns it. If none can be had the result is an ERR_PTR with -ENOSPC, never null.
ubi_attach_eb* ubi_early_get_peb(ubi_device* ubi, ubi_attach_state* ai)
{
    if (!list_empty(&ai->free)) {
        ubi_attach_eb* aeb = list_first_entry(&ai->free, ubi_attach_eb, list);
        list_del(&aeb->list);
        return aeb;
    }
    list_head *pos, *n;
    // No free PEB is left, so one is erased on the spot. A candidate that fails at any step stays
    // on the list and the next one is tried.
    list_for_each_safe(pos, n, &ai->erase)
    {
        ubi_attach_eb* aeb = list_entry(pos, ubi_attach_eb, list);
        if (aeb->ec == UBI_UNKNOWN)
            aeb->ec = ai->mean_ec;
        // The counter that would be written has to stay below the maximum, so a worn-out PEB is
        // passed over.
        if (aeb->ec + 1 >= UBI_MAX_ERASECOUNTER) {
            ubi_err(ubi, "erase counter overflow at PEB %d, EC %d", aeb->pnum, aeb->ec);
            continue;
        }
        if (ubi_io_sync_erase(ubi, aeb->pnum, nullptr) < 0)
            continue;
        auto* ech = static_cast<ubi_ec_hdr*>(kzalloc(size_t(ubi->ec_hdr_alsize), GFP_KERNEL));
        if (!ech)
            continue;
        // Erasing wiped the EC header too. It is written again with the raised counter, so a PEB
        // at 7 gets 8 on flash and, once that write has succeeded, in the record.
        ech->ec = cpu_to_be64(u64(aeb->ec + 1));
        int err = ubi_io_write_ec_hdr(ubi, aeb->pnum, ech);
        kfree(ech);
        if (err)
            continue;
        aeb->ec += 1;
        list_del(&aeb->list);
        return aeb;
    }
    ubi_err(ubi, "no free eraseblocks");
    return static_cast<ubi_attach_eb*>(ERR_PTR(-ENOSPC));
}

void ubi_free_aeb(ubi_attach_state* ai, ubi_attach_eb* aeb) { kmem_cache_free(ai->aeb_slab_cache, aeb); }

// Builds the device's state in a fixed order: scan, volume table, wear levelling, association
// table. Each step needs the scan result, and a failure undoes the finished steps in reverse
// through the labels at the end.
int ubi_attach(ubi_device* ubi, int force_scan)
{
    int err;
    ubi_attach_state* ai = alloc_ai();
    if (!ai)
        return -ENOMEM;
    // Starts at the top so that the first known counter becomes the minimum.
    ai->min_ec = UBI_MAX_ERASECOUNTER;
    err = scan_all(ubi, ai);
    if (err)
        goto out_ai;
    // The counts are copied before the next steps, which get ubi as well as ai.
    ubi->bad_peb_count = ai->bad_count;
    ubi->good_peb_count = ubi->peb_count - ubi->bad_peb_count;
    ubi->corr_peb_count = ai->corr_count;
    ubi->max_ec = ai->max_ec;
    ubi->mean_ec = ai->mean_ec;

    err = ubi_read_volume_table(ubi, ai);
    if (err)
        goto out_ai;
    err = ubi_wl_init(ubi, ai);
    if (err)
        goto out_vtbl;
    err = ubi_eba_init(ubi, ai);
    if (err)
        goto out_wl;
    // The scan result is freed on success too, so the three steps above must not keep pointers to
    // its records.
    destroy_ai(ai);
    return 0;

// The labels fall through: a failure of ubi_eba_init undoes all steps, one of ubi_wl_init starts
// at the volumes, and one of ubi_read_volume_table frees the scan result alone.
out_wl:
    ubi_wl_close(ubi);
out_vtbl:
    ubi_free_all_volumes(ubi);
    vfree(ubi->vtbl);
    ubi->vtbl = nullptr;
out_ai:
    destroy_ai(ai);
    return err;
}

// The reserve is what remains of the expected number of bad PEBs. With a limit of 20 and 3 bad
// ones the level is 17; with 25 bad ones it would be -5 and is set to 0 with a warning.
void ubi_calculate_reserved(ubi_device* ubi)
{
    ubi->beb_rsvd_level = ubi->bad_peb_limit - ubi->bad_peb_count;
    if (ubi->beb_rsvd_level < 0) {
        ubi->beb_rsvd_level = 0;
        ubi_warn(ubi,
                 "number of bad PEBs (%d) is above the expected limit (%d), not reserving any PEBs for bad PEB "
                 "handling, will use available PEBs (if any)",
                 ubi->bad_peb_count, ubi->bad_peb_limit);
    }
}

// Moves available PEBs into the bad-PEB reserve until the level is reached or none are left. With
// level 17, 10 reserved and 4 available, 7 are needed and 4 taken, which leaves 14 reserved.
void ubi_update_reserved(ubi_device* ubi)
{
    int need = ubi->beb_rsvd_level - ubi->beb_rsvd_pebs;
    if (need <= 0 || ubi->avail_pebs == 0)
        return;
    need = min(need, ubi->avail_pebs);
    ubi->avail_pebs -= need;
    // What leaves avail_pebs enters rsvd_pebs, so their sum stays the same; beb_rsvd_pebs tracks
    // the share set aside for bad PEBs.
    ubi->rsvd_pebs += need;
    ubi->beb_rsvd_pebs += need;
    ubi_msg(ubi, "reserved more %d PEBs for bad PEB handling", need);
}

// Reads a static volume from end to end. Returns 0 if it is sound or dynamic, 1 if its data is
// corrupted and a negative error if it could not be checked. The id must belong to an existing
// volume, since the pointer is used untested.
int ubi_check_volume(ubi_device* ubi, int vol_id)
{
    ubi_volume* vol = ubi->volumes[vol_id];
    if (vol->vol_type != UBI_STATIC_VOLUME)
        return 0;
    void* buf = vmalloc(size_t(vol->usable_leb_size));
    if (!buf)
        return -ENOMEM;
    int err = 0;
    for (int i = 0; i < vol->used_ebs; i++) {
        cond_resched();
        // Only the last LEB may be partly filled. With used_ebs 3, LEBs 0 and 1 are read in full
        // and LEB 2 for last_eb_bytes.
        int size = i == vol->used_ebs - 1 ? vol->last_eb_bytes : vol->usable_leb_size;
        err = ubi_eba_read_leb(ubi, vol, i, buf, 0, size, 1);
        if (err) {
            // Damaged data is a finding and not a failure of the check, so it becomes the positive
            // result 1. Either way the first problem ends the loop.
            if (err == -EBADMSG)
                err = 1;
            break;
        }
    }
    vfree(buf);
    return err;
}

int ubi_calc_data_len(const ubi_device* ubi, const void* buf, int length)
{
    // The mask arithmetic here and in the return works only if min_io_size is a power of two. As
    // length is a multiple of it, the rounded result cannot exceed length.
    ubi_assert(!(length & (ubi->min_io_size - 1)));
    const u8* b = static_cast<const u8*>(buf);
    int i;
    // Scans backwards for the last byte that differs from erased flash. With 2048-byte units and
    // that byte at index 2100, the result is (2101 + 2047) & ~2047 = 4096. A buffer of nothing but
    // 0xFF ends with i at -1 and gives 0.
    for (i = length - 1; i >= 0; i--)
        if (b[i] != 0xFF)
            break;
    // The length of the data without trailing 0xFF, up to the I/O unit.
    return (i + 1 + ubi->min_io_size - 1) & ~(ubi->min_io_size - 1);
}

}  // namespace orvek
