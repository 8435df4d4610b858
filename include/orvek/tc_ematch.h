// Extended matches: packet tests that a classifier combines with AND, OR
// and NOT into a flat list, with containers that jump to a later part of
// the list. Kinds come from modules and register by number.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct module;
struct net;
struct nlattr;
struct sk_buff;
struct tcf_proto;

// Attributes of a tree, inside the classifier's own attribute.
constexpr int TCA_EMATCH_TREE_HDR = 1;
constexpr int TCA_EMATCH_TREE_LIST = 2;

// Flags of a match: its relation to the next one in bits 0-1, negation,
// and a plain u32 as data.
constexpr u16 TCF_EM_REL_END = 0;
constexpr u16 TCF_EM_REL_AND = 1;
constexpr u16 TCF_EM_REL_OR = 2;
constexpr u16 TCF_EM_REL_MASK = 3;
constexpr u16 TCF_EM_INVERT = 4;
constexpr u16 TCF_EM_SIMPLE = 8;
// The kind number of a container.
constexpr u16 TCF_EM_CONTAINER = 0;
// The deepest nesting of containers a match may run through.
constexpr int NET_EMATCH_STACK = 32;

// The published headers of a tree and of one match (each match's data
// follows its header).
struct tcf_ematch_tree_hdr {
    u16 nmatches;
    u16 progid;
};
struct tcf_ematch_hdr {
    u16 matchid;
    u16 kind;
    u16 flags;
    u16 pad;
};
static_assert(sizeof(tcf_ematch_hdr) == 8);

struct tcf_em_entry;

// What a classifier hands a match: a pointer into the packet and the next
// header's number.
struct tcf_pkt_info {
    unsigned char* ptr;
    int nexthdr;
};

// A kind of match, supplied by a module.
struct tcf_em_ops {
    int kind;
    int datalen;  // the least data the kind takes; 0: any
    int (*change)(struct net* net, void* data, int len, tcf_em_entry* em);
    int (*match)(sk_buff* skb, tcf_em_entry* em, tcf_pkt_info* info);
    void (*destroy)(tcf_em_entry* em);
    int (*dump)(sk_buff* skb, tcf_em_entry* em);
    module* owner;
    list_head link;
};

struct tcf_em_entry {
    tcf_em_ops* ops;     // none for a container
    unsigned long data;  // the data copy, a simple match's u32, or a container's target
    unsigned int datalen;
    u16 matchid;
    u16 flags;
    struct net* net;
};

struct tcf_em_tree {
    tcf_ematch_tree_hdr hdr;
    tcf_em_entry* matches;
};

ORVEK_C_BEGIN
// 0, -EINVAL without a match hook, -EEXIST for a number already taken.
int tcf_em_register(tcf_em_ops* ops);
void tcf_em_unregister(tcf_em_ops* ops);
// The kind with a number, with a module reference, or none.
tcf_em_ops* tcf_em_lookup(u16 kind);
// Builds a tree from its attribute (none: an empty tree): 0 or a negative
// error; -EAGAIN when a kind's module was loaded and the request must run
// again. RTNL, released only for the module request.
int tcf_em_tree_validate(tcf_proto* tp, nlattr* nla, tcf_em_tree* tree);
void tcf_em_tree_destroy(tcf_em_tree* tree);
// The tree as attribute tlv: 0, or -1 when the message is full.
int tcf_em_tree_dump(sk_buff* skb, tcf_em_tree* tree, int tlv);
// 1 or 0 for the packet, -1 when containers nest too deep.
int __tcf_em_tree_match(sk_buff* skb, tcf_em_tree* tree, tcf_pkt_info* info);
ORVEK_C_END

}  // namespace orvek
