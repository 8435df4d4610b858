// Devlink dpipe tables: the lookup tables of a switch's forwarding pipeline
// as its driver describes them. The kernel keeps the table list and the
// driver's header descriptions; entries are never stored here, the driver
// streams them into the reply through the entry context calls.
//
// The table list is an RCU list: the driver's datapath may ask whether a
// table counts hits without the instance lock. Every command and every
// registration runs under the instance lock, which excludes writers.
#include <orvek/bug.h>
#include <orvek/devlink.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "devl_internal.h"

namespace orvek {

// One registered table. The strings and pointers in it belong to the driver: priv goes back to the
// driver with each table_ops call, and name is kept by pointer, not copied. The resource fields
// count for nothing until resource_valid is set. rcu serves the delayed free after unregistration.
struct devlink_dpipe_table {
    void* priv;
    list_head list;
    const char* name;
    bool counters_enabled;
    bool counter_control_extern;
    bool resource_valid;
    u64 resource_id;
    u64 resource_units;
    const devlink_dpipe_table_ops* table_ops;
    rcu_head rcu;
};

namespace {

// Attribute numbers are shared with user space, so a number in use must not change. The table name
// and counters-enabled attributes are used below but defined outside this block.
constexpr u16 DEVLINK_ATTR_DPIPE_TABLES = 27;
constexpr u16 DEVLINK_ATTR_DPIPE_TABLE = 28;
constexpr u16 DEVLINK_ATTR_DPIPE_TABLE_SIZE = 30;
constexpr u16 DEVLINK_ATTR_DPIPE_TABLE_MATCHES = 31;
constexpr u16 DEVLINK_ATTR_DPIPE_TABLE_ACTIONS = 32;
constexpr u16 DEVLINK_ATTR_DPIPE_ENTRIES = 34;
constexpr u16 DEVLINK_ATTR_DPIPE_ENTRY = 35;
constexpr u16 DEVLINK_ATTR_DPIPE_ENTRY_INDEX = 36;
constexpr u16 DEVLINK_ATTR_DPIPE_ENTRY_MATCH_VALUES = 37;
constexpr u16 DEVLINK_ATTR_DPIPE_ENTRY_ACTION_VALUES = 38;
constexpr u16 DEVLINK_ATTR_DPIPE_ENTRY_COUNTER = 39;
constexpr u16 DEVLINK_ATTR_DPIPE_MATCH = 40;
constexpr u16 DEVLINK_ATTR_DPIPE_MATCH_VALUE = 41;
constexpr u16 DEVLINK_ATTR_DPIPE_MATCH_TYPE = 42;
constexpr u16 DEVLINK_ATTR_DPIPE_ACTION = 43;
constexpr u16 DEVLINK_ATTR_DPIPE_ACTION_VALUE = 44;
constexpr u16 DEVLINK_ATTR_DPIPE_ACTION_TYPE = 45;
constexpr u16 DEVLINK_ATTR_DPIPE_VALUE = 46;
constexpr u16 DEVLINK_ATTR_DPIPE_VALUE_MASK = 47;
constexpr u16 DEVLINK_ATTR_DPIPE_VALUE_MAPPING = 48;
constexpr u16 DEVLINK_ATTR_DPIPE_HEADERS = 49;
constexpr u16 DEVLINK_ATTR_DPIPE_HEADER = 50;
constexpr u16 DEVLINK_ATTR_DPIPE_HEADER_NAME = 51;
constexpr u16 DEVLINK_ATTR_DPIPE_HEADER_ID = 52;
constexpr u16 DEVLINK_ATTR_DPIPE_HEADER_FIELDS = 53;
constexpr u16 DEVLINK_ATTR_DPIPE_HEADER_GLOBAL = 54;
constexpr u16 DEVLINK_ATTR_DPIPE_HEADER_INDEX = 55;
constexpr u16 DEVLINK_ATTR_DPIPE_FIELD = 56;
constexpr u16 DEVLINK_ATTR_DPIPE_FIELD_NAME = 57;
constexpr u16 DEVLINK_ATTR_DPIPE_FIELD_ID = 58;
constexpr u16 DEVLINK_ATTR_DPIPE_FIELD_BITWIDTH = 59;
constexpr u16 DEVLINK_ATTR_DPIPE_FIELD_MAPPING_TYPE = 60;
constexpr u16 DEVLINK_ATTR_DPIPE_TABLE_RESOURCE_ID = 75;
constexpr u16 DEVLINK_ATTR_DPIPE_TABLE_RESOURCE_UNITS = 76;

// Valid for the node of a table only. The list head is not part of a table, so callers compare
// with the head first.
inline devlink_dpipe_table* table_of(list_head* p) { return list_entry(p, devlink_dpipe_table, list); }

// Returns the table with exactly this name, or null. It serves callers that hold the instance lock
// as well as the RCU reader in devlink_dpipe_table_counter_enabled. The result may be used just as
// long as that protection lasts.
devlink_dpipe_table* devlink_dpipe_table_find(list_head* dpipe_tables, const char* table_name)
{
    // The raw dereference orders the reads against list_add_tail_rcu without demanding an RCU read
    // section, which the callers under the instance lock do not have.
    for (list_head* p = rcu_dereference_raw(dpipe_tables->next); p != dpipe_tables; p = rcu_dereference_raw(p->next))
        if (!strcmp(table_of(p)->name, table_name))
            return table_of(p);
    return nullptr;
}

// Fields of the common headers below, with widths in bits: 48 for a MAC address, 32 for an IPv4
// and 128 for an IPv6 address. A field's position in its array is what a match or action names as
// field_id.
constexpr devlink_dpipe_field devlink_dpipe_fields_ethernet[] = {{"destination mac", 0, 48, 0}};
constexpr devlink_dpipe_field devlink_dpipe_fields_ipv4[] = {{"destination ip", 0, 32, 0}};
constexpr devlink_dpipe_field devlink_dpipe_fields_ipv6[] = {{"destination ip", 0, 128, 0}};

// The match and action records have one layout and one encoding.
int devlink_dpipe_ref_put(sk_buff* skb, u16 nest_type, u16 type_attr, u32 type, unsigned header_index,
                          const devlink_dpipe_header* header, unsigned field_id)
{
    nlattr* nest = nla_nest_start_noflag(skb, nest_type);
    if (!nest)
        return -EMSGSIZE;
    // field_id is an index into header->fields, and what goes out is the id stored there. It is
    // not checked against fields_count, so the driver has to give an index that exists.
    if (nla_put_u32(skb, type_attr, type) || nla_put_u32(skb, DEVLINK_ATTR_DPIPE_HEADER_INDEX, header_index) ||
        nla_put_u32(skb, DEVLINK_ATTR_DPIPE_HEADER_ID, header->id) ||
        nla_put_u32(skb, DEVLINK_ATTR_DPIPE_FIELD_ID, header->fields[field_id].id) ||
        nla_put_u8(skb, DEVLINK_ATTR_DPIPE_HEADER_GLOBAL, header->global)) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

// Mask and mapping are optional and left out when absent. The mask has no length of its own: it
// must be as long as the value, value_size bytes. A failure leaves earlier attributes in place for
// the caller to cancel.
int devlink_dpipe_value_put(sk_buff* skb, const devlink_dpipe_value* value)
{
    if (nla_put(skb, DEVLINK_ATTR_DPIPE_VALUE, int(value->value_size), value->value))
        return -EMSGSIZE;
    if (value->mask && nla_put(skb, DEVLINK_ATTR_DPIPE_VALUE_MASK, int(value->value_size), value->mask))
        return -EMSGSIZE;
    if (value->mapping_valid && nla_put_u32(skb, DEVLINK_ATTR_DPIPE_VALUE_MAPPING, value->mapping_value))
        return -EMSGSIZE;
    return 0;
}

// Writes the match or action values of one entry as a list. Each element holds the reference to a
// header field first, then the value itself. With count 0 the list is still present, but empty.
int devlink_dpipe_values_put(sk_buff* skb, u16 list_attr, u16 value_attr, const devlink_dpipe_value* values,
                             unsigned count, bool actions)
{
    nlattr* list = nla_nest_start_noflag(skb, list_attr);
    if (!list)
        return -EMSGSIZE;
    for (unsigned i = 0; i < count; i++) {
        nlattr* one = nla_nest_start_noflag(skb, value_attr);
        // Failures here return with nests still open. That works because
        // devlink_dpipe_entry_ctx_append cancels the whole entry around them, which trims these
        // nests away too.
        if (!one)
            return -EMSGSIZE;
        // actions tells which pointer of the value is the one to follow; the other is not read.
        int err = actions ? devlink_dpipe_action_put(skb, values[i].action)
                          : devlink_dpipe_match_put(skb, values[i].match);
        if (err || devlink_dpipe_value_put(skb, &values[i]))
            return -EMSGSIZE;
        nla_nest_end(skb, one);
    }
    nla_nest_end(skb, list);
    return 0;
}

// Adds one table as a single nest, or leaves the message as it was and returns -EMSGSIZE. The
// multi-part fill relies on this: it closes the message after a failure and tries the same table
// again in the next one.
int devlink_dpipe_table_put(sk_buff* skb, devlink_dpipe_table* table)
{
    // Called without a test, since registration refuses a table without size_get.
    u64 table_size = table->table_ops->size_get(table->priv);
    nlattr* table_attr = nla_nest_start_noflag(skb, DEVLINK_ATTR_DPIPE_TABLE);
    if (!table_attr)
        return -EMSGSIZE;
    if (nla_put_string(skb, DEVLINK_ATTR_DPIPE_TABLE_NAME, table->name) ||
        nla_put_u64_64bit(skb, DEVLINK_ATTR_DPIPE_TABLE_SIZE, table_size, DEVLINK_ATTR_PAD) ||
        nla_put_u8(skb, DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED, table->counters_enabled))
        goto nla_put_failure;
    if (table->resource_valid &&
        (nla_put_u64_64bit(skb, DEVLINK_ATTR_DPIPE_TABLE_RESOURCE_ID, table->resource_id, DEVLINK_ATTR_PAD) ||
         nla_put_u64_64bit(skb, DEVLINK_ATTR_DPIPE_TABLE_RESOURCE_UNITS, table->resource_units, DEVLINK_ATTR_PAD)))
        goto nla_put_failure;
    {
        nlattr* matches_attr = nla_nest_start_noflag(skb, DEVLINK_ATTR_DPIPE_TABLE_MATCHES);
        if (!matches_attr)
            goto nla_put_failure;
        // The driver writes its records into the open nest, by way of devlink_dpipe_match_put for
        // example. Without the hook the nest stays empty, and any error from it is turned into
        // -EMSGSIZE.
        if (table->table_ops->matches_dump && table->table_ops->matches_dump(table->priv, skb))
            goto nla_put_failure;
        nla_nest_end(skb, matches_attr);
    }
    {
        nlattr* actions_attr = nla_nest_start_noflag(skb, DEVLINK_ATTR_DPIPE_TABLE_ACTIONS);
        if (!actions_attr)
            goto nla_put_failure;
        if (table->table_ops->actions_dump && table->table_ops->actions_dump(table->priv, skb))
            goto nla_put_failure;
        nla_nest_end(skb, actions_attr);
    }
    nla_nest_end(skb, table_attr);
    return 0;
nla_put_failure:
    // Cancelling the outer nest also removes the matches or actions nest that was open at the
    // time.
    nla_nest_cancel(skb, table_attr);
    return -EMSGSIZE;
}

int devlink_dpipe_field_put(sk_buff* skb, const devlink_dpipe_field* field)
{
    nlattr* field_attr = nla_nest_start_noflag(skb, DEVLINK_ATTR_DPIPE_FIELD);
    if (!field_attr)
        return -EMSGSIZE;
    if (nla_put_string(skb, DEVLINK_ATTR_DPIPE_FIELD_NAME, field->name) ||
        nla_put_u32(skb, DEVLINK_ATTR_DPIPE_FIELD_ID, field->id) ||
        nla_put_u32(skb, DEVLINK_ATTR_DPIPE_FIELD_BITWIDTH, field->bitwidth) ||
        nla_put_u32(skb, DEVLINK_ATTR_DPIPE_FIELD_MAPPING_TYPE, field->mapping_type)) {
        nla_nest_cancel(skb, field_attr);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, field_attr);
    return 0;
}

// Adds a header with all its fields, or nothing. A header is never split over two messages, so one
// with its fields has to fit into a single message.
int devlink_dpipe_header_put(sk_buff* skb, const devlink_dpipe_header* header)
{
    nlattr* header_attr = nla_nest_start_noflag(skb, DEVLINK_ATTR_DPIPE_HEADER);
    if (!header_attr)
        return -EMSGSIZE;
    if (nla_put_string(skb, DEVLINK_ATTR_DPIPE_HEADER_NAME, header->name) ||
        nla_put_u32(skb, DEVLINK_ATTR_DPIPE_HEADER_ID, header->id) ||
        nla_put_u8(skb, DEVLINK_ATTR_DPIPE_HEADER_GLOBAL, header->global))
        goto nla_put_failure;
    {
        nlattr* fields_attr = nla_nest_start_noflag(skb, DEVLINK_ATTR_DPIPE_HEADER_FIELDS);
        if (!fields_attr)
            goto nla_put_failure;
        for (u32 i = 0; i < header->fields_count; i++)
            if (devlink_dpipe_field_put(skb, &header->fields[i])) {
                nla_nest_cancel(skb, fields_attr);
                goto nla_put_failure;
            }
        nla_nest_end(skb, fields_attr);
    }
    nla_nest_end(skb, header_attr);
    return 0;
nla_put_failure:
    nla_nest_cancel(skb, header_attr);
    return -EMSGSIZE;
}

// Appends the done message to the reply, in a new message when the
// current one is full, and sends the last message.
int devlink_dpipe_send_done(sk_buff** skb, genl_info* info)
{
    // Each failed try sends the full message and goes on with a new one, where the done message
    // finds room. The loop ends early when the exchange itself fails.
    while (!nlmsg_put(*skb, info->snd_portid, info->snd_seq, NLMSG_DONE, 0, NLM_F_MULTI)) {
        int err = devlink_nl_msg_reply_and_new(skb, info);
        if (err)
            return err;
    }
    return genlmsg_reply(*skb, info);
}

// A multi-part reply of records (tables or headers): each message carries
// the handle and its own list nest; a record that does not fit starts the
// next message, unless it is the first of its message (the reply is then
// dropped). With `only_one`, a record that does not fit ends the list.
template <typename Next, typename Put>
int devlink_dpipe_multipart_fill(genl_info* info, u8 cmd, u16 list_attr, bool only_one, Next next, Put put)
{
    // next tells whether a record is left and may move the cursor to it; put writes that record
    // and steps on through advance. For example, if tables A and B fit and C does not, the first
    // pass ends with the cursor still on C. The second pass sends that message, puts C in a new
    // one and finishes.
    devlink* dl = devlink_of(info);
    sk_buff* skb = nullptr;
    bool incomplete;
    int err;
    do {
        // In the first pass skb is null and there is nothing to send yet. Later passes send the
        // message that was closed at the end of the pass before.
        err = devlink_nl_msg_reply_and_new(&skb, info);
        if (err)
            return err;
        void* hdr = genlmsg_put(skb, info->snd_portid, info->snd_seq, &devlink_nl_family, NLM_F_MULTI, cmd);
        if (!hdr) {
            nlmsg_free(skb);
            return -EMSGSIZE;
        }
        nlattr* list;
        // The whole message is thrown away here, so the open header and nest need no cancelling.
        if (devlink_nl_put_handle(skb, dl) || !(list = nla_nest_start_noflag(skb, list_attr))) {
            nlmsg_free(skb);
            return -EMSGSIZE;
        }
        incomplete = false;
        int i = 0;
        while (next()) {
            err = put(skb);
            if (err) {
                if (only_one)
                    break;
                // A record that fails in an empty message would fail in the next one as well;
                // without this test the loop would never end.
                if (!i) {
                    nlmsg_free(skb);
                    return err;
                }
                // advance has not run for this record, so the next pass starts with it and no
                // record is lost or sent twice.
                incomplete = true;
                break;
            }
            i++;
            // The record is in: move the cursor past it.
            put.advance();
        }
        // Runs after a full message too, as each part has to be complete in itself before it is
        // sent.
        nla_nest_end(skb, list);
        genlmsg_end(skb, hdr);
    } while (incomplete);
    return devlink_dpipe_send_done(&skb, info);
}

}  // namespace

// Common headers a driver can refer to in its matches and actions instead of describing its own.
// Each has one field and is marked global. The ids 0, 1 and 2 tell them apart in the reply.
const devlink_dpipe_header devlink_dpipe_header_ethernet = {"ethernet", 0, devlink_dpipe_fields_ethernet, 1, true};
EXPORT_SYMBOL(devlink_dpipe_header_ethernet);
const devlink_dpipe_header devlink_dpipe_header_ipv4 = {"ipv4", 1, devlink_dpipe_fields_ipv4, 1, true};
EXPORT_SYMBOL(devlink_dpipe_header_ipv4);
const devlink_dpipe_header devlink_dpipe_header_ipv6 = {"ipv6", 2, devlink_dpipe_fields_ipv6, 1, true};
EXPORT_SYMBOL(devlink_dpipe_header_ipv6);

// For drivers to call from matches_dump, while the nest for the matches is open. match->header
// must be set, as it is read without a test.
int devlink_dpipe_match_put(sk_buff* skb, const devlink_dpipe_match* match)
{
    return devlink_dpipe_ref_put(skb, DEVLINK_ATTR_DPIPE_MATCH, DEVLINK_ATTR_DPIPE_MATCH_TYPE, match->type,
                                 match->header_index, match->header, match->field_id);
}
EXPORT_SYMBOL(devlink_dpipe_match_put);

// Counterpart for actions_dump. It differs from the match call in the two attribute types alone.
int devlink_dpipe_action_put(sk_buff* skb, const devlink_dpipe_action* action)
{
    return devlink_dpipe_ref_put(skb, DEVLINK_ATTR_DPIPE_ACTION, DEVLINK_ATTR_DPIPE_ACTION_TYPE, action->type,
                                 action->header_index, action->header, action->field_id);
}
EXPORT_SYMBOL(devlink_dpipe_action_put);

// Starts the next message of an entry dump, sending the one in hand if there is one. A driver
// calls this first, then appends entries and closes the context; when a message is full it closes
// it and starts over from here.
int devlink_dpipe_entry_ctx_prepare(devlink_dpipe_dump_ctx* dump_ctx)
{
    genl_info* info = dump_ctx->info;
    int err = devlink_nl_msg_reply_and_new(&dump_ctx->skb, info);
    if (err) {
        // A failed send consumed the message; nothing is left to free.
        dump_ctx->skb = nullptr;
        return err;
    }
    dump_ctx->hdr =
        genlmsg_put(dump_ctx->skb, info->snd_portid, info->snd_seq, &devlink_nl_family, NLM_F_MULTI, dump_ctx->cmd);
    if (!dump_ctx->hdr || devlink_nl_put_handle(dump_ctx->skb, devlink_of(info)) ||
        !(dump_ctx->nest = nla_nest_start_noflag(dump_ctx->skb, DEVLINK_ATTR_DPIPE_ENTRIES))) {
        // The pointer is cleared along with the free because the driver returns this error to
        // devlink_nl_cmd_dpipe_entries_get, which frees dump_ctx.skb and would otherwise free the
        // message a second time.
        nlmsg_free(dump_ctx->skb);
        dump_ctx->skb = nullptr;
        return -EMSGSIZE;
    }
    return 0;
}
EXPORT_SYMBOL(devlink_dpipe_entry_ctx_prepare);

// Adds one entry whole or not at all. After -EMSGSIZE the message still holds the earlier entries
// and can be closed, so the driver can put this entry again after the next prepare.
int devlink_dpipe_entry_ctx_append(devlink_dpipe_dump_ctx* dump_ctx, devlink_dpipe_entry* entry)
{
    sk_buff* skb = dump_ctx->skb;
    nlattr* entry_attr = nla_nest_start_noflag(skb, DEVLINK_ATTR_DPIPE_ENTRY);
    if (!entry_attr)
        return -EMSGSIZE;
    if (nla_put_u64_64bit(skb, DEVLINK_ATTR_DPIPE_ENTRY_INDEX, entry->index, DEVLINK_ATTR_PAD) ||
        (entry->counter_valid &&
         nla_put_u64_64bit(skb, DEVLINK_ATTR_DPIPE_ENTRY_COUNTER, entry->counter, DEVLINK_ATTR_PAD)) ||
        devlink_dpipe_values_put(skb, DEVLINK_ATTR_DPIPE_ENTRY_MATCH_VALUES, DEVLINK_ATTR_DPIPE_MATCH_VALUE,
                                 entry->match_values, entry->match_values_count, false) ||
        devlink_dpipe_values_put(skb, DEVLINK_ATTR_DPIPE_ENTRY_ACTION_VALUES, DEVLINK_ATTR_DPIPE_ACTION_VALUE,
                                 entry->action_values, entry->action_values_count, true)) {
        nla_nest_cancel(skb, entry_attr);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, entry_attr);
    return 0;
}
EXPORT_SYMBOL(devlink_dpipe_entry_ctx_append);

int devlink_dpipe_entry_ctx_close(devlink_dpipe_dump_ctx* dump_ctx)
{
    // The nest is ended before the message, since the message length must cover it. Nothing is
    // sent here: that is left to the next prepare or to devlink_dpipe_send_done.
    nla_nest_end(dump_ctx->skb, dump_ctx->nest);
    genlmsg_end(dump_ctx->skb, dump_ctx->hdr);
    return 0;
}
EXPORT_SYMBOL(devlink_dpipe_entry_ctx_close);

// Frees the value and mask buffers, which must therefore come from the kernel allocator. The two
// arrays and the entry itself stay with the caller. A null mask is fine, as kfree ignores null.
void devlink_dpipe_entry_clear(devlink_dpipe_entry* entry)
{
    for (unsigned i = 0; i < entry->action_values_count; i++) {
        kfree(entry->action_values[i].value);
        kfree(entry->action_values[i].mask);
    }
    for (unsigned i = 0; i < entry->match_values_count; i++) {
        kfree(entry->match_values[i].value);
        kfree(entry->match_values[i].mask);
    }
}
EXPORT_SYMBOL(devlink_dpipe_entry_clear);

int devlink_nl_cmd_dpipe_table_get(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    const char* table_name = nullptr;
    if (info->attrs[DEVLINK_ATTR_DPIPE_TABLE_NAME])
        table_name = static_cast<const char*>(nla_data(info->attrs[DEVLINK_ATTR_DPIPE_TABLE_NAME]));
    // The walk follows plain next pointers and keeps its place from one message to the next. That
    // needs the instance lock, which keeps tables from being removed meanwhile.
    list_head* head = &dl->dpipe_table_list;
    // The cursor is the next table not yet in the reply; with a name, the
    // walk passes over the tables of other names.
    list_head* cursor = head->next;
    // Holds the address of the cursor, not its value: the fill takes put by value, and its copy
    // still has to move the same cursor that next looks at.
    struct putter {
        list_head** cursor;
        int operator()(sk_buff* skb) const { return devlink_dpipe_table_put(skb, table_of(*cursor)); }
        void advance() const { *cursor = (*cursor)->next; }
    } put{&cursor};
    // A name that matches no table runs the cursor to the head, so the reply is an empty list and
    // not an error.
    auto next = [&] {
        if (table_name)
            while (cursor != head && strcmp(table_of(cursor)->name, table_name))
                cursor = cursor->next;
        return cursor != head;
    };
    // Names are unique in the list, so a name given means one record at most, which is what
    // only_one stands for.
    return devlink_dpipe_multipart_fill(info, DEVLINK_CMD_DPIPE_TABLE_GET, DEVLINK_ATTR_DPIPE_TABLES,
                                        table_name != nullptr, next, put);
}

int devlink_nl_cmd_dpipe_headers_get(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    devlink_dpipe_headers* headers = dl->dpipe_headers;
    // No headers were registered. A registered set with a count of 0 gives an empty list instead.
    if (!headers)
        return -EOPNOTSUPP;
    // Plays the part the list cursor has for tables: the index of the next header to send, shared
    // by next and put.
    unsigned index = 0;
    struct putter {
        devlink_dpipe_headers* headers;
        unsigned* index;
        int operator()(sk_buff* skb) const { return devlink_dpipe_header_put(skb, headers->headers[*index]); }
        void advance() const { ++*index; }
    } put{headers, &index};
    auto next = [&] { return index < headers->headers_count; };
    return devlink_dpipe_multipart_fill(info, DEVLINK_CMD_DPIPE_HEADERS_GET, DEVLINK_ATTR_DPIPE_HEADERS, false, next,
                                        put);
}

// Leaves the messages to the driver: entries_dump prepares, fills and closes them through the
// context, and this function adds the done message and sends the last part.
int devlink_nl_cmd_dpipe_entries_get(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    if (!info->attrs[DEVLINK_ATTR_DPIPE_TABLE_NAME]) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_DPIPE_TABLE_NAME);
        return -EINVAL;
    }
    auto* table_name = static_cast<const char*>(nla_data(info->attrs[DEVLINK_ATTR_DPIPE_TABLE_NAME]));
    devlink_dpipe_table* table = devlink_dpipe_table_find(&dl->dpipe_table_list, table_name);
    if (!table || !table->table_ops->entries_dump)
        return -EINVAL;
    // Zeroed so that skb is null until the driver's first prepare, which is what the check after
    // the dump looks for.
    devlink_dpipe_dump_ctx dump_ctx{};
    dump_ctx.info = info;
    dump_ctx.cmd = DEVLINK_CMD_DPIPE_ENTRIES_GET;
    int err = table->table_ops->entries_dump(table->priv, table->counters_enabled, &dump_ctx);
    if (err) {
        // Drops the message still in hand. Parts already sent by earlier prepare calls are not
        // taken back.
        nlmsg_free(dump_ctx.skb);
        return err;
    }
    // A driver that reports success without preparing a message has
    // nothing to send the done message in.
    if (WARN_ON(!dump_ctx.skb))
        return -EINVAL;
    return devlink_dpipe_send_done(&dump_ctx.skb, info);
}

