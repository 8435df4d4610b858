// IPv4 header options (RFC 791): parsing into an options record (from a
// received header or from user data), writing them into outgoing headers,
// reducing them for fragments, answering them in replies, undoing the
// parse for a reader, and receive-side source routing.
#include <orvek/capability.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/icmp.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/ip_options.h>
#include <orvek/net_namespace.h>
#include <orvek/route.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

inline bool opt_flag(const ip_opts* opt, u8 f) { return opt->opt_flags & f; }
inline void set_flag(ip_opts* opt, u8 f, bool on = true)
{
    if (on)
        opt->opt_flags |= f;
    else
        opt->opt_flags &= u8(~f);
}

// Computes the address at most until it comes out nonzero: zero in *spec_dst means not yet known,
// so a header with both a record route and a timestamp reuses the first answer.
be32 spec_dst_fill(be32* spec_dst, sk_buff* skb)
{
    if (*spec_dst == be32(0))
        *spec_dst = fib_compute_spec_dst(skb);
    return *spec_dst;
}

// The option's structure after its type and length: a domain of
// interpretation that is not 0 and tags that fit. 0, or the bad byte.
unsigned char* cipso_validate(unsigned char* opt)
{
    int len = opt[1];
    if (len < 8)
        return opt + 1;
    if (!opt[2] && !opt[3] && !opt[4] && !opt[5])
        return opt + 2;
    // Tags start at byte 6, each with a type and a length that counts both of those bytes. In an
    // option of length 10, a tag at 6 may be at most 4 long; a length of 0 is refused because the
    // walk would never advance.
    for (int off = 6; off < len;) {
        if (off == len - 1)
            return opt + off;
        int tlen = opt[off + 1];
        if (tlen == 0 || tlen > len - off)
            return opt + off + 1;
        off += tlen;
    }
    return nullptr;
}

// Releases a route reference taken out of a packet by hand. With SKB_DST_NOREF set the packet
// never owned a count, so dropping one would unbalance the entry.
void refdst_drop(unsigned long refdst)
{
    if (!(refdst & SKB_DST_NOREF)) {
        auto* dst = reinterpret_cast<dst_entry*>(refdst & SKB_DST_PTRMASK);
        if (dst)
            dst_release(dst);
    }
}

}  // namespace

