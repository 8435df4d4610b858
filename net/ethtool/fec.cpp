// The FEC message: the configured modes as link modes with the automatic
// flag, the active mode, and the correction counters (a total and the
// lanes) when the request asks for statistics.
#include "bitset.h"
#include "ethnl.h"
#include "stats.h"

#include <initializer_list>

#include <orvek/bug.h>
#include <orvek/errno.h>

namespace orvek {

namespace {

// A counter as the reply carries it: the total, then the lanes.
struct fec_stat_array {
    // Slot 0 is the total and slot i + 1 is lane i, so the array goes into the attribute without
    // reshaping.
    u64 stats[1 + ETHTOOL_MAX_LANES];
    // Number of valid slots counted from the front, not the number of lanes: 0 when nothing was
    // reported, 1 for a total alone, 5 for a total with four lanes. fec_put_stats derives the
    // attribute length from it.
    u8 cnt;
};

// Filled by fec_prepare_data and read by the size and fill callbacks. The base must stay the first
// member, because all three reach this record by casting a pointer to the base.
struct fec_reply_data {
    ethnl_reply_data base;
    u32 fec_link_modes[ETHTOOL_LINK_MODE_WORDS];
    // A link mode number, not a configuration bit or a bitmap; 0 means no active mode and keeps
    // the attribute out of the reply.
    u32 active_fec;
    u8 fec_auto;
    fec_stat_array corr, uncorr, corr_bits;
};

// The configuration bits that stand for link modes, and their modes.
struct fec_mode_map {
    u32 fec_bit;
    unsigned link_mode;
};
// Read in both directions, by ethtool_fec_to_link_modes and ethtool_link_modes_to_fecparam. The
// automatic bit has no row, since it stands for no link mode and travels as a flag of its own.
constexpr fec_mode_map fec_modes[] = {
    {ETHTOOL_FEC_OFF, ETHTOOL_LINK_MODE_FEC_NONE_BIT},
    {ETHTOOL_FEC_RS, ETHTOOL_LINK_MODE_FEC_RS_BIT},
    {ETHTOOL_FEC_BASER, ETHTOOL_LINK_MODE_FEC_BASER_BIT},
    {ETHTOOL_FEC_LLRS, ETHTOOL_LINK_MODE_FEC_LLRS_BIT},
};

// The lowest link mode set in the bitmap, or ETHTOOL_LINK_MODE_NBITS.
unsigned fec_first_mode(const u32* modes)
{
    for (unsigned i = 0; i < ETHTOOL_LINK_MODE_NBITS; i++)
        if (ethtool_link_mode_test_bit(i, modes))
            return i;
    return ETHTOOL_LINK_MODE_NBITS;
}

// Only sets bits and never clears one, so stale bits in link_modes would survive the call. A
// configuration bit without a table row is dropped silently. RS together with AUTO gives the RS
// link mode and *fec_auto = 1; fec_auto may be null when the caller does not need the flag.
void ethtool_fec_to_link_modes(u32 fec, u32* link_modes, u8* fec_auto)
{
    if (fec_auto)
        *fec_auto = !!(fec & ETHTOOL_FEC_AUTO);
    for (const fec_mode_map& m : fec_modes)
        if (fec & m.fec_bit)
            ethtool_link_mode_set_bit(m.link_mode, link_modes);
}

// A driver's counter into the reply's array: without lane values the total
// alone; with them their sum, then the lanes up to the first not reported.
void fec_stats_recalc(fec_stat_array* dst, const ethtool_fec_stat* src)
{
    // Lane 0 alone decides whether the driver reported lanes. If it did, the driver's own total is
    // ignored: lanes 5 and 7 followed by an unset one give stats {12, 5, 7} and a cnt of 3.
    if (src->lanes[0] == ETHTOOL_STAT_NOT_SET) {
        dst->stats[0] = src->total;
        dst->cnt = src->total != ETHTOOL_STAT_NOT_SET;
        return;
    }
    dst->stats[0] = 0;
    unsigned i = 0;
    for (; i < ETHTOOL_MAX_LANES && src->lanes[i] != ETHTOOL_STAT_NOT_SET; i++) {
        dst->stats[0] += src->lanes[i];
        dst->stats[i + 1] = src->lanes[i];
    }
    // The extra one is the total's slot. With every lane reported i stops at ETHTOOL_MAX_LANES,
    // which makes cnt the full size of the array.
    dst->cnt = u8(i + 1);
}

int fec_prepare_data(const ethnl_req_info* req_base, ethnl_reply_data* reply_base, const genl_info*)
{
    auto* data = reinterpret_cast<fec_reply_data*>(reply_base);
    net_device* dev = reply_base->dev;
    const ethtool_ops* ops = dev->ethtool_ops;
    if (!ops->get_fecparam)
        return -EOPNOTSUPP;
    // Once this succeeds, every later exit has to pass through out_complete so that begin is
    // paired with complete. The returns above and just below come before there is anything to
    // undo.
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ethtool_fecparam fec = {};
    fec.cmd = ETHTOOL_GFECPARAM;
    ret = ops->get_fecparam(dev, &fec);
    if (ret)
        goto out_complete;
    if ((req_base->flags & ETHTOOL_FLAG_STATS) && ops->get_fec_stats) {
        ethtool_fec_stats stats;
        // The driver may fill in only the counters it keeps. Marking all of them as not set first
        // lets fec_stats_recalc tell a missing counter from a real count of zero.
        for (ethtool_fec_stat* s : {&stats.corrected_blocks, &stats.uncorrectable_blocks, &stats.corrected_bits}) {
            s->total = ETHTOOL_STAT_NOT_SET;
            ethtool_stats_init(s->lanes, ETHTOOL_MAX_LANES);
        }
        ops->get_fec_stats(dev, &stats);
        fec_stats_recalc(&data->corr, &stats.corrected_blocks);
        fec_stats_recalc(&data->uncorr, &stats.uncorrectable_blocks);
        fec_stats_recalc(&data->corr_bits, &stats.corrected_bits);
    }
    WARN_ON_ONCE(fec.reserved);
    ethtool_fec_to_link_modes(fec.fec, data->fec_link_modes, &data->fec_auto);
    {
        // The active mode arrives as a configuration bit but is reported as a link mode number, so
        // it takes the same conversion through a zeroed scratch bitmap. Should the driver report
        // several active bits, the lowest link mode number wins.
        u32 active[ETHTOOL_LINK_MODE_WORDS] = {};
        ethtool_fec_to_link_modes(fec.active_fec, active, nullptr);
        unsigned first = fec_first_mode(active);
        data->active_fec = first < ETHTOOL_LINK_MODE_NBITS ? first : 0;
    }
out_complete:
    // Shared by success and failure; ret is 0 here unless get_fecparam returned something else.
    ethnl_ops_complete(dev);
    return ret;
}

int fec_reply_size(const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const fec_reply_data*>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    int len = ethnl_bitset32_size(data->fec_link_modes, nullptr, ETHTOOL_LINK_MODE_NBITS, link_mode_names, compact);
    if (len < 0)
        return len;
    // Room for the active mode is counted even when fec_fill_reply leaves it out because it is 0.
    len += nla_total_size(sizeof(u8)) + nla_total_size(sizeof(u32));
    // The counters' nest and three full arrays (the total and 8 lanes).
    if (req_base->flags & ETHTOOL_FLAG_STATS)
        len += nla_total_size(0) + 3 * nla_total_size(sizeof(u64) * (1 + ETHTOOL_MAX_LANES));
    return len;
}

int fec_put_stats(sk_buff* skb, const fec_reply_data* data)
{
    nlattr* nest = nla_nest_start(skb, ETHTOOL_A_FEC_STATS);
    if (!nest)
        return -EMSGSIZE;
    struct {
        int attr;
        const fec_stat_array* a;
    } rows[] = {
        {ETHTOOL_A_FEC_STAT_CORRECTED, &data->corr},
        {ETHTOOL_A_FEC_STAT_UNCORR, &data->uncorr},
        {ETHTOOL_A_FEC_STAT_CORR_BITS, &data->corr_bits},
    };
    // A counter the driver did not report has cnt 0 and still goes out, as an attribute with no
    // payload. If a row does not fit, the whole nest is cancelled, so the message never holds half
    // of it.
    for (const auto& r : rows) {
        if (nla_put_64bit(skb, r.attr, int(sizeof(u64)) * r.a->cnt, r.a->stats, ETHTOOL_A_FEC_STAT_PAD)) {
            nla_nest_cancel(skb, nest);
            return -EMSGSIZE;
        }
    }
    nla_nest_end(skb, nest);
    return 0;
}

int fec_fill_reply(sk_buff* skb, const ethnl_req_info* req_base, const ethnl_reply_data* reply_base)
{
    auto* data = reinterpret_cast<const fec_reply_data*>(reply_base);
    bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    int ret = ethnl_put_bitset32(skb, ETHTOOL_A_FEC_MODES, data->fec_link_modes, nullptr, ETHTOOL_LINK_MODE_NBITS,
                                 link_mode_names, compact);
    if (ret < 0)
        return ret;
    if (nla_put_u8(skb, ETHTOOL_A_FEC_AUTO, data->fec_auto) ||
        (data->active_fec && nla_put_u32(skb, ETHTOOL_A_FEC_ACTIVE, data->active_fec)))
        return -EMSGSIZE;
    if ((req_base->flags & ETHTOOL_FLAG_STATS) && fec_put_stats(skb, data))
        return -EMSGSIZE;
    return 0;
}

int ethnl_set_fec_validate(ethnl_req_info* req_info, genl_info*)
{
    // The get hook is required as well as the set hook, because ethnl_set_fec starts from the
    // current configuration.
    const ethtool_ops* ops = req_info->dev->ethtool_ops;
    return ops->get_fecparam && ops->set_fecparam ? 1 : -EOPNOTSUPP;
}

// The requested link modes back to configuration bits; any other link mode
// is refused, and so is asking for nothing.
int ethtool_link_modes_to_fecparam(ethtool_fecparam* fec, u32* link_modes, u8 fec_auto)
{
    fec->fec = fec_auto ? ETHTOOL_FEC_AUTO : 0;
    for (const fec_mode_map& m : fec_modes) {
        if (ethtool_link_mode_test_bit(m.link_mode, link_modes)) {
            fec->fec |= m.fec_bit;
            // Each translated mode is cleared, so whatever remains after the loop is a link mode
            // that is not a FEC mode. The caller's bitmap is used up by this.
            ethtool_link_mode_clear_bit(m.link_mode, link_modes);
        }
    }
    if (fec_first_mode(link_modes) < ETHTOOL_LINK_MODE_NBITS)
        return -EINVAL;
    return 0;
}

// A read-modify-write: the driver's current setting becomes link modes, the request's attributes
// are applied on top, and the result is turned back into configuration bits. Returns 0 when
// nothing changed, 1 after a change, or a negative error.
int ethnl_set_fec(ethnl_req_info* req_info, genl_info* info)
{
    net_device* dev = req_info->dev;
    nlattr** tb = info->attrs;
    ethtool_fecparam fec = {};
    fec.cmd = ETHTOOL_GFECPARAM;
    int ret = dev->ethtool_ops->get_fecparam(dev, &fec);
    if (ret < 0)
        return ret;
    u32 fec_link_modes[ETHTOOL_LINK_MODE_WORDS] = {};
    u8 fec_auto;
    ethtool_fec_to_link_modes(fec.fec, fec_link_modes, &fec_auto);
    bool mod = false;
    ret = ethnl_update_bitset32(fec_link_modes, ETHTOOL_LINK_MODE_NBITS, tb[ETHTOOL_A_FEC_MODES], link_mode_names,
                                info->extack, &mod);
    if (ret < 0)
        return ret;
    ethnl_update_u8(&fec_auto, tb[ETHTOOL_A_FEC_AUTO], &mod);
    // A request that matches the current setting never reaches the driver.
    if (!mod)
        return 0;
    // A fresh record, so that fields the driver filled in on the read, such as the active mode,
    // are not handed back to it.
    ethtool_fecparam req = {};
    req.cmd = ETHTOOL_SFECPARAM;
    if (ethtool_link_modes_to_fecparam(&req, fec_link_modes, fec_auto)) {
        nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_FEC_MODES], "invalid FEC modes requested");
        return -EINVAL;
    }
    // The conversion accepts an empty selection and leaves fec at 0, so that case is caught here.
    // The automatic flag alone is enough to pass.
    if (!req.fec) {
        nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_FEC_MODES], "no FEC modes set");
        return -EINVAL;
    }
    ret = dev->ethtool_ops->set_fecparam(dev, &req);
    return ret < 0 ? ret : 1;
}

}  // namespace

