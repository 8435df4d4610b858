// Uevents: the KEY=value environment of a kobject change, numbered under one
// mutex and sent to the netlink listeners and the helper program; and the
// synthetic events that user space asks for through "uevent" files.
#include <orvek/bug.h>
#include <orvek/ctype.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kernel.h>
#include <orvek/kobject.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/capability.h>
#include <orvek/init.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/sock.h>
#include <orvek/umh.h>
#include <orvek/uuid.h>

namespace orvek {

// Turns a change of a kobject into packed KEY=value strings and delivers them. An event passes the
// callbacks of the nearest kset, gathers its keys in a heap buffer, gets a number and goes out by
// netlink, then to the helper program if one is set and the object's namespace allows it. One
// mutex covers both the counter and the socket list, which grows and shrinks as network namespaces
// come and go. Requests written as text are parsed and join the same path, while messages arriving
// by netlink are numbered and broadcast directly.
u64 uevent_seqnum;
// Becomes argv[0] of the helper; a zero first byte means that no helper is run.
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";

namespace {

// Held from taking a number until its broadcast is done, so that events go out in numeric order.
// It also guards uevent_socket_list.
constinit mutex uevent_send_mutex = {};

// Indexed by kobject_action in both directions, so the order must match the enum.
constexpr const char* kobject_actions[] = {"add", "remove", "change", "move", "online", "offline", "bind", "unbind"};

// The action named by the first count bytes of buf; -EINVAL for none.
int kobject_action_type(const char* buf, size_t count, kobject_action* type)
{
    // Drops one trailing newline or zero byte: "add\n" with a count of 4 is compared as "add".
    if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
        --count;
    if (!count)
        return -EINVAL;
    for (size_t i = 0; i < ARRAY_SIZE(kobject_actions); ++i) {
        // Comparing lengths first makes the match exact, so "ad" and "added" both miss "add", and
        // buf needs no end byte.
        if (strlen(kobject_actions[i]) == count && !strncmp(kobject_actions[i], buf, count)) {
            *type = kobject_action(i);
            return 0;
        }
    }
    return -EINVAL;
}

// Takes every "MODALIAS=" key out, keeping the others in order and buf
// packed.
void zap_modalias_env(kobj_uevent_env* env)
{
    static const char modalias_prefix[] = "MODALIAS=";
    // After a removal i stays where it is, because the following key has moved into that slot.
    for (int i = 0; i < env->key_count;) {
        if (strncmp(env->envp[i], modalias_prefix, sizeof modalias_prefix - 1)) {
            ++i;
            continue;
        }
        size_t len = strlen(env->envp[i]) + 1;
        if (i != env->key_count - 1) {
            char* end = env->buf + env->buf_used;
            // With "A=1", "MODALIAS=x" and "B=2" the offsets are 0, 4 and 15 and buf_used is 19.
            // Here len is 11, so "B=2" moves down to 4, its pointer drops by 11 and buf_used
            // becomes 8.
            memmove(env->envp[i], env->envp[i + 1], size_t(end - env->envp[i + 1]));
            for (int j = i; j < env->key_count - 1; ++j)
                env->envp[j] = env->envp[j + 1] - len;
        }
        env->buf_used -= int(len);
        --env->key_count;
    }
}

// One namespace's uevent socket, linked into uevent_socket_list when the
// namespace belongs to the initial user namespace.
struct uevent_socket {
    list_head list;
    sock* sk;
};
// The sockets that hear untagged events, changed and walked with uevent_send_mutex held.
LIST_HEAD(uevent_socket_list);
// Filled in by register_pernet_subsys. Until then it is 0, which uevent_net_broadcast takes to
// mean that there is no socket yet.
unsigned int uevent_net_id;

// The per-namespace storage is just one pointer, so slot 0 holds the address of the uevent_socket.
// It must not be called before uevent_net_id is assigned.
uevent_socket* uevent_sock_of(const net* n) { return static_cast<uevent_socket**>(net_generic(n, uevent_net_id))[0]; }

// The message buffer: "action@devpath", a zero byte, then the keys; sent
// from the kernel (port 0) to group 1 as user 0, group 0.
sk_buff* alloc_uevent_skb(const kobj_uevent_env* env, const char* action, const char* devpath)
{
    // The 2 stands for '@' and the zero byte: "add" and "/a" take 3 + 2 + 2 = 7 bytes.
    size_t head = strlen(action) + strlen(devpath) + 2;
    sk_buff* skb = alloc_skb(unsigned(head + size_t(env->buf_used)), GFP_KERNEL);
    if (!skb)
        return nullptr;
    char* p = static_cast<char*>(skb_put(skb, unsigned(head)));
    scnprintf(p, head, "%s@%s", action, devpath);
    // buf_used counts the end byte of each key, so one copy takes the keys with their separators.
    memcpy(skb_put(skb, unsigned(env->buf_used)), env->buf, unsigned(env->buf_used));
    netlink_skb_parms& cb = NETLINK_CB(skb);
    memset(&cb, 0, sizeof(cb));
    cb.dst_group = 1;
    return skb;
}

// The caller holds uevent_send_mutex, which keeps the list still. The result is that of the last
// socket tried, and 0 if none has listeners.
int uevent_net_broadcast_untagged(const kobj_uevent_env* env, const char* action, const char* devpath)
{
    sk_buff* skb = nullptr;
    int retval = 0;
    for (list_head* pos = uevent_socket_list.next; pos != &uevent_socket_list; pos = pos->next) {
        sock* uevent_sk = container_of(pos, uevent_socket, list)->sk;
        if (!netlink_has_listeners(uevent_sk, 1))
            continue;
        // Built once, at the first socket with listeners.
        if (!skb) {
            // Stands if the message cannot be built. The next socket with listeners tries again,
            // and its result then replaces this one.
            retval = -ENOMEM;
            skb = alloc_uevent_skb(env, action, devpath);
            if (!skb)
                continue;
        }
        // netlink_broadcast uses up a reference, so skb_get adds one for each send; the first
        // reference is dropped after the loop.
        retval = netlink_broadcast(uevent_sk, skb_get(skb), 0, 1, GFP_KERNEL);
        // A listener with a full queue, or no receiver at all, does not count as a failure of the
        // event.
        if (retval == -ENOBUFS || retval == -ESRCH)
            retval = 0;
    }
    consume_skb(skb);
    return retval;
}

int uevent_net_broadcast_tagged(sock* usk, const kobj_uevent_env* env, const char* action, const char* devpath)
{
    net* n = sock_net(usk);
    sk_buff* skb = alloc_uevent_skb(env, action, devpath);
    if (!skb)
        return -ENOMEM;
    // A namespace owned elsewhere: its own root user and group, if mapped.
    if (n->user_ns != &init_user_ns) {
        kuid_t root_uid = make_kuid(n->user_ns, 0);
        kgid_t root_gid = make_kgid(n->user_ns, 0);
        // An id without a mapping keeps the 0 that alloc_uevent_skb put there.
        if (uid_valid(root_uid))
            NETLINK_CB(skb).uid = root_uid;
        if (gid_valid(root_gid))
            NETLINK_CB(skb).gid = root_gid;
    }
    int ret = netlink_broadcast(usk, skb, 0, 1, GFP_KERNEL);
    if (ret == -ENOBUFS || ret == -ESRCH)
        ret = 0;
    return ret;
}

int uevent_net_broadcast(const kobject* kobj, const kobj_uevent_env* env, const char* action, const char* devpath)
{
    const kobj_ns_type_ops* ops = kobj_ns_ops(kobj);
    // An object whose own parent does not tag its children may still sit in a kset below one that
    // does, so the kset's parent is asked next.
    if (!ops && kobj->kset && kobj->kset->kobj.parent)
        ops = kobj_ns_ops(kobj->kset->kobj.parent);
    if (ops && ops->netlink_tag && kobj->ktype->namespace_tag && ops->type == KOBJ_NS_TYPE_NET) {
        const void* ns = kobj->ktype->namespace_tag(kobj);
        // A null tag falls through to the untagged broadcast.
        if (ns) {
            // Only the kobject's own namespace hears it.
            uevent_socket* us = uevent_net_id ? uevent_sock_of(static_cast<const net*>(ns)) : nullptr;
            return us ? uevent_net_broadcast_tagged(us->sk, env, action, devpath) : 0;
        }
    }
    return uevent_net_broadcast_untagged(env, action, devpath);
}

// Runs when the helper machinery is finished. The data is the whole environment, which holds the
// argv and envp strings and so has to outlive the launch.
void cleanup_uevent_env(usermodehelper_info* info) { kfree(info->data); }

int init_uevent_argv(kobj_uevent_env* env, const char* subsystem)
{
    int buffer_size = UEVENT_BUFFER_SIZE - env->buf_used;
    int len = int(strlen(subsystem));
    // The end byte needs room too: with 10 bytes left, 9 characters fit and 10 are refused.
    if (len >= buffer_size) {
        pr_warn("init_uevent_argv: buffer size of %d too small, needed %d\n", buffer_size, len);
        return -ENOMEM;
    }
    // The subsystem name goes behind the keys in the same buffer, so it is freed with them and
    // needs no allocation of its own.
    memcpy(&env->buf[env->buf_used], subsystem, size_t(len) + 1);
    env->argv[0] = uevent_helper;
    env->argv[1] = &env->buf[env->buf_used];
    env->argv[2] = nullptr;
    env->buf_used += len + 1;
    return 0;
}

bool helper_applies(const kobject* kobj)
{
    const kobj_ns_type_ops* ops = kobj_ns_ops(kobj);
    if (!ops)
        return true;
    const void* init_ns = ops->initial_tag ? ops->initial_tag() : nullptr;
    // An object tagged with a namespace other than the initial one is left to the netlink
    // listeners.
    return kobject_namespace(kobj) == init_ns;
}

// A group " key=value" at p (letters and digits only); its end, or null.
const char* parse_arg(const char* p, const char* end, const char** key, size_t* key_len, const char** val,
                      size_t* val_len)
{
    // Given " A=1 B=22", the first call yields key "A" and value "1" and returns the space before
    // "B", which is where the next call has to start.
    if (p >= end || *p != ' ')
        return nullptr;
    ++p;
    *key = p;
    while (p < end && isalnum(static_cast<unsigned char>(*p)))
        ++p;
    *key_len = size_t(p - *key);
    if (!*key_len || p >= end || *p != '=')
        return nullptr;
    *val = ++p;
    while (p < end && isalnum(static_cast<unsigned char>(*p)))
        ++p;
    *val_len = size_t(p - *val);
    // A value must have at least one character and stop at a space or at the end, so " A=" and "
    // A=1-2" are both refused.
    if (!*val_len || (p < end && *p != ' '))
        return nullptr;
    return p;
}

// Parses a UUID followed by optional groups. On success the caller owns *ret_env; on an error it
// is not written and nothing stays allocated. Arguments that do not fit in the environment give
// -EINVAL, like malformed ones.
int kobject_action_args(const char* buf, size_t count, kobj_uevent_env** ret_env)
{
    if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
        --count;
    if (!count)
        return -EINVAL;
    auto* env = static_cast<kobj_uevent_env*>(kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    const char* end = buf + count;
    int r = -EINVAL;
    if (count < UUID_STRING_LEN) {
        kfree(env);
        return r;
    }
    char uuid[UUID_STRING_LEN + 1];
    memcpy(uuid, buf, UUID_STRING_LEN);
    uuid[UUID_STRING_LEN] = 0;
    if (!uuid_is_valid(uuid) || add_uevent_var(env, "SYNTH_UUID=%.*s", int(UUID_STRING_LEN), buf)) {
        kfree(env);
        return r;
    }
    for (const char* p = buf + UUID_STRING_LEN; p < end;) {
        const char *key, *val;
        size_t key_len, val_len;
        p = parse_arg(p, end, &key, &key_len, &val, &val_len);
        // The prefix keeps keys chosen by user space apart from the kernel's own: " A=1" becomes
        // "SYNTH_ARG_A=1".
        if (!p || add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", int(key_len), key, int(val_len), val)) {
            kfree(env);
            return r;
        }
    }
    *ret_env = env;
    return 0;
}

}  // namespace

const char* kobject_action_name(kobject_action action)
{
    return unsigned(action) < ARRAY_SIZE(kobject_actions) ? kobject_actions[action] : nullptr;
}

// Packs the string behind the earlier ones and points the next envp entry at it. A refused key
// leaves key_count and buf_used as they were.
int add_uevent_var(kobj_uevent_env* env, const char* format, ...)
{
    if (env->key_count >= UEVENT_NUM_ENVP) {
        WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
        return -ENOMEM;
    }
    va_list args;
    va_start(args, format);
    int len = vsnprintf(&env->buf[env->buf_used], size_t(UEVENT_BUFFER_SIZE - env->buf_used), format, args);
    va_end(args);
    // vsnprintf returns the full length wanted, without the end byte, so a length equal to the
    // space left already means a string cut short.
    if (len >= UEVENT_BUFFER_SIZE - env->buf_used) {
        WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
        // Nothing of the refused key stays behind its predecessors.
        env->buf[env->buf_used] = 0;
        return -ENOMEM;
    }
    env->envp[env->key_count++] = &env->buf[env->buf_used];
    env->buf_used += len + 1;
    return 0;
}

// Allocates with GFP_KERNEL and takes a mutex, so the caller must be able to sleep. A result of 0
// can also mean that the event was suppressed or filtered out.
int kobject_uevent_env(kobject* kobj, kobject_action action, char* envp_ext[])
{
    const char* action_string = kobject_action_name(action);
    if (!action_string)
        return -EINVAL;
    // Marked before anything can fail, so the removal steps of the object do not send a second
    // remove event after an unsuccessful one.
    if (action == KOBJ_REMOVE)
        kobj->state |= KOBJ_STATE_REMOVE_UEVENT_SENT;

    kobject* top_kobj = kobj;
    // The nearest kset on the way up supplies the callbacks, so an object outside any kset reports
    // through an ancestor. With none found there is nobody to report through, hence -EINVAL.
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        return -EINVAL;
    kset* k = top_kobj->kset;
    const kset_uevent_ops* uevent_ops = k->uevent_ops;

    if (kobj->state & KOBJ_STATE_UEVENT_SUPPRESS)
        return 0;
    if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kobj))
        return 0;
    // Falls back to the kset's own name when it has no name callback. A callback that returns null
    // drops the event without an error.
    const char* subsystem = uevent_ops && uevent_ops->name ? uevent_ops->name(kobj) : kobject_name(&k->kobj);
    if (!subsystem)
        return 0;