// Walks opt_len bytes of options once, checking each and noting in the record where the known ones
// start. With skb they are read from the packet's header, without it from the bytes behind the
// record. Slots this host must fill are claimed here by advancing the option's pointer;
// ip_options_build later writes just behind it. The record's offsets must start at zero, since a
// nonzero one means the option was already seen. On failure the record and the bytes may be partly
// changed.
int __ip_options_compile(struct net* net, ip_opts* opt, sk_buff* skb, u32* info)
{
    be32 spec_dst = be32(0);
    unsigned char* pp_ptr = nullptr;
    rtable* rt = nullptr;
    unsigned char* optptr;
    if (skb) {
        rt = skb_rtable(skb);
        optptr = skb_network_header(skb) + sizeof(iphdr);
    } else {
        optptr = ip_opts_data(opt);
    }
    // Offsets count from the start of the IP header in both modes, so the first option is at 20
    // and zero can mean absent. For user data no header lies there; the pointer serves only for
    // subtraction.
    unsigned char* iph = optptr - sizeof(iphdr);
    for (int l = opt->opt_len; l > 0;) {
        switch (*optptr) {
        case IPOPT_END:
            // Everything after the end of the list is zero.
            for (optptr++, l--; l > 0; optptr++, l--) {
                if (*optptr) {
                    *optptr = IPOPT_END;
                    set_flag(opt, IPOPT_F_CHANGED);
                }
            }
            goto eol;
        case IPOPT_NOOP:
            l--;
            optptr++;
            continue;
        }
        // Beyond the two single-byte options a length byte must follow, and with one byte left it
        // would lie outside the list.
        if (unlikely(l < 2)) {
            pp_ptr = optptr;
            goto error;
        }
        int optlen = optptr[1];
        // The length counts the type and length bytes themselves. Below 2 the walk could stall or
        // step into the same option; above l it would leave the list.
        if (optlen < 2 || optlen > l) {
            pp_ptr = optptr;
            goto error;
        }
        switch (*optptr) {
        case IPOPT_SSRR:
        case IPOPT_LSRR:
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            // The pointer byte counts from 1, so 4 names optptr[3], the first byte after type,
            // length and pointer. A smaller value would make the slot overlap those three bytes.
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            // One source route per header (RFC 1812 5.2.4.1).
            if (opt->srr_off) {
                pp_ptr = optptr;
                goto error;
            }
            if (!skb) {
                // A route from user data must be unused (pointer 4) and hold one or more whole
                // addresses: lengths 7, 11, 15 and so on.
                if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
                    pp_ptr = optptr + 1;
                    goto error;
                }
                // The first hop leaves the option data.
                memcpy(&opt->first_hop, &optptr[3], 4);
                // The remaining hops move up one slot and the last slot is left for the final
                // destination, which ip_options_build writes. With length 11 and hops A, B: A goes
                // to first_hop, B moves to bytes 3 to 6, and bytes 7 to 10 await the destination.
                if (optlen > 7)
                    memmove(&optptr[3], &optptr[7], size_t(optlen - 7));
            }
            set_flag(opt, IPOPT_F_STRICT_ROUTE, optptr[0] == IPOPT_SSRR);
            opt->srr_off = u8(optptr - iph);
            break;
        case IPOPT_RR:
            if (opt->rr_off) {
                pp_ptr = optptr;
                goto error;
            }
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            // A pointer past the length means the record is full; the option is then kept as it
            // is. Otherwise a whole address must fit: length 11 with pointer 8 passes, since 8 + 3
            // = 11, and the address goes to bytes 7 to 10.
            if (optptr[2] <= optlen) {
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                if (rt) {
                    spec_dst_fill(&spec_dst, skb);
                    memcpy(&optptr[optptr[2] - 1], &spec_dst, 4);
                    set_flag(opt, IPOPT_F_CHANGED);
                }
                // The slot is claimed even when no route was there to supply the address. The flag
                // tells later steps that the four bytes behind the pointer belong to this host.
                optptr[2] += 4;
                set_flag(opt, IPOPT_F_RR_NEED_ADDR);
            }
            opt->rr_off = u8(optptr - iph);
            break;
        case IPOPT_TIMESTAMP:
            if (opt->ts_off) {
                pp_ptr = optptr;
                goto error;
            }
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            // Four bytes precede the data here, the fourth holding the overflow count in its high
            // half and the format in its low half, so the smallest pointer is 5.
            if (optptr[2] < 5) {
                pp_ptr = optptr + 2;
                goto error;
            }
            if (optptr[2] <= optlen) {
                unsigned char* timeptr = nullptr;
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                switch (optptr[3] & 0xf) {
                case IPOPT_TS_TSONLY:
                    if (skb)
                        timeptr = &optptr[optptr[2] - 1];
                    set_flag(opt, IPOPT_F_TS_NEED_TIME);
                    optptr[2] += 4;
                    break;
                case IPOPT_TS_TSANDADDR:
                    // An address and a time take 8 bytes. With length 12 and pointer 5, 5 + 7 = 12
                    // just fits: address in bytes 4 to 7, time in 8 to 11, and the pointer becomes
                    // 13.
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    if (rt) {
                        spec_dst_fill(&spec_dst, skb);
                        memcpy(&optptr[optptr[2] - 1], &spec_dst, 4);
                        timeptr = &optptr[optptr[2] + 3];
                    }
                    set_flag(opt, IPOPT_F_TS_NEED_ADDR);
                    set_flag(opt, IPOPT_F_TS_NEED_TIME);
                    optptr[2] += 8;
                    break;
                case IPOPT_TS_PRESPEC: {
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    be32 addr;
                    memcpy(&addr, &optptr[optptr[2] - 1], 4);
                    // Addressed to one of ours: nothing to record here.
                    if (inet_addr_type(net, addr) == RTN_UNICAST)
                        break;
                    // Reached when the listed address is of a type other than RTN_UNICAST, such as
                    // a local one. The address stays as the sender wrote it and only the time
                    // after it is filled; in the RTN_UNICAST case the pointer does not move,
                    // leaving the entry for another hop.
                    if (skb)
                        timeptr = &optptr[optptr[2] + 3];
                    set_flag(opt, IPOPT_F_TS_NEED_TIME);
                    optptr[2] += 8;
                    break;
                }
                default:
                    // An unknown format in a received packet is let through unfilled; from user
                    // data it takes CAP_NET_RAW in the namespace's owner.
                    if (!skb && !ns_capable(net->user_ns, CAP_NET_RAW)) {
                        pp_ptr = optptr + 3;
                        goto error;
                    }
                    break;
                }
                if (timeptr) {
                    be32 midtime = inet_current_timestamp();
                    memcpy(timeptr, &midtime, 4);
                    set_flag(opt, IPOPT_F_CHANGED);
                }
            } else if ((optptr[3] & 0xf) != IPOPT_TS_PRESPEC) {
                // Full: count the hop in the overflow counter.
                unsigned int overflow = optptr[3] >> 4;
                // The counter has four bits, so one more hop after 15 would wrap it to 0.
                if (overflow == 15) {
                    pp_ptr = optptr + 3;
                    goto error;
                }
                if (skb) {
                    optptr[3] = u8((optptr[3] & 0xf) | ((overflow + 1) << 4));
                    set_flag(opt, IPOPT_F_CHANGED);
                }
            }
            opt->ts_off = u8(optptr - iph);
            break;
        case IPOPT_RA:
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            // Only a router alert with value zero is recorded; other values pass without an error
            // and leave ra_off unset.
            if (optptr[2] == 0 && optptr[3] == 0)
                opt->ra_off = u8(optptr - iph);
            break;
        case IPOPT_CIPSO:
            if ((!skb && !ns_capable(net->user_ns, CAP_NET_RAW)) || opt->cipso_off) {
                pp_ptr = optptr;
                goto error;
            }
            opt->cipso_off = u8(optptr - iph);
            if (unsigned char* bad = cipso_validate(optptr)) {
                pp_ptr = bad;
                goto error;
            }
            break;
        case IPOPT_SEC:
        case IPOPT_SID:
        default:
            // Options not interpreted here are skipped in received headers, while a sender needs
            // CAP_NET_RAW to use them.
            if (!skb && !ns_capable(net->user_ns, CAP_NET_RAW)) {
                pp_ptr = optptr;
                goto error;
            }
            break;
        }
        l -= optlen;
        optptr += optlen;
    }

