// The BER decoder: runs a compiled grammar over the data. Single-byte tags
// only; lengths in short form, one or two length octets, or the indefinite
// form on constructed data. Constructed elements and sub-grammar calls nest
// at most 10 deep each.
#include <orvek/asn1_decoder.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

// 65535 is the largest value two length octets can give, so a definite length within the two-octet
// limit can always describe the whole buffer.
constexpr size_t ASN1_MAX_DATA = 65535;
constexpr int NR_CONS_STACK = 10;
constexpr int NR_JUMP_STACK = 10;
constexpr unsigned char ASN1_CONS_BIT = 0x20;
constexpr unsigned char ASN1_LONG_TAG = 0x1f;

// Opcode bits.
constexpr unsigned char MATCH_OR_SKIP = 0x01;
constexpr unsigned char MATCH_ACT = 0x02;
constexpr unsigned char MATCH_JUMP = 0x04;
constexpr unsigned char MATCH_ANY = 0x08;
constexpr unsigned char MATCH_COND = 0x10;
// Opcodes up to this one consume an element and use the MATCH_ bits. The end opcodes reuse the
// values 0x02 and 0x04 as END_OF and END_ACT, so the range of an opcode has to be known before its
// bits are tested.
constexpr unsigned char LAST_MATCH_OP = 0x1b;
constexpr unsigned char END_OF = 0x02;
constexpr unsigned char END_ACT = 0x04;

// Decoder flags.
constexpr unsigned char FLAG_INDEFINITE_LENGTH = 0x01;
constexpr unsigned char FLAG_MATCHED = 0x02;
// Set on return from a sub-grammar and dropped by the next match opcode, whether that one matches
// or is passed over. ASN1_OP_MAYBE_ACT runs its action only while it is set.
constexpr unsigned char FLAG_LAST_MATCHED = 0x04;
// Has the same value as ASN1_CONS_BIT, so the bit can be copied straight from the grammar's tag
// into the flags.
constexpr unsigned char FLAG_CONS = 0x20;

// Instruction lengths; reserved codes have length 0.
constexpr unsigned char op_lengths[ASN1_OP_RETURN + 1] = {
    2, 2, 3, 3, 3, 3, 0, 0,  // 0x00: tag matches, with action, with jump
    1, 1, 2, 2, 0, 0, 0, 0,  // 0x08: any tag
    0, 2, 0, 3, 0, 3, 0, 0,  // 0x10: conditional
    1, 1, 2, 2, 1, 1, 2, 2,  // 0x18: conditional any, fail, complete, act
    1, 1, 2, 2, 2, 2, 3, 3,  // 0x20: ends
    1,                       // 0x28: return
};

// The length of an indefinite-length datum from its contents at *dp: up to
// and including the end-of-contents pair that closes it. Moves *dp past it.
int find_indefinite_length(const unsigned char* data, size_t datalen, size_t* dp, size_t* len)
{
    size_t pos = *dp;
    size_t start = pos;
    // Counts the indefinite-length elements still open. Definite contents are jumped over whole,
    // so only nested indefinite elements raise it. For the contents 30 80 02 01 05 00 00 00 00 the
    // level runs 1, 2, 1, 0 and the reported length is 9.
    unsigned level = 1;
    for (;;) {
        // Two octets are the least that an element or an end-of-contents pair takes, so this one
        // test covers both reads that follow.
        if (datalen - pos < 2)
            return -EBADMSG;
        unsigned char tag = data[pos++];
        if (tag == 0) {
            if (data[pos++] != 0)
                return -EBADMSG;  // malformed end-of-contents
            if (--level == 0) {
                *len = pos - start;
                *dp = pos;
                return 0;
            }
            continue;
        }
        // The scan steps over multi-byte tags, which the decoder itself refuses: each further
        // octet with its top bit set announces another one.
        if ((tag & ASN1_LONG_TAG) == ASN1_LONG_TAG) {
            unsigned char more;
            do {
                if (pos >= datalen)
                    return -EBADMSG;
                more = data[pos++];
            } while (more & 0x80);
        }
        if (pos >= datalen)
            return -EBADMSG;
        size_t l = data[pos++];
        if (l == 0x80) {
            if (!(tag & ASN1_CONS_BIT))
                return -EBADMSG;  // indefinite length on primitive data
            ++level;
            continue;
        }
        if (l > 0x80) {
            size_t n = l - 0x80;
            // Three octets at most go into l, which keeps the shifts well inside size_t.
            if (n > 3)
                return -EBADMSG;
            if (n > datalen - pos)
                return -EBADMSG;
            for (l = 0; n > 0; --n)
                l = (l << 8) | data[pos++];
        }
        // Comparing with the space that remains, instead of adding l to pos first, avoids any
        // overflow in the test.
        if (l > datalen - pos)
            return -EBADMSG;
        pos += l;
    }
}

}  // namespace