    auto* env = static_cast<kobj_uevent_env*>(kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    int retval = 0;
    char* devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath) {
        retval = -ENOENT;
        goto exit;
    }
    if ((retval = add_uevent_var(env, "ACTION=%s", action_string)) ||
        (retval = add_uevent_var(env, "DEVPATH=%s", devpath)) ||
        (retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem)))
        goto exit;
    // The extra strings are copied into env, so the caller may free them once this returns.
    for (int i = 0; envp_ext && envp_ext[i]; ++i)
        if ((retval = add_uevent_var(env, "%s", envp_ext[i])))
            goto exit;
    if (uevent_ops && uevent_ops->uevent && (retval = uevent_ops->uevent(kobj, env)))
        goto exit;

    // Recorded before sending, so that a later removal sends the matching remove event even if
    // this broadcast fails.
    if (action == KOBJ_ADD)
        kobj->state |= KOBJ_STATE_ADD_UEVENT_SENT;
    else if (action == KOBJ_UNBIND)
        zap_modalias_env(env);

    mutex_lock(&uevent_send_mutex);
    // The number goes last and under the lock, after the filtering, so dropped events use none up.
    // If it does not fit in the buffer the number is still spent.
    retval = add_uevent_var(env, "SEQNUM=%llu", static_cast<unsigned long long>(++uevent_seqnum));
    if (retval) {
        mutex_unlock(&uevent_send_mutex);
        goto exit;
    }
    retval = uevent_net_broadcast(kobj, env, action_string, devpath);
    mutex_unlock(&uevent_send_mutex);

    // These additions come after the broadcast, so HOME, PATH and the argument are not seen by
    // netlink listeners. From here on the helper's result replaces that of the broadcast.
    if (uevent_helper[0] && helper_applies(kobj)) {
        if ((retval = add_uevent_var(env, "HOME=/")) ||
            (retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin")) ||
            (retval = init_uevent_argv(env, subsystem)))
            goto exit;
        // The program's environment list has to end with a null pointer.
        env->envp[env->key_count] = nullptr;
        retval = -ENOMEM;
        // If this returns null, env still belongs to this function, which frees it below and
        // returns -ENOMEM.
        usermodehelper_info* info = call_usermodehelper_setup(env->argv[0], env->argv, env->envp, GFP_KERNEL, nullptr,
                                                          cleanup_uevent_env, env);
        if (info) {
            retval = call_usermodehelper_exec(info, UMH_NO_WAIT);
            env = nullptr;  // the helper machinery frees it
        }
    }

exit:
    kfree(devpath);
    kfree(env);
    return retval;
}

