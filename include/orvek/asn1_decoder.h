// The BER/DER decoder driven by a compiled grammar: a byte-code machine
// that says which tags to expect, which elements are optional, where
// constructed elements end and which actions receive which elements. The
// decoder keeps no state between calls; its stacks live on the caller's
// stack.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// An element's callback: 0 to go on, or a negative error that ends the
// decoding and becomes its result. hdrlen is 2 plus the extra length
// octets; the tag is 0 at the end of a constructed element, whose contents
// are then the whole constructed contents.
using asn1_action = int (*)(void* context, size_t hdrlen, unsigned char tag, const void* value, size_t vlen);

struct asn1_grammar {
    const unsigned char* machine;
    size_t machlen;
    const asn1_action* actions;  // indexed by the machine's action numbers
};

// Instruction codes. For the tag matches (up to 0x1b) the bits are: 0x01
// optional, 0x02 an action follows, 0x04 jump, 0x08 any tag, 0x10 only
// while nothing has matched; for the ends (0x20 to 0x27): 0x01 SET, 0x02
// OF (repeating), 0x04 action.
enum asn1_opcode : unsigned char {
    ASN1_OP_MATCH = 0x00,
    ASN1_OP_MATCH_OR_SKIP = 0x01,
    ASN1_OP_MATCH_ACT = 0x02,
    ASN1_OP_MATCH_ACT_OR_SKIP = 0x03,
    ASN1_OP_MATCH_JUMP = 0x04,
    ASN1_OP_MATCH_JUMP_OR_SKIP = 0x05,
    ASN1_OP_MATCH_ANY = 0x08,
    ASN1_OP_MATCH_ANY_OR_SKIP = 0x09,
    ASN1_OP_MATCH_ANY_ACT = 0x0a,
    ASN1_OP_MATCH_ANY_ACT_OR_SKIP = 0x0b,
    ASN1_OP_COND_MATCH_OR_SKIP = 0x11,
    ASN1_OP_COND_MATCH_ACT_OR_SKIP = 0x13,
    ASN1_OP_COND_MATCH_JUMP_OR_SKIP = 0x15,
    ASN1_OP_COND_MATCH_ANY = 0x18,
    ASN1_OP_COND_MATCH_ANY_OR_SKIP = 0x19,
    ASN1_OP_COND_MATCH_ANY_ACT = 0x1a,
    ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP = 0x1b,
    ASN1_OP_COND_FAIL = 0x1c,
    ASN1_OP_COMPLETE = 0x1d,
    ASN1_OP_ACT = 0x1e,
    ASN1_OP_MAYBE_ACT = 0x1f,
    ASN1_OP_END_SEQ = 0x20,
    ASN1_OP_END_SET = 0x21,
    ASN1_OP_END_SEQ_OF = 0x22,
    ASN1_OP_END_SET_OF = 0x23,
    ASN1_OP_END_SEQ_ACT = 0x24,
    ASN1_OP_END_SET_ACT = 0x25,
    ASN1_OP_END_SEQ_OF_ACT = 0x26,
    ASN1_OP_END_SET_OF_ACT = 0x27,
    ASN1_OP_RETURN = 0x28,
};

ORVEK_C_BEGIN
// 0 when the machine completes with both stacks empty; -90 for more than
// 65535 bytes of data; -74 for malformed data or grammar; or an action's
// error. Actions already called are not undone.
int asn1_ber_decoder(const asn1_grammar* decoder, void* context, const unsigned char* data, size_t datalen);
ORVEK_C_END

}  // namespace orvek
