/*
 * The BPF object loader's own check: opens each object named on the
 * command line, "loads" it through a bpf() that only records what it is
 * given and hands out descriptors (100 upward for maps, 200 upward for
 * programs, 99 for the BTF object), and prints what the loader made of
 * it, line by line, for tests/user/check-bpf-elf to compare with
 * llvm-objdump-19's reading of the same object:
 *
 *     object PATH
 *     map NAME type T key K value V max M flags F fd D [internal btf_value_type_id I]
 *     datasec NAME size S                       (the BTF handed over, filled in)
 *     var NAME offset O size S
 *     prog NAME section S type T attach A flags F insns N loaded L fd D
 *     reloc KIND SLOT MAP OFF                   (map, map_value or call; slot in the program)
 *     func_info INSN TYPE_ID
 *     line_info INSN LINE COLUMN
 *     core_relo BYTE_OFF TYPE_ID KIND
 *     insn INDEX CODE DST SRC OFF IMM           (every loaded instruction)
 *     error TEXT                                (an object the loader refused)
 *
 * With -b it takes no BTF, as a board without BTF support would load.
 * Runs natively for bpfel objects and under qemu-ppc for bpfeb ones: no
 * real bpf() is ever called.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bpf_elf.h"

struct fake {
    int next_map;
    int next_prog;
    /* The filled-in BTF handed to BPF_BTF_LOAD. */
    unsigned char* btf;
    unsigned int btf_size;
};

static long fake_bpf(int cmd, bpf_attr* attr, unsigned int size, void* ctx)
{
    struct fake* f = ctx;
    (void)size;
    switch (cmd) {
    case BPF_BTF_LOAD:
        free(f->btf);
        f->btf = malloc(attr->btf_load.btf_size);
        if (!f->btf)
            return -12;
        memcpy(f->btf, (const void*)(uintptr_t)attr->btf_load.btf, attr->btf_load.btf_size);
        f->btf_size = attr->btf_load.btf_size;
        return 99;
    case BPF_MAP_CREATE:
        return f->next_map++;
    case BPF_PROG_LOAD:
        return f->next_prog++;
    case BPF_MAP_UPDATE_ELEM:
    case BPF_MAP_FREEZE:
        return 0;
    default:
        return -22;
    }
}

static const char* btf_name(const struct btf_header* h, unsigned int off)
{
    const char* strs = (const char*)h + h->hdr_len + h->str_off;
    return off < h->str_len ? strs + off : "?";
}

/* The data sections of the BTF the loader handed over. */
static void print_datasecs(const struct fake* f)
{
    if (!f->btf || f->btf_size < sizeof(struct btf_header))
        return;
    const struct btf_header* h = (const struct btf_header*)f->btf;
    const unsigned char* types = f->btf + h->hdr_len + h->type_off;
    const struct btf_type* byid[4096];
    unsigned int n = 1;
    for (unsigned int off = 0; off + 12 <= h->type_len && n < 4096;) {
        const struct btf_type* t = (const struct btf_type*)(types + off);
        unsigned int vlen = t->info & 0xffff, kind = (t->info >> 24) & 0x1f, len = 12;
        if (kind == BTF_KIND_INT || kind == BTF_KIND_VAR || kind == BTF_KIND_DECL_TAG)
            len += 4;
        else if (kind == BTF_KIND_ARRAY)
            len += 12;
        else if (kind == BTF_KIND_STRUCT || kind == BTF_KIND_UNION || kind == BTF_KIND_DATASEC ||
                 kind == BTF_KIND_ENUM64)
            len += 12 * vlen;
        else if (kind == BTF_KIND_ENUM || kind == BTF_KIND_FUNC_PROTO)
            len += 8 * vlen;
        byid[n++] = t;
        off += len;
    }
    for (unsigned int id = 1; id < n; id++) {
        const struct btf_type* t = byid[id];
        if (((t->info >> 24) & 0x1f) != BTF_KIND_DATASEC)
            continue;
        printf("datasec %s size %u\n", btf_name(h, t->name_off), t->size);
        const struct btf_var_secinfo* vs = (const struct btf_var_secinfo*)(t + 1);
        for (unsigned int k = 0; k < (t->info & 0xffff); k++) {
            const char* var = vs[k].type < n ? btf_name(h, byid[vs[k].type]->name_off) : "?";
            printf("var %s offset %u size %u\n", var, vs[k].offset, vs[k].size);
        }
    }
}

static const char* reloc_kind(int kind)
{
    return kind == BPF_ELF_RELOC_MAP ? "map" : kind == BPF_ELF_RELOC_MAP_VALUE ? "map_value" : "call";
}

static void print_prog(const struct bpf_elf_obj* obj, const struct bpf_elf_prog* p)
{
    printf("prog %s section %s type %u attach %u flags %u insns %u loaded %u fd %d\n", p->name, p->sec_name,
           p->prog_type, p->expected_attach_type, p->prog_flags, p->insn_cnt, p->loaded_cnt, p->fd);
    for (unsigned int r = 0; r < p->nr_relocs; r++) {
        const struct bpf_elf_reloc* rel = &p->relocs[r];
        printf("reloc %s %u %s %u\n", reloc_kind(rel->kind), rel->insn, rel->map >= 0 ? obj->maps[rel->map].name : "-",
               rel->off);
    }
    const struct bpf_func_info* fi = p->func_info;
    for (unsigned int i = 0; i < p->func_info_cnt; i++)
        printf("func_info %u %u\n", fi[i].insn_off, fi[i].type_id);
    const struct bpf_line_info* li = p->line_info;
    for (unsigned int i = 0; i < p->line_info_cnt; i++)
        printf("line_info %u %u %u\n", li[i].insn_off, li[i].line_col >> BPF_LINE_INFO_COL_BITS,
               li[i].line_col & ((1u << BPF_LINE_INFO_COL_BITS) - 1));
    const struct bpf_core_relo* cr = p->core_relos;
    for (unsigned int i = 0; i < p->core_relo_cnt; i++)
        printf("core_relo %u %u %u\n", cr[i].insn_off, cr[i].type_id, cr[i].kind);
    for (unsigned int i = 0; i < p->loaded_cnt; i++) {
        const bpf_insn* in = &p->loaded[i];
        printf("insn %u %02x %u %u %d %d\n", i, in->code, in->dst_reg, in->src_reg, in->off, in->imm);
    }
}

int main(int argc, char** argv)
{
    int no_btf = 0, status = 0;
    for (int a = 1; a < argc; a++) {
        if (!strcmp(argv[a], "-b")) {
            no_btf = 1;
            continue;
        }
        struct fake f = {100, 200, NULL, 0};
        struct bpf_elf_obj obj;
        printf("object %s\n", argv[a]);
        if (bpf_elf_open_file(&obj, argv[a]) || bpf_elf_load(&obj, fake_bpf, &f, no_btf)) {
            printf("error %s\n", obj.err);
            status = 1;
        } else {
            for (unsigned int i = 0; i < obj.nr_maps; i++) {
                const struct bpf_elf_map* m = &obj.maps[i];
                printf("map %s type %u key %u value %u max %u flags %u fd %d", m->name, m->type, m->key_size,
                       m->value_size, m->max_entries, m->map_flags, m->fd);
                if (m->internal)
                    printf(" internal btf_value_type_id %u", m->btf_value_type_id);
                printf("\n");
            }
            print_datasecs(&f);
            for (unsigned int i = 0; i < obj.nr_progs; i++)
                print_prog(&obj, &obj.progs[i]);
        }
        bpf_elf_close(&obj, NULL, NULL);
        free(f.btf);
    }
    return status;
}
