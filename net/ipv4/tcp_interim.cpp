// TCP services used outside TCP.
//
// TODO(interim): the established hash's size is not reported yet (0
// buckets, the shared one), and until Fast Open exists the keys of a
// namespace are kept in a context of their own, wiped and freed when the
// namespace goes.
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/mutex.h>
#include <orvek/net_namespace.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

namespace orvek {

struct tcp_fastopen_context {
    u8 key[TCP_FASTOPEN_KEY_MAX][TCP_FASTOPEN_KEY_LENGTH];
    int num;
};

namespace {
// Guards the namespaces' key contexts against a reader while one is swapped.
DEFINE_MUTEX(tcp_fastopen_ctx_lock);
}  // namespace

int tcp_fastopen_reset_cipher(struct net* net, struct sock*, const void* primary_key, const void* backup_key)
{
    auto* ctx = static_cast<tcp_fastopen_context*>(kzalloc(sizeof(tcp_fastopen_context), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    memcpy(ctx->key[0], primary_key, TCP_FASTOPEN_KEY_LENGTH);
    ctx->num = 1;
    if (backup_key) {
        memcpy(ctx->key[1], backup_key, TCP_FASTOPEN_KEY_LENGTH);
        ctx->num = 2;
    }
    mutex_lock(&tcp_fastopen_ctx_lock);
    tcp_fastopen_context* old = net->ipv4.tcp_fastopen_ctx;
    net->ipv4.tcp_fastopen_ctx = ctx;
    mutex_unlock(&tcp_fastopen_ctx_lock);
    kfree_sensitive(old);
    return 0;
}

int tcp_fastopen_get_cipher(struct net* net, struct sock*, u64* key)
{
    mutex_lock(&tcp_fastopen_ctx_lock);
    const tcp_fastopen_context* ctx = net->ipv4.tcp_fastopen_ctx;
    int num = ctx ? ctx->num : 0;
    if (ctx)
        memcpy(key, ctx->key, size_t(num) * TCP_FASTOPEN_KEY_LENGTH);
    mutex_unlock(&tcp_fastopen_ctx_lock);
    return num;
}

unsigned int tcp_ehash_buckets(const struct net*, bool* shared)
{
    *shared = true;
    return 0;
}

namespace {

void tcp_fastopen_ctx_exit(struct net* net)
{
    kfree_sensitive(net->ipv4.tcp_fastopen_ctx);
    net->ipv4.tcp_fastopen_ctx = nullptr;
}

pernet_operations tcp_fastopen_ctx_ops = {
    .exit = tcp_fastopen_ctx_exit,
};

int tcp_fastopen_ctx_init() { return register_pernet_subsys(&tcp_fastopen_ctx_ops); }

}  // namespace

fs_initcall(tcp_fastopen_ctx_init);

}  // namespace orvek
