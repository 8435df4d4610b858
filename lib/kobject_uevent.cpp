// Uevents: the KEY=value environment of a kobject change, numbered under one
// mutex and sent to the netlink listeners and the helper program; and the
// synthetic events that user space asks for through "uevent" files.
#include <orvek/bug.h>
#include <orvek/ctype.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/kobject.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/uevent_netlink.h>
#include <orvek/umh.h>
#include <orvek/uuid.h>

namespace orvek {

u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";

namespace {

constinit mutex uevent_send_mutex = {};

constexpr const char* kobject_actions[] = {"add", "remove", "change", "move", "online", "offline", "bind", "unbind"};
constexpr size_t UUID_STRING_LEN = 36;

// The action named by the first count bytes of buf; -EINVAL for none.
int kobject_action_type(const char* buf, size_t count, kobject_action* type)
{
    if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
        --count;
    if (!count)
        return -EINVAL;
    for (size_t i = 0; i < ARRAY_SIZE(kobject_actions); ++i) {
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
    for (int i = 0; i < env->key_count;) {
        if (strncmp(env->envp[i], modalias_prefix, sizeof modalias_prefix - 1)) {
            ++i;
            continue;
        }
        size_t len = strlen(env->envp[i]) + 1;
        if (i != env->key_count - 1) {
            char* end = env->buf + env->buf_used;
            memmove(env->envp[i], env->envp[i + 1], size_t(end - env->envp[i + 1]));
            for (int j = i; j < env->key_count - 1; ++j)
                env->envp[j] = env->envp[j + 1] - len;
        }
        env->buf_used -= int(len);
        --env->key_count;
    }
}

// The netlink message: "action@devpath", a zero byte, then the keys.
char* build_message(const char* action, const char* devpath, const kobj_uevent_env* env, size_t* len)
{
    size_t head = strlen(action) + strlen(devpath) + 2;
    auto* msg = static_cast<char*>(kmalloc(head + size_t(env->buf_used), GFP_KERNEL));
    if (!msg)
        return nullptr;
    scnprintf(msg, head, "%s@%s", action, devpath);
    memcpy(msg + head, env->buf, size_t(env->buf_used));
    *len = head + size_t(env->buf_used);
    return msg;
}

int uevent_net_broadcast_untagged(const kobj_uevent_env* env, const char* action, const char* devpath)
{
    // One socket stands for the initial namespace until per-namespace
    // sockets exist; the message is built only when someone listens.
    if (!uevent_netlink_has_listeners())
        return 0;
    size_t len;
    char* msg = build_message(action, devpath, env, &len);
    if (!msg)
        return -ENOMEM;
    int ret = uevent_netlink_broadcast(msg, len);
    if (ret == -ENOBUFS || ret == -ESRCH)
        ret = 0;
    kfree(msg);
    return ret;
}

int uevent_net_broadcast(const kobject* kobj, const kobj_uevent_env* env, const char* action, const char* devpath)
{
    const kobj_ns_type_ops* ops = kobj_ns_ops(kobj);
    if (!ops && kobj->kset && kobj->kset->kobj.parent)
        ops = kobj_ns_ops(kobj->kset->kobj.parent);
    if (ops && ops->netlink_tag && kobj->ktype->namespace_tag && ops->type == KOBJ_NS_TYPE_NET &&
        kobj->ktype->namespace_tag(kobj)) {
        // No network namespace other than the initial one has a socket
        // before the networking core makes them: nobody hears the event.
        return 0;
    }
    return uevent_net_broadcast_untagged(env, action, devpath);
}

void cleanup_uevent_env(usermodehelper_info* info) { kfree(info->data); }

int init_uevent_argv(kobj_uevent_env* env, const char* subsystem)
{
    int buffer_size = UEVENT_BUFFER_SIZE - env->buf_used;
    int len = int(strlen(subsystem));
    if (len >= buffer_size) {
        pr_warn("init_uevent_argv: buffer size of %d too small, needed %d\n", buffer_size, len);
        return -ENOMEM;
    }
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
    return kobject_namespace(kobj) == init_ns;
}

// A group " key=value" at p (letters and digits only); its end, or null.
const char* parse_arg(const char* p, const char* end, const char** key, size_t* key_len, const char** val,
                      size_t* val_len)
{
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
    if (!*val_len || (p < end && *p != ' '))
        return nullptr;
    return p;
}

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

int kobject_uevent_env(kobject* kobj, kobject_action action, char* envp_ext[])
{
    const char* action_string = kobject_action_name(action);
    if (!action_string)
        return -EINVAL;
    if (action == KOBJ_REMOVE)
        kobj->state |= KOBJ_STATE_REMOVE_UEVENT_SENT;

    kobject* top_kobj = kobj;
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
    for (int i = 0; envp_ext && envp_ext[i]; ++i)
        if ((retval = add_uevent_var(env, "%s", envp_ext[i])))
            goto exit;
    if (uevent_ops && uevent_ops->uevent && (retval = uevent_ops->uevent(kobj, env)))
        goto exit;

    if (action == KOBJ_ADD)
        kobj->state |= KOBJ_STATE_ADD_UEVENT_SENT;
    else if (action == KOBJ_UNBIND)
        zap_modalias_env(env);

    mutex_lock(&uevent_send_mutex);
    retval = add_uevent_var(env, "SEQNUM=%llu", static_cast<unsigned long long>(++uevent_seqnum));
    if (retval) {
        mutex_unlock(&uevent_send_mutex);
        goto exit;
    }
    retval = uevent_net_broadcast(kobj, env, action_string, devpath);
    mutex_unlock(&uevent_send_mutex);

    if (uevent_helper[0] && helper_applies(kobj)) {
        if ((retval = add_uevent_var(env, "HOME=/")) ||
            (retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin")) ||
            (retval = init_uevent_argv(env, subsystem)))
            goto exit;
        env->envp[env->key_count] = nullptr;
        retval = -ENOMEM;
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

u64 uevent_next_seqnum()
{
    mutex_guard guard(&uevent_send_mutex);
    return ++uevent_seqnum;
}

}  // namespace orvek
