// A task's file-system context: its root, working directory and umask,
// shared between the threads that cloned with CLONE_FS and copied at fork.
#pragma once

#include <orvek/compiler.h>
#include <orvek/path.h>
#include <orvek/seqlock.h>
#include <orvek/spinlock.h>

namespace orvek {

struct kmem_cache;
struct task_struct;

struct fs_struct {
    int users;      // tasks sharing it
    spinlock_t lock;  // serialises writers
    seqcount seq;   // odd while root or pwd change
    int umask;
    int in_exec;    // an exec is in progress
    path root, pwd;
};

// Objects of "fs_cache", made with the task caches.
extern kmem_cache* fs_cachep;
// The boot task's context; the mount start-up gives it its root.
extern fs_struct init_fs;

ORVEK_C_BEGIN
int current_umask();
void set_fs_root(fs_struct* fs, const path* p);
void set_fs_pwd(fs_struct* fs, const path* p);
fs_struct* copy_fs_struct(fs_struct* old);
void free_fs_struct(fs_struct* fs);
void exit_fs(task_struct* tsk);
int unshare_fs_struct();
// Every task whose root or working directory is old_root gets new_root
// there instead (pivot_root).
void chroot_fs_refs(const path* old_root, const path* new_root);
ORVEK_C_END

// Consistent copies of the root and the working directory, with references.
void get_fs_root(fs_struct* fs, path* root);
void get_fs_pwd(fs_struct* fs, path* pwd);
void get_fs_root_and_pwd(fs_struct* fs, path* root, path* pwd);

}  // namespace orvek