// Turns hit counting for one table on or off. The new state is stored first and the driver is told
// afterwards, if it has a hook for it.
int devlink_nl_cmd_dpipe_table_counters_set(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    if (!info->attrs[DEVLINK_ATTR_DPIPE_TABLE_NAME]) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_DPIPE_TABLE_NAME);
        return -EINVAL;
    }
    if (!info->attrs[DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED]) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED);
        return -EINVAL;
    }
    auto* table_name = static_cast<const char*>(nla_data(info->attrs[DEVLINK_ATTR_DPIPE_TABLE_NAME]));
    // Any byte other than 0 means on, so 2 enables the counters just as 1 does.
    bool enable = nla_get_u8(info->attrs[DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED]) != 0;
    devlink_dpipe_table* table = devlink_dpipe_table_find(&dl->dpipe_table_list, table_name);
    if (!table)
        return -EINVAL;
    // The table was registered with its counters controlled elsewhere, so a request may not change
    // them.
    if (table->counter_control_extern)
        return -EOPNOTSUPP;
    // Asking for the present state succeeds without a call to the driver.
    if (table->counters_enabled == enable)
        return 0;
    table->counters_enabled = enable;
    if (table->table_ops->counters_set_update)
        table->table_ops->counters_set_update(table->priv, enable);
    return 0;
}

