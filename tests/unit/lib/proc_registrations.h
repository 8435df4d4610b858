// The /proc entries a subsystem registers, for test programs that run the
// subsystem without booting (so without procfs): the program links with
// --wrap of orvek::proc_create_seq_private, and of orvek::proc_create for
// entries with their own operations (see its test.cmake), and includes this
// header in exactly one of its sources. Each registration is recorded by
// name and refused, as it would be before procfs exists.
#pragma once

#include <map>
#include <string>

#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>

namespace proc_registrations {

struct entry {
    orvek::umode_t mode;
    orvek::proc_dir_entry* parent;
    const orvek::seq_operations* ops;
    unsigned int state_size;
    void* data;
    const orvek::proc_ops* proc_ops;  // an entry made with proc_create
};

inline std::map<std::string, entry>& table()
{
    static std::map<std::string, entry> t;
    return t;
}

// The registration of name, or null.
inline const entry* find(const char* name)
{
    auto it = table().find(name);
    return it == table().end() ? nullptr : &it->second;
}

}  // namespace proc_registrations

extern "C" orvek::proc_dir_entry* __wrap__ZN5orvek23proc_create_seq_privateEPKctPNS_14proc_dir_entryEPKNS_14seq_operationsEjPv(
    const char* name, orvek::umode_t mode, orvek::proc_dir_entry* parent, const orvek::seq_operations* ops,
    unsigned int state_size, void* data)
{
    proc_registrations::table()[name] = {mode, parent, ops, state_size, data, nullptr};
    return nullptr;
}

extern "C" orvek::proc_dir_entry* __wrap__ZN5orvek11proc_createEPKctPNS_14proc_dir_entryEPKNS_8proc_opsE(
    const char* name, orvek::umode_t mode, orvek::proc_dir_entry* parent, const orvek::proc_ops* proc_ops)
{
    proc_registrations::table()[name] = {mode, parent, nullptr, 0, nullptr, proc_ops};
    return nullptr;
}