constinit const nla_policy ethnl_fec_get_policy[ETHTOOL_A_FEC_HEADER + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy_stats},
};

constinit const nla_policy ethnl_fec_set_policy[ETHTOOL_A_FEC_AUTO + 1] = {
    {},
    {.kind = nla_kind_nested, .rule = nla_rule_none, .len = ETHTOOL_A_HEADER_MAX,
     .nested_policy = ethnl_header_policy},
    {.kind = nla_kind_nested},
    nla_policy_range(nla_kind_u8, 0, 1),
};

constinit const ethnl_request_ops ethnl_fec_request_ops = {
    .request_cmd = ETHTOOL_MSG_FEC_GET,
    .reply_cmd = ETHTOOL_MSG_FEC_GET_REPLY,
    .hdr_attr = ETHTOOL_A_FEC_HEADER,
    .req_info_size = sizeof(ethnl_req_info),
    .reply_data_size = sizeof(fec_reply_data),
    .allow_nodev_do = false,
    .set_ntf_cmd = ETHTOOL_MSG_FEC_NTF,
    .prepare_data = fec_prepare_data,
    .reply_size = fec_reply_size,
    .fill_reply = fec_fill_reply,
    .set_validate = ethnl_set_fec_validate,
    .set = ethnl_set_fec,
};

}  // namespace orvek