eol:
    // The end-of-list case jumps here with no bad byte noted, as does a walk that used up the
    // length.
    if (!pp_ptr)
        return 0;

error:
    // The offset of the bad byte goes into the top byte, where an ICMP parameter problem carries
    // its pointer. A bad length in the first option is at offset 21, giving 21 << 24.
    if (info)
        *info = u32(pp_ptr - iph) << 24;
    return -EINVAL;
}

// Parses and, for a received packet, tells its sender which byte was wrong. The packet is not
// freed here; the caller acts on the returned error.
int ip_options_compile(struct net* net, ip_opts* opt, sk_buff* skb)
{
    u32 info = 0;
    int ret = __ip_options_compile(net, opt, skb, &info);
    if (ret != 0 && skb)
        icmp_send(skb, ICMP_PARAMETERPROB, 0, cpu_to_be32(info));
    return ret;
}

// Builds a new options record from user data and swaps it in for *optp. Every failure leaves *optp
// untouched and frees the new record; on success the old record is freed, so the caller must own
// it exclusively.
int ip_options_get(struct net* net, ip_opts_rcu** optp, sockptr_t data, int optlen)
{
    if (optlen < 0 || unsigned(optlen) > IP_OPTS_MAX_BYTES)
        return -EINVAL;
    auto* opt = static_cast<ip_opts_rcu*>(kzalloc(sizeof(ip_opts_rcu) + size_t((optlen + 3) & ~3), GFP_KERNEL));
    if (!opt)
        return -ENOMEM;
    unsigned char* bytes = ip_opts_data(&opt->opt);
    if (optlen && copy_from_sockptr(bytes, data, size_t(optlen))) {
        kfree(opt);
        return -EFAULT;
    }
    // The IP header's length is counted in 4-byte words, so the list is padded with end markers: 5
    // bytes become 8, which the rounded allocation has room for.
    while (optlen & 3)
        bytes[optlen++] = IPOPT_END;
    opt->opt.opt_len = u8(optlen);
    if (optlen && ip_options_compile(net, &opt->opt, nullptr)) {
        kfree(opt);
        return -EINVAL;
    }
    // Source routing is for the privileged.
    if (opt->opt.srr_off && !ns_capable(net->user_ns, CAP_NET_RAW)) {
        kfree(opt);
        return -EPERM;
    }
    // Replaced only after the last check, so a refused call keeps the earlier options in force.
    kfree(*optp);
    *optp = opt;
    return 0;
}