int kobject_uevent(kobject* kobj, kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }

// Takes an action name, optionally followed by a space, a UUID and key=value groups. For "add", a
// space, a UUID and a newline, count is 3 + 1 + 36 + 1 = 41, so count_first is 3 and the arguments
// have 37 bytes, newline included.
int kobject_synth_uevent(kobject* kobj, const char* buf, size_t count)
{
    const char* msg = nullptr;
    kobject_action action;
    const char* action_args = static_cast<const char*>(memchr(buf, ' ', count));
    size_t count_first = action_args ? size_t(action_args - buf) : count;
    kobj_uevent_env* env = nullptr;
    int r = kobject_action_type(buf, count_first, &action);
    if (r) {
        msg = "unknown uevent action string";
        goto out;
    }
    if (!action_args) {
        // A request without arguments still carries a SYNTH_UUID key, which lets listeners tell it
        // from an event of the kernel.
        char synth_uuid[] = "SYNTH_UUID=0";
        char* no_uuid_envp[] = {synth_uuid, nullptr};
        r = kobject_uevent_env(kobj, action, no_uuid_envp);
        goto out_send;
    }
    r = kobject_action_args(action_args + 1, count - count_first - 1, &env);
    if (r == -EINVAL) {
        msg = "incorrect uevent action arguments";
        goto out;
    }
    if (r)
        goto out_send;
    // Ends the list for the loop in kobject_uevent_env, which walks the extra strings up to a
    // null.
    env->envp[env->key_count] = nullptr;
    r = kobject_uevent_env(kobj, action, env->envp);
    kfree(env);

out_send:
    if (r)
        msg = "failed to send uevent";
out:
    if (r) {
        char* devpath = kobject_get_path(kobj, GFP_KERNEL);
        pr_warn("synth uevent: %s: %s\n", devpath ? devpath : "unknown device", msg);
        kfree(devpath);
    }
    return r;
}

