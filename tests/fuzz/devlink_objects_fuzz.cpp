// Random sequences of operations on one devlink instance's objects, from
// both sides (requests of the "devlink" family and the driver's calls),
// each checked against a model right after it:
// - region snapshots: new and delete by id against the region's limit; the
//   snapshot ids the region reports equal the model's set;
// - rate nodes: new, delete and parent links (self, cycles, missing nodes,
//   nodes with children); the rate dump's nodes and parents equal the model;
// - the line card: provision with a type, unprovision, refusals while
//   provisioned or not; the state and type the card reports;
// - the health reporter: driver reports with recoveries that work or fail,
//   recover requests; the error and recovery counts it reports; diagnoses
//   whose formatted message, re-parsed from the reply, equals the nest of
//   pairs and arrays the input asked the driver to write.
// Any difference aborts. Each input ends by removing what it made, so the
// next starts from the empty model.
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <orvek/device.h>
#include <orvek/devlink.h>
#include <orvek/err.h>
#include <orvek/genetlink.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/slab.h>
#include <orvek/sock.h>

#include "fuzz_boot.h"
#include "netlink_fuzz.h"

namespace orvek {
namespace {

// Attribute numbers of the records this target reads back.
constexpr u16 A_REGION_SNAPSHOTS = 90, A_REGION_SNAPSHOT = 91;
constexpr u16 A_FMSG = 106, A_FMSG_OBJ = 107, A_FMSG_PAIR = 108, A_FMSG_ARR = 109, A_FMSG_END = 110, A_FMSG_NAME = 111,
              A_FMSG_TYPE = 112, A_FMSG_DATA = 113;
constexpr u16 A_HEALTH_REPORTER = 114, A_HEALTH_ERR_COUNT = 117, A_HEALTH_RECOVER_COUNT = 118;
constexpr u16 A_LINECARD_STATE = 172;
// One constant serves both the region's creation in setup() and the refusal rule in
// op_snapshot_new(), so the region and the model keep the same limit.
constexpr u32 MAX_SNAPSHOTS = 4;
constexpr int NODES = 4;

// ---- The model ----

struct model {
    std::set<u32> snapshots;
    // Says which nodes exist; a parent entry counts only while its node does. Deleting a node
    // leaves its old parent index behind, and op_node_new() resets it to -1 when the node returns.
    bool node[NODES] = {};
    int parent[NODES] = {-1, -1, -1, -1};  // node index, or -1
    int card_type = -1;                    // provisioned type, or -1
    // Running totals that clean_up() does not reset: the reporter lives as long as the process, so
    // its own counts also continue from one input to the next.
    u64 errors = 0, recoveries = 0;
    bool healthy = true;
    // Read by hr_recover(), so an operation has to set it before the report or request that may
    // start a recovery.
    bool recover_fails = false;
    // The diagnosis the driver writes: pairs of u32 values and an array of
    // strings, as chosen by the input.
    unsigned diag_pairs = 0, diag_strings = 0;
    u32 diag_base = 0;
};
// Global because the driver callbacks get no pointer to it: hr_recover() and hr_diagnose() take
// their behaviour from here while a request is being handled.
model m;

// ---- The driver ----

void region_free(const void* data) { kfree(data); }
// Hands a new buffer to the region, which gives it back through region_free(). Its 300 bytes have
// to match the snapshot size passed to devl_region_create() in setup(). The contents stay zero, as
// the checks compare ids only.
int region_snapshot(devlink*, const devlink_region_ops*, netlink_ext_ack*, u8** data)
{
    *data = static_cast<u8*>(kzalloc(300, GFP_KERNEL));
    return *data ? 0 : -ENOMEM;
}
const devlink_region_ops region_ops = {"mem", region_free, region_snapshot, nullptr, nullptr};

int rate_node_new(devlink_rate*, void** priv, netlink_ext_ack*)
{
    *priv = nullptr;
    return 0;
}
int rate_node_del(devlink_rate*, void*, netlink_ext_ack*) { return 0; }
// The driver's rate callbacks accept everything, so when a node request is refused, the refusal
// comes from devlink's own rules, and those are what the model predicts.
int rate_parent(devlink_rate*, devlink_rate*, void*, void*, netlink_ext_ack*) { return 0; }
int rate_u64(devlink_rate*, void*, u64, netlink_ext_ack*) { return 0; }

constexpr devlink_ops make_ops()
{
    // Value initialisation leaves every callback not assigned below null.
    devlink_ops o{};
    o.rate_node_new = rate_node_new;
    o.rate_node_del = rate_node_del;
    o.rate_node_parent_set = rate_parent;
    o.rate_leaf_parent_set = rate_parent;
    o.rate_node_tx_share_set = rate_u64;
    return o;
}
const devlink_ops fz_ops = make_ops();

const char* const card_types[] = {"16x100G", "8x200G"};
// Reports the card as provisioned before returning, so no intermediate state is left when the
// request is answered. check_card() relies on this: it accepts only the provisioned and
// unprovisioned states.
int lc_provision(devlink_linecard* lc, void*, const char* type, const void*, netlink_ext_ack*)
{
    devlink_linecard_provision_set(lc, type);
    return 0;
}
int lc_unprovision(devlink_linecard* lc, void*, netlink_ext_ack*)
{
    devlink_linecard_provision_clear(lc);
    return 0;
}
// Has to equal the length of card_types, since lc_types_get() indexes that table without a range
// check.
unsigned lc_types_count(devlink_linecard*, void*) { return 2; }
void lc_types_get(devlink_linecard*, void*, unsigned index, const char** type, const void** type_priv)
{
    *type = card_types[index];
    *type_priv = nullptr;
}
const devlink_linecard_ops lc_ops = {lc_provision, lc_unprovision, nullptr, lc_types_count, lc_types_get};

int hr_recover(devlink_health_reporter*, void*, netlink_ext_ack*) { return m.recover_fails ? -EIO : 0; }
// Writes the diagnosis described by the model: a pair "stats" holding an object of u32 pairs, then
// a pair "names" holding an array of strings. Each step runs only if the previous ones succeeded,
// and the first error is returned. Any change of order or naming here has to be repeated in
// expected_diagnosis().
int hr_diagnose(devlink_health_reporter*, devlink_fmsg* fmsg, netlink_ext_ack*)
{
    int err = devlink_fmsg_pair_nest_start(fmsg, "stats");
    if (!err)
        err = devlink_fmsg_obj_nest_start(fmsg);
    for (unsigned i = 0; !err && i < m.diag_pairs; i++) {
        char name[16];
        snprintf(name, sizeof name, "k%u", i);
        // Each value differs from its neighbour, so a lost or swapped pair shows up in the text.
        // With diag_base 1002, k0 is 1002 and k1 is 1003.
        err = devlink_fmsg_u32_pair_put(fmsg, name, m.diag_base + i);
    }
    if (!err)
        err = devlink_fmsg_obj_nest_end(fmsg);
    if (!err)
        err = devlink_fmsg_pair_nest_end(fmsg);
    if (!err)
        err = devlink_fmsg_arr_pair_nest_start(fmsg, "names");
    for (unsigned i = 0; !err && i < m.diag_strings; i++) {
        char value[24];
        snprintf(value, sizeof value, "s%u-%u", i, m.diag_base);
        err = devlink_fmsg_string_put(fmsg, value);
    }
    if (!err)
        err = devlink_fmsg_arr_pair_nest_end(fmsg);
    return err;
}
const devlink_health_reporter_ops hr_ops = {"fz", hr_recover, nullptr, hr_diagnose, nullptr};

bus_type fz_bus;
device fz_dev;
devlink* dl;
devlink_health_reporter* reporter;
socket* user;

// Builds the one instance that all inputs share, with line card 1, region "mem" and reporter "fz".
// Any failure aborts, because no later check would mean anything without these objects.
void setup(void*)
{
    fz_bus.name = "fuzzobj";
    fz_dev.bus = &fz_bus;
    fz_dev.initial_name = "sw1";
    dl = devlink_alloc(&fz_ops, 0, &fz_dev);
    if (!dl || devlink_register(dl))
        std::abort();
    // The devl_ functions expect their caller to hold the instance lock. It is released before the
    // first request is sent.
    devl_lock(dl);
    if (IS_ERR(devl_linecard_create(dl, 1, &lc_ops, nullptr)) ||
        IS_ERR(devl_region_create(dl, &region_ops, MAX_SNAPSHOTS, 300)))
        std::abort();
    reporter = devl_health_reporter_create(dl, &hr_ops, 0, nullptr);
    if (IS_ERR(reporter))
        std::abort();
    devl_unlock(dl);
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &user))
        std::abort();
    // Port 0 in a bind asks netlink to choose a free port for the socket; in send() the same zero
    // address means the kernel as destination.
    netlink_sockaddr a = {AF_NETLINK, 0, 0, 0};
    if (kernel_bind(user, reinterpret_cast<sockaddr*>(&a), sizeof(a)))
        std::abort();
}