// Writes the options behind the 20-byte header of an outgoing packet and fills the slots that
// parsing or echoing claimed. The header must already have room for opt_len bytes. The filling is
// done in the packet, so the caller's record can serve for further sends.
void ip_options_build(sk_buff* skb, ip_opts* opt, be32 daddr, rtable* rt)
{
    unsigned char* iph = skb_network_header(skb);
    memcpy(&IPCB(skb)->opt, opt, sizeof(ip_opts));
    memcpy(iph + sizeof(iphdr), ip_opts_data(opt), opt->opt_len);
    opt = &IPCB(skb)->opt;
    // The byte after the type is the option's length, so this hits its last four bytes: the slot
    // freed when the first hop was taken out.
    if (opt->srr_off)
        memcpy(iph + opt->srr_off + iph[opt->srr_off + 1] - 4, &daddr, 4);
    // The pointer has already moved past the claimed slot and counts from 1, hence 5 back: pointer
    // 8 gives byte 3. For an address with a time it is 9 back for the address and 5 for the time,
    // so pointer 13 gives bytes 4 and 8.
    if (opt_flag(opt, IPOPT_F_RR_NEED_ADDR))
        ip_rt_get_source(iph + opt->rr_off + iph[opt->rr_off + 2] - 5, skb, rt);
    if (opt_flag(opt, IPOPT_F_TS_NEED_ADDR))
        ip_rt_get_source(iph + opt->ts_off + iph[opt->ts_off + 2] - 9, skb, rt);
    if (opt_flag(opt, IPOPT_F_TS_NEED_TIME)) {
        be32 midtime = inet_current_timestamp();
        memcpy(iph + opt->ts_off + iph[opt->ts_off + 2] - 5, &midtime, 4);
    }
}

// Builds the options of a reply to skb. sopt must be the record parsed from skb's own header, as
// its offsets are used to read that header; dopt needs room behind it for the result. Record
// route, timestamp, source route and CIPSO are carried over, in that order, and other options are
// dropped. On -EINVAL dopt is only partly built.
int __ip_options_echo(struct net* net, ip_opts* dopt, sk_buff* skb, const ip_opts* sopt)
{
    unsigned char* sptr = skb_network_header(skb);
    unsigned char* dptr = ip_opts_data(dopt);
    clear_record(dopt);
    if (sopt->opt_len == 0)
        return 0;
    if (sopt->rr_off) {
        int optlen = sptr[sopt->rr_off + 1];
        int soffset = sptr[sopt->rr_off + 2];
        dopt->rr_off = u8(dopt->opt_len + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->rr_off, size_t(optlen));
        // Parsing has already moved the pointer past this host's entry on the way in. If space
        // remains, a second slot is claimed for the reply, to be filled by ip_options_build; a
        // full record is copied unchanged.
        if (opt_flag(sopt, IPOPT_F_RR_NEED_ADDR) && soffset <= optlen) {
            if (soffset + 3 > optlen)
                return -EINVAL;
            dptr[2] = u8(soffset + 4);
            set_flag(dopt, IPOPT_F_RR_NEED_ADDR);
        }
        dptr += optlen;
        dopt->opt_len = u8(dopt->opt_len + optlen);
    }
    if (sopt->ts_off) {
        int optlen = sptr[sopt->ts_off + 1];
        int soffset = sptr[sopt->ts_off + 2];
        dopt->ts_off = u8(dopt->opt_len + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->ts_off, size_t(optlen));
        if (soffset <= optlen) {
            if (opt_flag(sopt, IPOPT_F_TS_NEED_ADDR)) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                set_flag(dopt, IPOPT_F_TS_NEED_ADDR);
                soffset += 4;
            }
            if (opt_flag(sopt, IPOPT_F_TS_NEED_TIME)) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                if ((dptr[3] & 0xf) != IPOPT_TS_PRESPEC) {
                    set_flag(dopt, IPOPT_F_TS_NEED_TIME);
                    soffset += 4;
                } else {
                    // With prespecified addresses a time is due only if the next listed address is
                    // again not RTN_UNICAST. Otherwise the pointer stays put and no slot is
                    // claimed.
                    set_flag(dopt, IPOPT_F_TS_NEED_TIME, false);
                    if (soffset + 7 <= optlen) {
                        be32 addr;
                        memcpy(&addr, dptr + soffset - 1, 4);
                        if (inet_addr_type(net, addr) != RTN_UNICAST) {
                            set_flag(dopt, IPOPT_F_TS_NEED_TIME);
                            soffset += 8;
                        }
                    }
                }
            }
            dptr[2] = u8(soffset);
        }
        dptr += optlen;
        dopt->opt_len = u8(dopt->opt_len + optlen);
    }
    if (sopt->srr_off) {
        // The route back: the addresses passed, last first.
        unsigned char* start = sptr + sopt->srr_off;
        be32 faddr = be32(0);
        int optlen = start[1];
        int soffset = start[2];
        int doffset = 0;
        // A pointer beyond the end, whatever its value, is treated as one past the last address,
        // so the walk back starts at the last entry.
        if (soffset > optlen)
            soffset = optlen + 1;
        soffset -= 4;
        if (soffset > 3) {
            memcpy(&faddr, &start[soffset - 1], 4);
            // With A, B, C all passed (length 15, pointer 16), C becomes the first hop, and B and
            // A are written to bytes 3 and 7 of the new option. doffset ends at 12.
            for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
                memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
            // A route whose last hop is the sender itself is mended
            // (RFC 1812).
            if (memcmp(&ip_hdr(skb)->saddr, &start[soffset + 3], 4) == 0)
                doffset -= 4;
        }
        // The new length is doffset + 3, so its last slot is still open for the destination that
        // ip_options_build writes. In the example that is 15, or 11 when A is the sender and was
        // dropped. If nothing is left, the reply carries no source route.
        if (doffset > 3) {
            dopt->first_hop = faddr;
            dptr[0] = start[0];
            dptr[1] = u8(doffset + 3);
            dptr[2] = 4;
            dptr += doffset + 3;
            dopt->srr_off = u8(dopt->opt_len + sizeof(iphdr));
            dopt->opt_len = u8(dopt->opt_len + doffset + 3);
            set_flag(dopt, IPOPT_F_STRICT_ROUTE, opt_flag(sopt, IPOPT_F_STRICT_ROUTE));
        }
    }
    if (sopt->cipso_off) {
        int optlen = sptr[sopt->cipso_off + 1];
        dopt->cipso_off = u8(dopt->opt_len + sizeof(iphdr));
        memcpy(dptr, sptr + sopt->cipso_off, size_t(optlen));
        dptr += optlen;
        dopt->opt_len = u8(dopt->opt_len + optlen);
    }
    while (dopt->opt_len & 3) {
        *dptr++ = IPOPT_END;
        dopt->opt_len++;
    }
    return 0;
}

