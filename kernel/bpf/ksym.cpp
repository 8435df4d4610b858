// BPF symbols: the program, trampoline and dispatcher images in the kernel's
// symbol listing and lookups, kept on a list and in a latched search tree,
// and the exception tables of JIT images.
//
// The tree has two copies ordered by start address; a writer updates one
// copy after the other and bumps the sequence count before each, so a
// reader (any context, the fault path included) always finds one copy
// stable without taking the lock.
#include <orvek/bpf_jit.h>
#include <orvek/btf.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/extable.h>
#include <orvek/hexdump.h>
#include <orvek/list.h>
#include <orvek/rbtree.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/seqlock.h>
#include <orvek/spinlock.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Guards the list and the tree copies; blocks soft interrupts.
constinit spinlock_t bpf_lock;
LIST_HEAD(bpf_kallsyms);
constinit seqcount bpf_tree_seq = {};
constinit rb_root bpf_tree[2] = {};

// The symbol of a node of tree copy idx.
bpf_ksym* ksym_of(rb_node* n, int idx)
{
    return reinterpret_cast<bpf_ksym*>(reinterpret_cast<char*>(n - idx) - offsetof(bpf_ksym, tnode));
}

void tree_insert(bpf_ksym* ksym, int idx)
{
    rb_node** link = &bpf_tree[idx].rb_node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        link = ksym->start < ksym_of(parent, idx)->start ? &parent->left : &parent->right;
    }
    rb_link_node(&ksym->tnode[idx], parent, link);
    rb_insert_color(&ksym->tnode[idx], &bpf_tree[idx]);
}

// Writers: the copy readers are not on first, then the other.
template <typename Fn>
void latch_modify(Fn fn)
{
    for (int idx = 0; idx < 2; idx++) {
        write_seqcount_begin(&bpf_tree_seq);
        fn(idx);
    }
}

bpf_ksym* tree_find(unsigned long addr, int idx)
{
    rb_node* n = READ_ONCE(bpf_tree[idx].rb_node);
    while (n) {
        bpf_ksym* k = ksym_of(n, idx);
        if (addr < k->start)
            n = READ_ONCE(n->left);
        else if (addr >= k->end)
            n = READ_ONCE(n->right);
        else
            return k;
    }
    return nullptr;
}

bool bpf_prog_kallsyms_candidate(const bpf_prog* fp) { return fp->jited && fp->type != 0; }

// "bpf_prog_<tag>" and "_<function or object name>".
void bpf_get_prog_name(const bpf_prog* prog, char* sym)
{
    const bpf_prog_aux* aux = prog->aux;
    char* end = sym + KSYM_NAME_LEN;
    sym += snprintf(sym, KSYM_NAME_LEN, "bpf_prog_");
    sym = bin2hex(sym, prog->tag, sizeof(prog->tag));
    *sym = 0;
    const char* name = nullptr;
    if (aux->func_info_cnt && aux->func_info && aux->btf) {
        const btf_type* type = btf_type_by_id(aux->btf, aux->func_info[aux->func_idx].type_id);
        if (type)
            name = btf_name_by_offset(aux->btf, type->name_off);
    } else if (aux->name[0]) {
        name = aux->name;
    }
    if (name)
        snprintf(sym, size_t(end - sym), "_%s", name);
}

void bpf_prog_ksym_add(bpf_prog* fp)
{
    bpf_ksym* ksym = &fp->aux->ksym;
    ksym->start = reinterpret_cast<unsigned long>(fp->bpf_func);
    ksym->end = ksym->start + fp->jited_len;
    bpf_get_prog_name(fp, ksym->name);
    ksym->prog = true;
    bpf_ksym_add(ksym);
}

void bpf_prog_ksym_del(bpf_prog* fp) { bpf_ksym_del(&fp->aux->ksym); }

}  // namespace

void bpf_ksym_add(bpf_ksym* ksym)
{
    spin_bh_guard guard(&bpf_lock);
    WARN_ON_ONCE(!list_empty(&ksym->lnode));
    list_add_tail_rcu(&ksym->lnode, &bpf_kallsyms);
    latch_modify([ksym](int idx) { tree_insert(ksym, idx); });
}

void bpf_ksym_del(bpf_ksym* ksym)
{
    spin_bh_guard guard(&bpf_lock);
    if (!list_empty(&ksym->lnode)) {
        latch_modify([ksym](int idx) { rb_erase(&ksym->tnode[idx], &bpf_tree[idx]); });
        list_del_rcu(&ksym->lnode);
        // Deleted: a second delete does nothing.
        INIT_LIST_HEAD(&ksym->lnode);
    }
}

void bpf_prog_kallsyms_add(bpf_prog* fp)
{
    if (!bpf_prog_kallsyms_candidate(fp) || !bpf_capable())
        return;
    bpf_prog_ksym_add(fp);
}

void bpf_prog_kallsyms_del_all(bpf_prog* fp)
{
    for (u32 i = 0; i < fp->aux->func_cnt; i++)
        if (bpf_prog_kallsyms_candidate(fp->aux->func[i]))
            bpf_prog_ksym_del(fp->aux->func[i]);
    if (bpf_prog_kallsyms_candidate(fp))
        bpf_prog_ksym_del(fp);
}

bpf_ksym* bpf_ksym_find(unsigned long addr)
{
    for (;;) {
        unsigned int seq = READ_ONCE(bpf_tree_seq.sequence);
        barrier();
        bpf_ksym* k = tree_find(addr, int(seq & 1));
        if (!read_seqcount_retry(&bpf_tree_seq, seq))
            return k;
    }
}

const char* __bpf_address_lookup(unsigned long addr, unsigned long* size, unsigned long* off, char* sym)
{
    rcu_read_guard rcu;
    bpf_ksym* k = bpf_ksym_find(addr);
    const char* ret = nullptr;
    if (k) {
        unsigned long start = k->start;
        strscpy(sym, k->name, KSYM_NAME_LEN);
        if (off)
            *off = addr - start;
        if (size)
            *size = k->end - start;
        ret = sym;
    }
    return ret;
}

const exception_table_entry* search_bpf_extables(unsigned long addr)
{
    rcu_read_lock();
    bpf_ksym* k = bpf_ksym_find(addr);
    const ex_table_entry* e = nullptr;
    if (k && k->prog) {
        const bpf_prog_aux* aux = container_of(k, bpf_prog_aux, ksym);
        if (aux->num_exentries)
            e = search_extable(reinterpret_cast<const ex_table_entry*>(aux->extable), aux->num_exentries, addr);
    }
    rcu_read_unlock();
    return reinterpret_cast<const exception_table_entry*>(e);
}

int bpf_get_kallsym(unsigned int symnum, unsigned long* value, char* type, char* sym)
{
    if (bpf_jit_harden || !bpf_jit_kallsyms)
        return -ERANGE;
    int ret = -ERANGE;
    unsigned int it = 0;
    rcu_read_lock();
    bpf_ksym* k;
    list_for_each_entry_rcu(k, &bpf_kallsyms, lnode)
    {
        if (it++ != symnum)
            continue;
        strscpy(sym, k->name, KSYM_NAME_LEN);
        *value = k->start;
        *type = 't';
        ret = 0;
        break;
    }
    rcu_read_unlock();
    return ret;
}

}  // namespace orvek