// ---- Requests and replies ----

struct request {
    std::vector<u8> b;
    // Starts a message with its two headers and the bus and device names that select the instance.
    // The default flags ask for an acknowledgement, which send() needs in order to know where a
    // plain answer ends; a dump passes its own flags instead.
    explicit request(u8 cmd, u16 flags = NLM_F_REQUEST | NLM_F_ACK)
    {
        // 16 bytes of netlink header followed by 4 of generic netlink header, of which byte 16 is
        // the command and byte 17 the version. The length field stays 0 until send() fills it in,
        // since attributes still make the buffer grow.
        b.resize(20);
        nlmsghdr h{0, u16(devlink_nl_family.id), flags, 0, 0};
        std::memcpy(b.data(), &h, 16);
        b[16] = cmd;
        b[17] = 1;
        str(DEVLINK_ATTR_BUS_NAME, "fuzzobj");
        str(DEVLINK_ATTR_DEV_NAME, "sw1");
    }
    request& attr(u16 type, const void* data, size_t len)
    {
        size_t at = b.size();
        // The next attribute has to start on a 4-byte boundary, but the header's length leaves the
        // padding out. "fz" with its terminator is 3 bytes: the header says 7, the buffer grows by
        // 8, and resize() zeroes the spare byte.
        b.resize(at + ((4 + len + 3) & ~size_t(3)));
        u16 hdr[2] = {u16(4 + len), type};
        std::memcpy(&b[at], hdr, 4);
        std::memcpy(&b[at + 4], data, len);
        return *this;
    }
    request& str(u16 type, const char* s) { return attr(type, s, std::strlen(s) + 1); }
    request& u32a(u16 type, u32 v) { return attr(type, &v, 4); }
};