int asn1_ber_decoder(const asn1_grammar* decoder, void* context, const unsigned char* data, size_t datalen)
{
    const unsigned char* machine = decoder->machine;
    const asn1_action* actions = decoder->actions;
    size_t machlen = decoder->machlen;
    // pc indexes the grammar and dp the data, while tdp, hdr and len describe the element last
    // matched or closed, for use by ASN1_OP_ACT. datalen changes as well: inside a definite
    // constructed element it is the end of that element, so the bounds checks apply to the
    // innermost one.
    size_t pc = 0, dp = 0, tdp = 0, len = 0, hdr = 0;
    unsigned char tag = 0, flags = 0;
    int csp = 0, jsp = 0, ret;
    size_t cons_dp_stack[NR_CONS_STACK];
    size_t cons_datalen_stack[NR_CONS_STACK];
    unsigned char cons_hdrlen_stack[NR_CONS_STACK];
    // Return positions are single octets, like the jump targets in the grammar, so the instruction
    // after a call has to lie below position 256.
    unsigned char jump_stack[NR_JUMP_STACK];

    if (datalen > ASN1_MAX_DATA)
        return -EMSGSIZE;

    for (;;) {
        if (pc >= machlen)
            return -EBADMSG;
        unsigned char op = machine[pc];
        // The table ends at ASN1_OP_RETURN, so the range test must come before the lookup. Higher
        // codes get length 0 and are refused like the reserved ones.
        size_t oplen = op <= ASN1_OP_RETURN ? op_lengths[op] : 0;
        if (!oplen) {
            pr_err("ASN.1 decoder error: Found reserved opcode (%u) pc=%zu\n", unsigned(op), pc);
            return -EBADMSG;
        }
        // Checking the whole instruction once covers the operand reads at pc + 1 and pc + 2 below.
        if (pc + oplen > machlen)
            return -EBADMSG;

        if (op <= LAST_MATCH_OP) {
            // An optional element at the end of the data, or an alternative
            // after one has matched, is passed over.
            if (((op & MATCH_COND) && (flags & FLAG_MATCHED)) || ((op & MATCH_OR_SKIP) && dp == datalen)) {
                // An ASN1_OP_MAYBE_ACT that follows must not fire for an element that was passed
                // over. FLAG_MATCHED is kept, so the remaining alternatives are passed over too.
                flags &= ~FLAG_LAST_MATCHED;
                pc += oplen;
                continue;
            }
            // A tag mismatch below leaves FLAG_MATCHED clear, which is what lets the next
            // alternative have its try.
            flags = 0;
            hdr = 2;
            if (datalen - dp < 2)
                return -EBADMSG;
            tag = data[dp++];
            if ((tag & ASN1_LONG_TAG) == ASN1_LONG_TAG)
                return -EBADMSG;
            if (!(op & MATCH_ANY)) {
                unsigned char optag = machine[pc + 1];
                flags |= optag & FLAG_CONS;
                // The constructed bit is not compared when the grammar's
                // tag has it.
                unsigned char diff = (optag ^ tag) & ~(optag & ASN1_CONS_BIT);
                // A grammar tag of 0x04 against a data tag of 0x24 leaves 0x20 here, so the
                // constructed form does not match a primitive grammar tag.
                if (diff) {
                    if (op & MATCH_OR_SKIP) {
                        // Gives the tag octet back, so that the next instruction looks at the same
                        // element.
                        --dp;
                        pc += oplen;
                        continue;
                    }
                    return -EBADMSG;
                }
            }
            flags |= FLAG_MATCHED;
            len = data[dp++];
            if (len > 0x7f) {
                if (len == 0x80) {
                    if (!(tag & ASN1_CONS_BIT))
                        return -EBADMSG;
                    flags |= FLAG_INDEFINITE_LENGTH;
                    if (datalen - dp < 2)
                        return -EBADMSG;
                    // The real length is not known yet. An action attached to a constructed match
                    // of this form is given 0, and the end opcode works out the true value later.
                    len = 0;
                } else {
                    size_t n = len - 0x80;
                    if (n > 2)
                        return -EBADMSG;
                    if (n > datalen - dp)
                        return -EBADMSG;
                    hdr += n;
                    // The octets 82 01 2c give n = 2, hdr = 4 and len = 0x012c, which is 300.
                    for (len = 0; n > 0; --n)
                        len = (len << 8) | data[dp++];
                    if (len > datalen - dp)
                        return -EBADMSG;
                }
            } else if (len > datalen - dp) {
                return -EBADMSG;
            }
            if (flags & FLAG_CONS) {
                if (csp >= NR_CONS_STACK)
                    return -EBADMSG;
                cons_dp_stack[csp] = dp;
                cons_hdrlen_stack[csp] = (unsigned char)hdr;
                if (!(flags & FLAG_INDEFINITE_LENGTH)) {
                    // The outer end is saved and datalen narrowed to this element, so that nothing
                    // inside it can reach past its contents.
                    cons_datalen_stack[csp] = datalen;
                    datalen = dp + len;
                } else {
                    // Zero marks the indefinite form. It cannot be confused with a saved end,
                    // because a tag and a length octet have just been read and datalen is
                    // therefore at least 2.
                    cons_datalen_stack[csp] = 0;
                }
                ++csp;
            }
            tdp = dp;
        }

        if (op <= LAST_MATCH_OP && !(op & MATCH_JUMP)) {
            // Only an any-tag match arrives here with both conditions true, since a primitive
            // grammar tag does not match constructed data. The length found includes the closing
            // pair, so adding it to dp steps over that pair as well.
            if (!(flags & FLAG_CONS) && (flags & FLAG_INDEFINITE_LENGTH)) {
                size_t scan = dp;
                ret = find_indefinite_length(data, datalen, &scan, &len);
                if (ret < 0)
                    return ret;
            }
            if (op & MATCH_ACT) {
                unsigned char act = (op & MATCH_ANY) ? machine[pc + 1] : machine[pc + 2];
                ret = actions[act](context, hdr, tag, data + dp, len);
                if (ret < 0)
                    return ret;
            }
            // A constructed element is entered, not skipped: dp stays at its contents for the
            // instructions that follow.
            if (!(flags & FLAG_CONS))
                dp += len;
            pc += oplen;
            continue;
        }

        switch (op) {
        case ASN1_OP_MATCH_JUMP:
        case ASN1_OP_MATCH_JUMP_OR_SKIP:
        case ASN1_OP_COND_MATCH_JUMP_OR_SKIP:
            if (jsp >= NR_JUMP_STACK)
                return -EBADMSG;
            // dp is left at the element's contents, which the sub-grammar parses before
            // ASN1_OP_RETURN resumes at the position stored here.
            jump_stack[jsp++] = (unsigned char)(pc + oplen);
            pc = machine[pc + 2];
            continue;

        case ASN1_OP_COND_FAIL:
            if (!(flags & FLAG_MATCHED))
                return -EBADMSG;
            pc += oplen;
            continue;

        case ASN1_OP_COMPLETE:
            if (jsp != 0 || csp != 0) {
                pr_err("ASN.1 decoder error: Stacks not empty at completion (%u, %u)\n", unsigned(jsp),
                       unsigned(csp));
                return -EBADMSG;
            }
            return 0;

        case ASN1_OP_END_SET:
        case ASN1_OP_END_SET_ACT:
            if (!(flags & FLAG_MATCHED))
                return -EBADMSG;
            [[fallthrough]];
        case ASN1_OP_END_SEQ:
        case ASN1_OP_END_SET_OF:
        case ASN1_OP_END_SEQ_OF:
        case ASN1_OP_END_SEQ_ACT:
        case ASN1_OP_END_SET_OF_ACT:
        case ASN1_OP_END_SEQ_OF_ACT: {
            if (csp <= 0)
                return -EBADMSG;
            --csp;
            tdp = cons_dp_stack[csp];
            hdr = cons_hdrlen_stack[csp];
            // In the definite case the current datalen is the end of the element being closed. It
            // is kept because the next line brings back the outer value.
            size_t end = datalen;
            datalen = cons_datalen_stack[csp];
            if (datalen == 0) {
                // Indefinite length: the data end was kept.
                datalen = end;
                if (datalen - dp < 2)
                    return -EBADMSG;
                if (data[dp] != 0) {
                    // Something other than the closing pair follows in a repeated element, so the
                    // frame is pushed back unchanged and the grammar loops to the position in its
                    // operand.
                    if (op & END_OF) {
                        ++csp;
                        pc = machine[pc + 1];
                        continue;
                    }
                    return -EBADMSG;  // missing end-of-contents
                }
                if (data[dp + 1] != 0)
                    return -EBADMSG;
                dp += 2;
                // Unlike the any-tag case, the closing pair is not part of the length given to the
                // action.
                len = dp - tdp - 2;
            } else {
                // With contents from 4 to 10 and dp at 7, the loop runs again with datalen back at
                // 10. Once dp is 10 the element closes with len = 6.
                if (dp < end && (op & END_OF)) {
                    datalen = end;
                    ++csp;
                    pc = machine[pc + 1];
                    continue;
                }
                if (dp != end)
                    return -EBADMSG;
                len = end - tdp;
            }
            if (op & END_ACT) {
                unsigned char act = (op & END_OF) ? machine[pc + 2] : machine[pc + 1];
                // The tag is passed as 0 because the variable may by now hold the tag of an inner
                // element.
                ret = actions[act](context, hdr, 0, data + tdp, len);
                if (ret < 0)
                    return ret;
            }
            pc += oplen;
            continue;
        }

        case ASN1_OP_MAYBE_ACT:
            if (!(flags & FLAG_LAST_MATCHED)) {
                pc += oplen;
                continue;
            }
            [[fallthrough]];
        case ASN1_OP_ACT:
            ret = actions[machine[pc + 1]](context, hdr, tag, data + tdp, len);
            if (ret < 0)
                return ret;
            pc += oplen;
            continue;

        case ASN1_OP_RETURN:
            if (jsp <= 0)
                return -EBADMSG;
            pc = jump_stack[--jsp];
            // To the caller the finished sub-grammar counts as one match, whatever flags its own
            // last instructions left behind.
            flags |= FLAG_MATCHED | FLAG_LAST_MATCHED;
            continue;

        default:
            pr_err("ASN.1 decoder error: Found reserved opcode (%u) pc=%zu\n", unsigned(op), pc);
            return -EBADMSG;
        }
    }
}

EXPORT_SYMBOL(asn1_ber_decoder);

}  // namespace orvek