bool devlink_dpipe_table_counter_enabled(devlink* dl, const char* table_name)
{
    // Held until the function returns, so the table found cannot be freed before its flag is read.
    // The answer is a snapshot: the flag may change right afterwards. An unknown table counts as
    // disabled.
    rcu_read_guard rcu;
    devlink_dpipe_table* table = devlink_dpipe_table_find(&dl->dpipe_table_list, table_name);
    bool enabled = table && table->counters_enabled;
    return enabled;
}
EXPORT_SYMBOL(devlink_dpipe_table_counter_enabled);

void devl_dpipe_headers_register(devlink* dl, devlink_dpipe_headers* dpipe_headers)
{
    // Just the pointer is kept, so the driver's headers must stay in place until they are
    // unregistered.
    dl->dpipe_headers = dpipe_headers;
}
EXPORT_SYMBOL(devl_dpipe_headers_register);

void devl_dpipe_headers_unregister(devlink* dl) { dl->dpipe_headers = nullptr; }
EXPORT_SYMBOL(devl_dpipe_headers_unregister);

// The name, ops and priv are stored by pointer and must outlive the table. Returns -EINVAL without
// size_get, -EEXIST for a name already in the list and -ENOMEM when the allocation fails.
int devl_dpipe_table_register(devlink* dl, const char* table_name, const devlink_dpipe_table_ops* table_ops,
                              void* priv, bool counter_control_extern)
{
    if (WARN_ON(!table_ops->size_get))
        return -EINVAL;
    if (devlink_dpipe_table_find(&dl->dpipe_table_list, table_name))
        return -EEXIST;
    // Zeroed memory gives the starting state: counters off and no resource.
    auto* table = static_cast<devlink_dpipe_table*>(kzalloc(sizeof(devlink_dpipe_table), GFP_KERNEL));
    if (!table)
        return -ENOMEM;
    table->name = table_name;
    table->table_ops = table_ops;
    table->priv = priv;
    table->counter_control_extern = counter_control_extern;
    // This makes the table visible to RCU readers, so it has to follow the assignments above; a
    // reader could otherwise compare against a name not yet set.
    list_add_tail_rcu(&table->list, &dl->dpipe_table_list);
    return 0;
}
EXPORT_SYMBOL(devl_dpipe_table_register);