// The messages of one answer (a reply and its acknowledgement, or a dump
// to its end); the error of the acknowledgement, or 0.
struct answer {
    std::vector<std::vector<u8>> msgs;
    int error = 0;
};

// Sends one request and collects its whole answer before returning, so that in normal use one
// request is finished before the next begins. A refusal is returned in the answer's error for the
// caller to judge; transport failures and malformed messages abort.
answer send(request& r)
{
    u32 len = u32(r.b.size());
    std::memcpy(r.b.data(), &len, 4);
    kvec v = {r.b.data(), r.b.size()};
    msghdr mh{};
    netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    mh.msg_name = &to;
    mh.msg_namelen = sizeof(to);
    if (kernel_sendmsg(user, &mh, &v, 1, r.b.size()) < 0)
        std::abort();
    answer a;
    std::vector<u8> rbuf(65536);
    // NLM_F_DUMP is made of two bits, so both have to be set; testing for a non-zero result would
    // also match a request carrying just one of them.
    bool dump = (reinterpret_cast<nlmsghdr*>(r.b.data())->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    // The bound keeps an answer that never ends from hanging the run; reaching it leads to the
    // abort below.
    for (int reads = 0; reads < 10000; reads++) {
        kvec rv = {rbuf.data(), rbuf.size()};
        msghdr rm{};
        // Does not wait: the answer has to be queued already when sendmsg returns. An empty queue
        // before the end of the answer is a failure, not a reason to retry.
        int n = kernel_recvmsg(user, &rm, &rv, 1, rbuf.size(), MSG_DONTWAIT);
        if (n == -EAGAIN)
            break;
        if (n < 0)
            std::abort();
        for (size_t at = 0; at + 16 <= size_t(n);) {
            nlmsghdr h;
            std::memcpy(&h, &rbuf[at], 16);
            if (h.nlmsg_len < 16 || at + h.nlmsg_len > size_t(n))
                std::abort();
            // An acknowledgement is an error message whose code is 0 on success. The code is the 4
            // bytes right after the 16-byte header, and it ends the answer for dumps too, if they
            // fail this way.
            if (h.nlmsg_type == NLMSG_ERROR) {
                std::memcpy(&a.error, &rbuf[at + 16], 4);
                return a;
            }
            if (h.nlmsg_type == NLMSG_DONE && dump)
                return a;
            // Outside a dump, a done message only closes a reply of several parts. It is dropped,
            // and reading goes on until the acknowledgement.
            if (h.nlmsg_type != NLMSG_DONE)
                a.msgs.emplace_back(rbuf.begin() + long(at), rbuf.begin() + long(at + h.nlmsg_len));
            // Messages in one buffer are aligned to 4 bytes: one of length 41 puts the next 44
            // bytes further on.
            at += (h.nlmsg_len + 3) & ~3u;
        }
    }
    std::abort();  // neither an acknowledgement nor a dump's end
}

// Points into the message it was parsed from and owns nothing, so that message has to outlive it.
struct attr_view {
    u16 type;
    const u8* data;
    size_t len;
};

// Splits a run of attributes without descending into nests; callers apply it again to a nest's
// data. The length in a header covers the header itself, so less than 4 is malformed, as is a
// length running past the end.
std::vector<attr_view> attrs_of(const u8* p, size_t n)
{
    std::vector<attr_view> out;
    size_t at = 0;
    while (at + 4 <= n) {
        u16 hdr[2];
        std::memcpy(hdr, p + at, 4);
        if (hdr[0] < 4 || at + hdr[0] > n)
            std::abort();  // a malformed attribute
        // The top two bits of an attribute's type are flags, for nesting and byte order, and would
        // spoil comparisons with the plain numbers.
        out.push_back({u16(hdr[1] & 0x3fff), p + at + 4, size_t(hdr[0] - 4)});
        at += (hdr[0] + 3u) & ~3u;
    }
    return out;
}

std::vector<attr_view> top_attrs(const std::vector<u8>& msg) { return attrs_of(msg.data() + 20, msg.size() - 20); }

// Returns the first match, or null if there is none. The pointer refers to an element of v and is
// valid only as long as v is.
const attr_view* find(const std::vector<attr_view>& v, u16 type)
{
    for (const attr_view& a : v)
        if (a.type == type)
            return &a;
    return nullptr;
}

// Widens a value of 1, 4 or 8 bytes, so callers need not know the width sent. A missing attribute
// or another width aborts, which makes the attribute mandatory for each caller. The copies avoid
// reading through a pointer that may not be aligned for 8 bytes.
u64 as_u64(const attr_view* a)
{
    if (!a)
        std::abort();
    u64 v = 0;
    if (a->len == 8)
        std::memcpy(&v, a->data, 8);
    else if (a->len == 4) {
        u32 w;
        std::memcpy(&w, a->data, 4);
        v = w;
    } else if (a->len == 1)
        v = a->data[0];
    else
        std::abort();
    return v;
}

std::string node_name(int i) { return "n" + std::to_string(i); }

// ---- Checks against the model ----

void check_snapshots()
{
    request r(DEVLINK_CMD_REGION_GET);
    r.str(DEVLINK_ATTR_REGION_NAME, "mem");
    answer a = send(r);
    if (a.error || a.msgs.size() != 1)
        std::abort();
    // Stays empty if the reply has no snapshot list, which is then correct only if the model has
    // no snapshots either.
    std::set<u32> ids;
    auto top = top_attrs(a.msgs[0]);
    if (const attr_view* s = find(top, A_REGION_SNAPSHOTS))
        for (const attr_view& one : attrs_of(s->data, s->len)) {
            if (one.type != A_REGION_SNAPSHOT)
                std::abort();
            ids.insert(u32(as_u64(find(attrs_of(one.data, one.len), DEVLINK_ATTR_REGION_SNAPSHOT_ID))));
        }
    if (ids != m.snapshots)
        std::abort();
}

// Compares the whole dump with the model as maps from node name to parent name, so the order of
// the dump does not matter. An empty parent name stands for no parent on both sides.
void check_rates()
{
    request r(DEVLINK_CMD_RATE_GET, NLM_F_REQUEST | NLM_F_DUMP);
    answer a = send(r);
    if (a.error)
        std::abort();
    std::map<std::string, std::string> seen;
    for (const auto& msg : a.msgs) {
        auto top = top_attrs(msg);
        const attr_view* name = find(top, DEVLINK_ATTR_RATE_NODE_NAME);
        if (!name)
            continue;  // a leaf
        const attr_view* parent = find(top, DEVLINK_ATTR_RATE_PARENT_NODE_NAME);
        std::string n(reinterpret_cast<const char*>(name->data));
        if (seen.count(n))
            std::abort();  // a node listed twice
        seen[n] = parent ? std::string(reinterpret_cast<const char*>(parent->data)) : "";
    }
    std::map<std::string, std::string> want;
    for (int i = 0; i < NODES; i++)
        if (m.node[i])
            want[node_name(i)] = m.parent[i] >= 0 ? node_name(m.parent[i]) : "";
    if (seen != want)
        std::abort();
}

void check_card()
{
    request r(DEVLINK_CMD_LINECARD_GET);
    r.u32a(DEVLINK_ATTR_LINECARD_INDEX, 1);
    answer a = send(r);
    if (a.error || a.msgs.size() != 1)
        std::abort();
    auto top = top_attrs(a.msgs[0]);
    u64 state = as_u64(find(top, A_LINECARD_STATE));
    const attr_view* type = find(top, DEVLINK_ATTR_LINECARD_TYPE);
    // An unprovisioned card must report no type at all; a provisioned one must report exactly the
    // type the model recorded.
    if (m.card_type < 0) {
        if (state != DEVLINK_LINECARD_STATE_UNPROVISIONED || type)
            std::abort();
    } else if (state != DEVLINK_LINECARD_STATE_PROVISIONED || !type ||
               std::strcmp(reinterpret_cast<const char*>(type->data), card_types[m.card_type]) != 0) {
        std::abort();
    }
}

void check_reporter()
{
    request r(DEVLINK_CMD_HEALTH_REPORTER_GET);
    r.str(DEVLINK_ATTR_HEALTH_REPORTER_NAME, "fz");
    answer a = send(r);
    if (a.error || a.msgs.size() != 1)
        std::abort();
    auto top = top_attrs(a.msgs[0]);
    const attr_view* rep = find(top, A_HEALTH_REPORTER);
    if (!rep)
        std::abort();
    auto in = attrs_of(rep->data, rep->len);
    if (as_u64(find(in, A_HEALTH_ERR_COUNT)) != m.errors || as_u64(find(in, A_HEALTH_RECOVER_COUNT)) != m.recoveries)
        std::abort();
}

// The formatted message as text: "{" "}" for objects, "name:" for a pair,
// "[" "]" for arrays, values as "u32=V" or "str=V". The model's text is
// written from the diagnosis's shape; the reply's from its attributes,
// whatever number of messages it spans.
std::string expected_diagnosis()
{
    // With one pair, two strings and base 1002 the text is
    // {stats:{k0:u32=1002;}names:[str=s0-1002;str=s1-1002;]}. The outermost braces have no
    // matching call in hr_diagnose(), yet the reply has to contain that object.
    std::string s = "{stats:{";
    for (unsigned i = 0; i < m.diag_pairs; i++)
        s += "k" + std::to_string(i) + ":u32=" + std::to_string(m.diag_base + i) + ";";
    s += "}names:[";
    for (unsigned i = 0; i < m.diag_strings; i++)
        s += "str=s" + std::to_string(i) + "-" + std::to_string(m.diag_base) + ";";
    s += "]}";
    return s;
}

void check_diagnosis()
{
    request r(DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE);
    r.str(DEVLINK_ATTR_HEALTH_REPORTER_NAME, "fz");
    answer a = send(r);
    if (a.error)
        std::abort();
    std::string got;
    // A pair pushes 0, as it closes without leaving any text. The end attribute is the same for
    // all nests, so this stack is what tells which kind is closing.
    std::vector<char> open;  // what each open nest closes with
    // Declared outside the loop over messages, like the text and the stack, because a value's type
    // and its data may arrive in different messages.
    u8 type = 0;
    for (const auto& msg : a.msgs) {
        auto top = top_attrs(msg);
        const attr_view* f = find(top, A_FMSG);
        if (!f)
            std::abort();
        for (const attr_view& item : attrs_of(f->data, f->len)) {
            switch (item.type) {
            case A_FMSG_OBJ:
                got += "{";
                open.push_back('}');
                break;
            case A_FMSG_PAIR: open.push_back(0); break;
            case A_FMSG_ARR: open.push_back(0); break;
            case A_FMSG_END:
                if (open.empty())
                    std::abort();
                if (open.back())
                    got += open.back();
                open.pop_back();
                break;
            case A_FMSG_NAME: got += std::string(reinterpret_cast<const char*>(item.data)) + ":"; break;
            case A_FMSG_TYPE: type = item.data[0]; break;
            case A_FMSG_DATA:
                if (type == 3) {  // u32
                    u32 v;
                    if (item.len != 4)
                        std::abort();
                    std::memcpy(&v, item.data, 4);
                    got += "u32=" + std::to_string(v) + ";";
                } else if (type == 10) {  // string
                    got += "str=" + std::string(reinterpret_cast<const char*>(item.data)) + ";";
                } else {
                    std::abort();
                }
                break;
            default: std::abort();
            }
            // An array opens with "[" right after its name.
            if (item.type == A_FMSG_ARR) {
                got += "[";
                // Replaces the 0 pushed in the switch, so that the end of this array writes its
                // bracket.
                open.back() = ']';
            }
        }
    }
    // A nest still open means the reply was cut short or unbalanced, even if the text happened to
    // match.
    if (!open.empty() || got != expected_diagnosis())
        std::abort();
}

// Run after each operation, whatever it touched, so a side effect on another object is noticed at
// once.
void check_all()
{
    check_snapshots();
    check_rates();
    check_card();
    check_reporter();
}

// ---- Operations ----

bool on_parent_chain(int node, int from)
{
    for (int p = from; p >= 0; p = m.parent[p])
        if (p == node)
            return true;
    return false;
}

int children(int node)
{
    int n = 0;
    // Deleted nodes are left out, as their parent entry may still name this node.
    for (int i = 0; i < NODES; i++)
        n += m.node[i] && m.parent[i] == node;
    return n;
}

// Compares only success with failure; which error a refusal carries is not checked.
void expect(int got, bool ok)
{
    if ((got == 0) != ok)
        std::abort();
}

void op_snapshot_new(u8 arg)
{
    // Ids run from 1 to 8, twice the limit of 4, so both duplicates and a full region come up
    // often. An argument of 9 gives id 2.
    u32 id = 1 + arg % 8u;
    request r(DEVLINK_CMD_REGION_NEW);
    r.str(DEVLINK_ATTR_REGION_NAME, "mem").u32a(DEVLINK_ATTR_REGION_SNAPSHOT_ID, id);
    answer a = send(r);
    // Decided from the model as it was before the request, which is why the insert comes last.
    bool ok = !m.snapshots.count(id) && m.snapshots.size() < MAX_SNAPSHOTS;
    expect(a.error, ok);
    if (ok)
        m.snapshots.insert(id);
}

void op_snapshot_del(u8 arg)
{
    u32 id = 1 + arg % 8u;
    request r(DEVLINK_CMD_REGION_DEL);
    r.str(DEVLINK_ATTR_REGION_NAME, "mem").u32a(DEVLINK_ATTR_REGION_SNAPSHOT_ID, id);
    answer a = send(r);
    bool ok = m.snapshots.count(id);
    expect(a.error, ok);
    if (ok)
        m.snapshots.erase(id);
}

void op_node_new(u8 arg)
{
    int i = arg % NODES;
    request r(DEVLINK_CMD_RATE_NEW);
    r.str(DEVLINK_ATTR_RATE_NODE_NAME, node_name(i).c_str());
    answer a = send(r);
    expect(a.error, !m.node[i]);
    if (!m.node[i]) {
        m.node[i] = true;
        m.parent[i] = -1;
    }
}

void op_node_del(u8 arg)
{
    int i = arg % NODES;
    request r(DEVLINK_CMD_RATE_DEL);
    r.str(DEVLINK_ATTR_RATE_NODE_NAME, node_name(i).c_str());
    answer a = send(r);
    // A node that is still some other node's parent has to be refused. This also keeps the parent
    // of every existing node an existing node.
    bool ok = m.node[i] && !children(i);
    expect(a.error, ok);
    if (ok)
        m.node[i] = false;
}

void op_node_parent(u8 arg, u8 arg2)
{
    int i = arg % NODES;
    // The top bit of the second byte selects detaching, and the byte modulo 4 selects the parent
    // otherwise. 0x81 detaches, while 0x01 links to n1.
    bool detach = arg2 & 0x80;
    int p = arg2 % NODES;
    request r(DEVLINK_CMD_RATE_SET);
    r.str(DEVLINK_ATTR_RATE_NODE_NAME, node_name(i).c_str());
    r.str(DEVLINK_ATTR_RATE_PARENT_NODE_NAME, detach ? "" : node_name(p).c_str());
    answer a = send(r);
    // Detaching succeeds even without a parent. A link needs both nodes, must not point to itself
    // and must not close a cycle: if n1 is under n0, linking n0 under n1 finds n0 on the chain
    // above n1 and is refused.
    bool ok = m.node[i] && (detach || (m.node[p] && p != i && !on_parent_chain(i, m.parent[p])));
    expect(a.error, ok);
    if (ok)
        m.parent[i] = detach ? -1 : p;
}

void op_card(u8 arg)
{
    // An argument of 4 gives 1, the second card type. Asking again for the type the card already
    // has counts as a second provisioning too.
    int t = arg % 3;  // 2: unprovision
    request r(DEVLINK_CMD_LINECARD_SET);
    r.u32a(DEVLINK_ATTR_LINECARD_INDEX, 1);
    r.str(DEVLINK_ATTR_LINECARD_TYPE, t < 2 ? card_types[t] : "");
    answer a = send(r);
    // Unprovisioning an unprovisioned card says so but succeeds; a second
    // provisioning is refused.
    bool ok = t == 2 || m.card_type < 0;
    expect(a.error, ok);
    if (ok)
        m.card_type = t < 2 ? t : -1;
}

void op_report(u8 arg)
{
    m.recover_fails = arg & 1;
    int err = devlink_health_report(reporter, "fuzz", nullptr);
    // Every report counts as an error, including one that is cancelled because the reporter is
    // still unhealthy.
    m.errors++;
    // While an earlier failure is unrecovered, the report returns -ECANCELED without a recovery,
    // so the count of recoveries and the health stay as they were.
    if (!m.healthy) {
        if (err != -ECANCELED)
            std::abort();
        return;
    }
    // The driver's own error has to come back through the report unchanged, and the reporter stays
    // unhealthy until op_recover() succeeds.
    if (m.recover_fails) {
        m.healthy = false;
        if (err != -EIO)
            std::abort();
    } else {
        m.recoveries++;
        if (err)
            std::abort();
    }
}

void op_recover(u8 arg)
{
    m.recover_fails = arg & 1;
    request r(DEVLINK_CMD_HEALTH_REPORTER_RECOVER);
    r.str(DEVLINK_ATTR_HEALTH_REPORTER_NAME, "fz");
    answer a = send(r);
    // Recovering a healthy reporter succeeds whatever recover_fails says, and does not add to the
    // recoveries.
    if (m.healthy) {
        expect(a.error, true);
        return;
    }
    expect(a.error, !m.recover_fails);
    if (!m.recover_fails) {
        m.healthy = true;
        m.recoveries++;
    }
}

void op_diagnose(u8 arg, u8 arg2)
{
    // Up to 199 pairs and 99 strings, with zero of either allowed, so both empty nests and long
    // replies occur. Arguments 1 and 2 give one pair, two strings and base 1002.
    m.diag_pairs = arg % 200u;
    m.diag_strings = arg2 % 100u;
    m.diag_base = u32(arg) * 1000u + arg2;
    check_diagnosis();
}

// Back to the empty model: snapshots deleted, nodes detached then deleted,
// the card unprovisioned, the reporter recovered.
void clean_up()
{
    // Iterates over a copy, because op_snapshot_del() erases from the model's set. The argument
    // undoes that function's mapping: id 8 is passed as 7, which becomes 8 again.
    for (u32 id : std::set<u32>(m.snapshots))
        op_snapshot_del(u8(id - 1));
    // All nodes are detached before any is deleted; otherwise a parent with a lower index than its
    // child would be refused.
    for (int i = 0; i < NODES; i++)
        if (m.node[i])
            op_node_parent(u8(i), 0x80);
    for (int i = 0; i < NODES; i++)
        if (m.node[i])
            op_node_del(u8(i));
    if (m.card_type >= 0)
        op_card(2);
    if (!m.healthy)
        op_recover(0);
    check_all();
}

struct fuzz_input {
    const u8* data;
    size_t size;
};

void run(void* arg)
{
    auto* input = static_cast<fuzz_input*>(arg);
    // Three bytes make one operation, up to 64 operations; one or two bytes left at the end are
    // ignored.
    for (size_t at = 0; at + 3 <= input->size && at < 3 * 64; at += 3) {
        u8 op = input->data[at], a = input->data[at + 1], b = input->data[at + 2];
        switch (op % 10) {
        case 0: op_snapshot_new(a); break;
        case 1: op_snapshot_del(a); break;
        case 2: op_node_new(a); break;
        case 3: op_node_del(a); break;
        case 4: op_node_parent(a, b); break;
        case 5: op_card(a); break;
        case 6: op_report(a); break;
        case 7: op_recover(a); break;
        // Takes both 8 and 9, so diagnoses are chosen about twice as often as each other
        // operation.
        default: op_diagnose(a, b); break;
        }
        check_all();
    }
    clean_up();
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The objects are made once per process; inputs share them, which is why run() has to end with
    // clean_up().
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    orvek::fuzz_input in{data, size};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