namespace {

int uevent_net_rcv_skb(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    // The receiving socket owns the buffer.
    net* n = sock_net(skb->sk);
    // Judged against the user namespace that owns the socket's network namespace, so an
    // administrator inside a container can send to listeners there.
    if (!netlink_ns_capable(skb, n->user_ns, CAP_SYS_ADMIN)) {
        nl_set_err_msg(extack, "missing CAP_SYS_ADMIN capability");
        return -EPERM;
    }
    mutex_guard guard(&uevent_send_mutex);
    // "SEQNUM=" takes 7 bytes, the largest 64-bit number 20 and the end byte 1, so at most 28 of
    // the 29 are used.
    char buf[29];
    int len = scnprintf(buf, sizeof(buf), "SEQNUM=%llu", static_cast<unsigned long long>(++uevent_seqnum)) + 1;
    // Counted from the netlink header to the end of the data, so the header weighs against
    // UEVENT_BUFFER_SIZE although it is pulled off before sending.
    size_t data_len = size_t(skb_tail_pointer(skb) - reinterpret_cast<u8*>(nlh));
    if (data_len + size_t(len) > UEVENT_BUFFER_SIZE) {
        nl_set_err_msg(extack, "uevent message too big");
        return -EINVAL;
    }
    // The data with the sequence number appended, the netlink header
    // removed, from port 0 to group 1. It keeps the sender's credentials,
    // so that a listener can still tell it from an event of the kernel.
    sk_buff* copy = alloc_skb(unsigned(data_len + size_t(len)), GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    memcpy(skb_put(copy, unsigned(data_len)), nlh, unsigned(data_len));
    memcpy(skb_put(copy, unsigned(len)), buf, unsigned(len));
    skb_pull(copy, NLMSG_HDRLEN);
    const netlink_skb_parms& from = NETLINK_CB(skb);
    netlink_skb_parms& cb = NETLINK_CB(copy);
    memset(&cb, 0, sizeof(cb));
    cb.pid = from.pid;
    cb.uid = from.uid;
    cb.gid = from.gid;
    cb.dst_group = 1;
    // Goes to the socket it came in on, and so to listeners of that one network namespace.
    int ret = netlink_broadcast(skb->sk, copy, 0, 1, GFP_KERNEL);
    if (ret == -ENOBUFS || ret == -ESRCH)
        ret = 0;
    return ret;
}

void uevent_net_rcv(sk_buff* skb) { netlink_rcv_skb(skb, uevent_net_rcv_skb); }

int uevent_net_init(net* n)
{
    auto* us = static_cast<uevent_socket*>(kzalloc(sizeof(uevent_socket), GFP_KERNEL));
    if (!us)
        return -ENOMEM;
    netlink_kernel_cfg cfg{};
    cfg.groups = 1;
    cfg.input = uevent_net_rcv;
    // Lets processes without privilege join the group and listen; sending is checked in
    // uevent_net_rcv_skb.
    cfg.flags = NETLINK_CFG_NONROOT_RECV;
    us->sk = __netlink_kernel_create(n, NETLINK_KOBJECT_UEVENT, nullptr, &cfg);
    if (!us->sk) {
        pr_err("kobject_uevent: unable to create netlink socket!\n");
        kfree(us);
        return -ENODEV;
    }
    INIT_LIST_HEAD(&us->list);
    static_cast<uevent_socket**>(net_generic(n, uevent_net_id))[0] = us;
    // Namespaces owned by another user namespace stay off the list: they miss untagged events and
    // hear those tagged as their own.
    if (sock_net(us->sk)->user_ns == &init_user_ns) {
        mutex_guard guard(&uevent_send_mutex);
        list_add_tail(&us->list, &uevent_socket_list);
    }
    return 0;
}

void uevent_net_exit(net* n)
{
    uevent_socket* us = uevent_sock_of(n);
    // Must be the same test as in uevent_net_init, so that what was linked is unlinked. This comes
    // before the socket is released, because a broadcast under the mutex could otherwise still
    // reach it.
    if (sock_net(us->sk)->user_ns == &init_user_ns) {
        mutex_guard guard(&uevent_send_mutex);
        list_del(&us->list);
    }
    netlink_kernel_release(us->sk);
    kfree(us);
}

constinit pernet_operations uevent_net_ops = {
    .init = uevent_net_init,
    .exit = uevent_net_exit,
    .id = &uevent_net_id,
    .size = sizeof(uevent_socket*),
};

int kobject_uevent_init() { return register_pernet_subsys(&uevent_net_ops); }
postcore_initcall(kobject_uevent_init);

}  // namespace

// Takes over the caller's reference to skb. The first nonzero result from netlink_broadcast ends
// the walk and is returned as it is, -ESRCH and -ENOBUFS included.
int broadcast_uevent(sk_buff* skb, u32 pid, u32 group, gfp_t allocation)
{
    int ret = 0;
    mutex_guard guard(&uevent_send_mutex);
    for (list_head* pos = uevent_socket_list.next; pos != &uevent_socket_list; pos = pos->next) {
        sock* uevent_sk = container_of(pos, uevent_socket, list)->sk;
        // Each socket gets a clone, since netlink_broadcast consumes the buffer it is given.
        sk_buff* skb2 = skb_clone(skb, allocation);
        if (!skb2)
            break;
        ret = netlink_broadcast(uevent_sk, skb2, pid, group, allocation);
        if (ret)
            break;
    }
    consume_skb(skb);
    return ret;
}

// Hands out a number for an event built elsewhere. The mutex is released on return, so another
// event may be sent before the caller uses its number.
u64 uevent_next_seqnum()
{
    mutex_guard guard(&uevent_send_mutex);
    return ++uevent_seqnum;
}

EXPORT_SYMBOL(broadcast_uevent);
EXPORT_SYMBOL(uevent_next_seqnum);

}  // namespace orvek