// An unknown name is ignored, so a driver may call this on a cleanup path without knowing whether
// the registration succeeded.
void devl_dpipe_table_unregister(devlink* dl, const char* table_name)
{
    devlink_dpipe_table* table = devlink_dpipe_table_find(&dl->dpipe_table_list, table_name);
    if (!table)
        return;
    // A reader that is already at this table can still follow its next pointer, which list_del_rcu
    // leaves in place. The memory is therefore freed after a grace period, and the name, which
    // readers compare, has to last as long.
    list_del_rcu(&table->list);
    kfree_rcu(table, rcu);
}
EXPORT_SYMBOL(devl_dpipe_table_unregister);

// Ties a table to a resource and the units it uses, which devlink_dpipe_table_put then reports.
// The table must be registered first, otherwise the call gives -EINVAL. A second call replaces the
// earlier values.
int devl_dpipe_table_resource_set(devlink* dl, const char* table_name, u64 resource_id, u64 resource_units)
{
    devlink_dpipe_table* table = devlink_dpipe_table_find(&dl->dpipe_table_list, table_name);
    if (!table)
        return -EINVAL;
    table->resource_id = resource_id;
    table->resource_units = resource_units;
    table->resource_valid = true;
    return 0;
}
EXPORT_SYMBOL(devl_dpipe_table_resource_set);

}  // namespace orvek
