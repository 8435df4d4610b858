// The BTF value printer on a map the board programs' object loader makes:
// the typed data section of tests/user/bpf/btf_values.c (built for the
// host's byte order) becomes an array map typed by the section, and the
// element text a pinned copy prints must equal the recorded text
// (tests/fixtures/btf_values/data.txt) that the board's build of the same
// source prints as well.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <orvek/arch/pgtable.h>
#include <orvek/sched.h>

#include "bpf_elf.h"
#include "real_maps.h"

namespace bpf_btf_values_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_attr;
using orvek::u32;

// User pages of this test: the buffers a loader's command names are
// copied here, one after another.
constexpr unsigned long AREA = 0x48000000;
constexpr unsigned long AREA_SIZE = 16 * 4096;

struct area {
    unsigned long next = AREA;
    // Copies n bytes of host memory at p to the area: their user address.
    unsigned long put(orvek::u64 p, size_t n)
    {
        unsigned long at = next;
        next += (n + 7) & ~size_t(7);
        EXPECT_LE(next, AREA + AREA_SIZE);
        if (n)
            put_bytes(at, reinterpret_cast<const void*>(static_cast<orvek::uintptr_t>(p)), n);
        return at;
    }
};

// The loader's bpf(): each command's buffers are moved to user memory,
// the command runs there, and a log comes back to the loader's buffer.
long loader_sys(int cmd, bpf_attr* attr, unsigned int size, void*)
{
    static bool mapped;
    if (!mapped) {
        constexpr orvek::pte_t USER_RW =
            orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
        EXPECT_EQ(orvek::host_user_map(orvek::current->thread.page_dir, AREA, AREA_SIZE, USER_RW), 0);
        mapped = true;
    }
    area u;
    bpf_attr a = *attr;
    unsigned long log_at = 0;
    switch (cmd) {
    case orvek::BPF_BTF_LOAD:
        a.btf_load.btf = u.put(attr->btf_load.btf, attr->btf_load.btf_size);
        if (attr->btf_load.btf_log_size) {
            log_at = u.put(attr->btf_load.btf_log_buf, attr->btf_load.btf_log_size);
            a.btf_load.btf_log_buf = log_at;
        }
        break;
    case orvek::BPF_MAP_CREATE:
    case orvek::BPF_MAP_FREEZE:
        break;
    case orvek::BPF_MAP_UPDATE_ELEM: {
        orvek::bpf_map* m = real_map(attr->map_elem.map_fd);
        if (!m)
            return -EBADF;
        a.map_elem.key = u.put(attr->map_elem.key, m->key_size);
        a.map_elem.value = u.put(attr->map_elem.value, m->value_size);
        break;
    }
    default:
        return -EINVAL;
    }
    long r = bpf(cmd, a, size);
    if (log_at)
        get_bytes(log_at, reinterpret_cast<void*>(static_cast<orvek::uintptr_t>(attr->btf_load.btf_log_buf)),
                  attr->btf_load.btf_log_size);
    return r;
}

std::string show_elem(orvek::bpf_map* map, u32 key)
{
    std::vector<char> buf(4096);
    orvek::seq_file m{};
    m.buf = buf.data();
    m.size = buf.size();
    map->ops->map_seq_show_elem(map, &key, &m);
    return std::string(buf.data(), m.count);
}

void close_fd(int fd, void*)
{
    orvek::host_syscall(6, unsigned(fd));
}

TEST(BtfValues, ADataSectionMapPrintsTheRecordedText)
{
    bpf_elf_obj obj;
    ASSERT_EQ(bpf_elf_open_file(&obj, ORVEK_BTF_VALUES_OBJ), 0) << obj.err;
    ASSERT_EQ(bpf_elf_load_btf(&obj, loader_sys, nullptr), 0) << obj.err;
    ASSERT_EQ(bpf_elf_create_maps(&obj, loader_sys, nullptr), 0) << obj.err;
    bpf_elf_map* data = bpf_elf_find_map(&obj, ".data");
    ASSERT_NE(data, nullptr);
    ASSERT_GE(data->fd, 0);
    ASSERT_NE(data->btf_value_type_id, 0u);
    std::string text = show_elem(real_map(data->fd), 0);
    std::ifstream in(std::string(ORVEK_SOURCE_DIR) + "/tests/fixtures/btf_values/data.txt", std::ios::binary);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(text, want.str());
    bpf_elf_close(&obj, close_fd, nullptr);
    for (int i = 0; i < 2; i++) {
        orvek::rcu_barrier();
        wq_boot::run_queued_work();
    }
}

}  // namespace
}  // namespace bpf_btf_values_tests
