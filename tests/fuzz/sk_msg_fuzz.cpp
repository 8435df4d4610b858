// The sk_msg data helpers (pull, push, pop) over message rings of random
// shapes (any number of elements up to the ring's 17, any start slot so
// that the ring wraps, element lengths and page offsets from the input,
// some elements shared), against a flat model of the bytes. After every
// call the ring must hold the model's bytes (pushed bytes are taken as
// they came), its size must be the sum of its elements, at most 17
// elements may be in use, curr must rest on the last element, and the
// bytes a program sees directly must be the pulled range or lie in the
// first element. A refusal must leave the bytes alone.
//
// Input: one byte of element count, one of start slot, then per element
// two bytes (length, offset); then operations of five bytes each (kind,
// start u16, length u16) up to the last 16 bytes, which fill the pages.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/skmsg.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
};

[[noreturn]] void fail(const char* what, long got, long want)
{
    fprintf(stderr, "sk_msg: %s (got %ld, want %ld)\n", what, got, want);
    abort();
}

long call(const bpf_func_proto& p, sk_msg* msg, u64 a, u64 b)
{
    u64 r = p.func(u64(reinterpret_cast<unsigned long>(msg)), a, b, 0, 0);
    return static_cast<long>(static_cast<s64>(r));
}

std::vector<u8> flat(const sk_msg* msg)
{
    std::vector<u8> out;
    for (u32 i = msg->sg.start; i != msg->sg.end; i = sk_msg_iter_next(i)) {
        const scatterlist* sge = sk_msg_elem(msg, i);
        const u8* p = static_cast<const u8*>(sg_virt(sge));
        out.insert(out.end(), p, p + sge->length);
    }
    return out;
}

void check(const sk_msg* msg, const std::vector<u8>& model)
{
    if (flat(msg) != model)
        fail("bytes differ from the model", long(flat(msg).size()), long(model.size()));
    u32 sum = 0;
    for (u32 i = msg->sg.start; i != msg->sg.end; i = sk_msg_iter_next(i))
        sum += sk_msg_elem(msg, i)->length;
    if (sum != msg->sg.size)
        fail("size is not the elements' sum", long(msg->sg.size), long(sum));
    if (sk_msg_elem_used(msg) > MAX_MSG_FRAGS)
        fail("elements in use", long(sk_msg_elem_used(msg)), long(MAX_MSG_FRAGS));
    if (msg->sg.size && msg->sg.curr != sk_msg_iter_prev(msg->sg.end))
        fail("curr is not the last element", long(msg->sg.curr), long(sk_msg_iter_prev(msg->sg.end)));
}

void run(void* argp)
{
    auto* in = static_cast<fuzz_input*>(argp);
    if (in->size < 2 + 16)
        return;
    const u8* d = in->data;
    const u8* fill = d + in->size - 16;
    size_t end = in->size - 16;
    u32 n = 1 + d[0] % MAX_MSG_FRAGS;
    u32 first = d[1] % NR_MSG_FRAG_IDS;
    size_t pos = 2;
    if (pos + 2 * n > end)
        return;
    sk_msg msg;
    sk_msg_init(&msg);
    msg.sg.start = msg.sg.end = first;
    std::vector<u8> model;
    u32 fi = 0;
    for (u32 k = 0; k < n; k++) {
        u32 len = 1 + d[pos] * 4u, off = d[pos + 1] * 8u;
        pos += 2;
        bool shared = off & 8;
        page* pg = alloc_page(GFP_KERNEL);
        if (!pg)
            return;
        u8* p = static_cast<u8*>(page_address(pg)) + off;
        for (u32 b = 0; b < len; b++) {
            p[b] = u8(fill[fi++ % 16] + b);
            model.push_back(p[b]);
        }
        scatterlist* sge = sk_msg_elem(&msg, msg.sg.end);
        sg_set_page(sge, pg, len, off);
        sg_unmark_end(sge);
        if (shared)
            __set_bit(int(msg.sg.end), &msg.sg.copy);
        msg.sg.size += len;
        sk_msg_iter_var_next(msg.sg.end);
    }
    msg.sg.curr = sk_msg_iter_prev(msg.sg.end);
    msg.sg.copybreak = sk_msg_elem(&msg, msg.sg.curr)->length;
    sk_msg_compute_data_pointers(&msg);
    check(&msg, model);
    for (; pos + 5 <= end; pos += 5) {
        u32 kind = d[pos] % 3;
        u32 start = u32(d[pos + 1] | d[pos + 2] << 8);
        u32 len = u32(d[pos + 3] | d[pos + 4] << 8) % 600;
        u32 size = u32(model.size());
        long r;
        switch (kind) {
        case 0: {
            u32 stop = start + len;
            r = call(bpf_msg_pull_data_proto, &msg, start, stop);
            bool ok = stop > start && start < size && stop <= size;
            if (!ok) {
                if (r != -EINVAL)
                    fail("pull outside the message", r, -EINVAL);
                break;
            }
            if (r == -ENOMEM)
                break;
            if (r != 0)
                fail("pull", r, 0);
            auto* a = static_cast<u8*>(msg.data);
            auto* b = static_cast<u8*>(msg.data_end);
            if (!a || b - a != long(len) || std::memcmp(a, model.data() + start, len) != 0)
                fail("pulled range", long(b - a), long(len));
            break;
        }
        case 1: {
            r = call(bpf_msg_push_data_proto, &msg, start, len);
            if (!len) {
                if (r != 0)
                    fail("empty push", r, 0);
                break;
            }
            if (start > size) {
                if (r != -EINVAL)
                    fail("push outside the message", r, -EINVAL);
                break;
            }
            if (r == -ENOMEM)
                break;
            if (r != 0)
                fail("push", r, 0);
            std::vector<u8> now = flat(&msg);
            if (now.size() != model.size() + len || std::memcmp(now.data(), model.data(), start) != 0 ||
                std::memcmp(now.data() + start + len, model.data() + start, size - start) != 0)
                fail("bytes around the pushed ones", long(now.size()), long(model.size() + len));
            model = now;
            break;
        }
        default: {
            r = call(bpf_msg_pop_data_proto, &msg, start, len);
            if (!len) {
                if (r != 0)
                    fail("empty pop", r, 0);
                break;
            }
            if (start >= size || u64(start) + len > size) {
                if (r != -EINVAL)
                    fail("pop outside the message", r, -EINVAL);
                break;
            }
            if (r == -ENOMEM)
                break;
            if (r != 0)
                fail("pop", r, 0);
            model.erase(model.begin() + start, model.begin() + start + len);
            break;
        }
        }
        check(&msg, model);
        if (kind != 0 && len && r == 0 && msg.data && msg.sg.size) {
            const scatterlist* sge = sk_msg_elem(&msg, msg.sg.start);
            auto* base = static_cast<u8*>(sg_virt(sge));
            if (static_cast<u8*>(msg.data) != base || static_cast<u8*>(msg.data_end) != base + sge->length)
                fail("direct bytes are not the first element's", 0, 0);
        }
        if (model.empty())
            break;
    }
    int freed = sk_msg_free_nocharge(nullptr, &msg);
    if (freed != int(model.size()))
        fail("bytes freed", freed, long(model.size()));
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls([](void*) {});
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