// Rewrites the header's options in place for the fragments after the first. Options that must not
// be repeated become no-ops instead of being removed, so the header length and the offsets of the
// others stay valid.
void ip_options_fragment(sk_buff* skb)
{
    unsigned char* optptr = skb_network_header(skb) + sizeof(iphdr);
    ip_opts* opt = &IPCB(skb)->opt;
    int l = opt->opt_len;
    while (l > 0) {
        if (*optptr == IPOPT_END)
            break;
        if (*optptr == IPOPT_NOOP) {
            l--;
            optptr++;
            continue;
        }
        // The length byte is read only if it lies inside the list; a malformed option ends the
        // walk.
        int optlen = l >= 2 ? optptr[1] : 0;
        if (optlen < 2 || optlen > l)
            break;
        // Options without the copied bit stay in the first fragment only.
        if (!(*optptr & IPOPT_COPY))
            memset(optptr, IPOPT_NOOP, size_t(optlen));
        l -= optlen;
        optptr += optlen;
    }
    // Record route and timestamp lack the copied bit, so they have just been blanked. Clearing
    // their offsets and flags keeps later steps from writing addresses or times over the no-ops.
    opt->ts_off = 0;
    opt->rr_off = 0;
    set_flag(opt, IPOPT_F_RR_NEED_ADDR, false);
    set_flag(opt, IPOPT_F_TS_NEED_ADDR, false);
    set_flag(opt, IPOPT_F_TS_NEED_TIME, false);
}

// Turns a record parsed from user data back into the bytes the user gave. It relies on the first
// hop having been taken out of the source route, which parsing a received header does not do.
void ip_options_undo(ip_opts* opt)
{
    unsigned char* data = ip_opts_data(opt);
    if (opt->srr_off) {
        unsigned char* optptr = data + opt->srr_off - sizeof(iphdr);
        // Reopens the first slot by shifting the hops down, then puts the first hop back. The last
        // slot, reserved for the destination, is overwritten.
        memmove(optptr + 7, optptr + 3, size_t(optptr[1] - 7));
        memcpy(optptr + 3, &opt->first_hop, 4);
    }
    if (opt_flag(opt, IPOPT_F_RR_NEED_ADDR)) {
        unsigned char* optptr = data + opt->rr_off - sizeof(iphdr);
        optptr[2] -= 4;
        memset(&optptr[optptr[2] - 1], 0, 4);
    }
    if (opt->ts_off) {
        unsigned char* optptr = data + opt->ts_off - sizeof(iphdr);
        // Steps are undone in reverse, time before address. Pointer 13 goes to 9 and bytes 8 to 11
        // are cleared, then to 5 and bytes 4 to 7. A prespecified address was the user's own, so
        // the pointer steps back over it without clearing.
        if (opt_flag(opt, IPOPT_F_TS_NEED_TIME)) {
            optptr[2] -= 4;
            memset(&optptr[optptr[2] - 1], 0, 4);
            if ((optptr[3] & 0xf) == IPOPT_TS_PRESPEC)
                optptr[2] -= 4;
        }
        if (opt_flag(opt, IPOPT_F_TS_NEED_ADDR)) {
            optptr[2] -= 4;
            memset(&optptr[optptr[2] - 1], 0, 4);
        }
    }
}

// Finds the next hop of a received packet that carries a source route; the caller must have
// checked srr_off. On success the packet's route leads to the first listed hop that is not local,
// or to this host if the list is used up. An error leaves the packet for the caller to free.
int ip_options_rcv_srr(sk_buff* skb, net_device* dev)
{
    ip_opts* opt = &IPCB(skb)->opt;
    iphdr* iph = ip_hdr(skb);
    unsigned char* optptr = skb_network_header(skb) + opt->srr_off;
    rtable* rt = skb_rtable(skb);
    be32 nexthop = be32(0);
    if (!rt)
        return 0;
    if (skb->pkt_type != PACKET_HOST)
        return -EINVAL;
    // The packet is only passing through, not addressed to this host. A loose route allows such
    // hops between the listed ones; a strict one does not, and the error points at byte 16, the
    // header's destination address.
    if (rt->rt_type == RTN_UNICAST) {
        if (!opt_flag(opt, IPOPT_F_STRICT_ROUTE))
            return 0;
        icmp_send(skb, ICMP_PARAMETERPROB, 0, cpu_to_be32(16u << 24));
        return -EINVAL;
    }
    if (rt->rt_type != RTN_LOCAL)
        return -EINVAL;
    int srrptr = optptr[2];
    int srrspace = optptr[1];
    for (; srrptr <= srrspace; srrptr += 4) {
        if (srrptr + 3 > srrspace) {
            icmp_send(skb, ICMP_PARAMETERPROB, 0, cpu_to_be32(u32(opt->srr_off + 2) << 24));
            return -EINVAL;
        }
        memcpy(&nexthop, &optptr[srrptr - 1], 4);
        // The old route is set aside with whatever reference it carries, so that a failed lookup
        // can put it back and the packet keeps a valid route.
        unsigned long orefdst = skb->dst_ref;
        skb->dst_ref = 0;
        // The hop's route is held with a reference of its own: the packet
        // goes on with it beyond this lookup.
        int err = ip_route_input_noref(skb, nexthop, iph->saddr, u8(iph->tos & ~3), dev);
        if (!err && !skb_dst_force(skb))
            err = -EINVAL;
        rtable* rt2 = skb_rtable(skb);
        if (err || !rt2 || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
            skb_dst_drop(skb);
            skb->dst_ref = orefdst;
            return -EINVAL;
        }
        refdst_drop(orefdst);
        if (rt2->rt_type != RTN_LOCAL)
            break;
        // A hop of our own: take the next address.
        iph->daddr = nexthop;
        set_flag(opt, IPOPT_F_CHANGED);
    }
    // True only if the loop stopped at a hop that is not local. The header's destination is not
    // changed for that hop; its address is left in next_hop. When all entries were local, the
    // packet has arrived and no hit is flagged.
    if (srrptr <= srrspace) {
        set_flag(opt, IPOPT_F_SRR_HIT);
        opt->next_hop = nexthop;
        set_flag(opt, IPOPT_F_CHANGED);
    }
    return 0;
}

}  // namespace orvek
