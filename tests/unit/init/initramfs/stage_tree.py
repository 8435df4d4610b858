#!/usr/bin/env python3
"""Lays out a random tree for the cpio tool to pack: directories, regular
files of random sizes, hard-link groups, long symbolic links, device nodes,
FIFOs, set-id and sticky modes and several owners. Run under fakeroot so
that device nodes and owners exist without privileges.

    stage_tree.py DIR SEED
"""
import os
import random
import sys

root, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
os.makedirs(root, exist_ok=True)
owners = [(0, 0), (1000, 100), (65534, 65534), (12345, 54321)]
file_modes = [0o644, 0o755, 0o600, 0o444, 0o4755, 0o2755, 0o6711 | 0o044]
dirs = ['']
counter = 0


def fresh(parent):
    global counter
    counter += 1
    return os.path.join(parent, 'n%03d' % counter)


def own(path, follow=True):
    uid, gid = rng.choice(owners)
    os.chown(path, uid, gid, follow_symlinks=follow)


def body():
    # Sizes around the 4096-byte page and the chunk splits, and empty files.
    size = rng.choice([0, 1, 3, 4, 5, 109, 110, 511, 4095, 4096, 4097, 8191, rng.randrange(1, 70000)])
    return bytes(rng.randrange(256) for _ in range(size))


for _ in range(rng.randrange(3, 7)):
    d = fresh(rng.choice(dirs))
    os.mkdir(os.path.join(root, d))
    dirs.append(d)

for _ in range(rng.randrange(60, 90)):
    parent = rng.choice(dirs)
    kind = rng.choices(['file', 'link', 'symlink', 'chr', 'blk', 'fifo'], [6, 2, 2, 1, 1, 1])[0]
    name = fresh(parent)
    full = os.path.join(root, name)
    if kind == 'file':
        with open(full, 'wb') as f:
            f.write(body())
        own(full)
        os.chmod(full, rng.choice(file_modes))
    elif kind == 'link':
        with open(full, 'wb') as f:
            f.write(body())
        own(full)
        os.chmod(full, rng.choice(file_modes))
        for _ in range(rng.randrange(1, 4)):
            os.link(full, os.path.join(root, fresh(rng.choice(dirs))))
    elif kind == 'symlink':
        length = rng.choice([1, 10, 100, 4095])
        target = ''.join(rng.choice('abcdefghij/') for _ in range(length))
        os.symlink(target, full)
        own(full, follow=False)
    elif kind in ('chr', 'blk'):
        import stat
        type_bit = stat.S_IFCHR if kind == 'chr' else stat.S_IFBLK
        major, minor = rng.randrange(1, 4095), rng.choice([0, 1, 255, 256, 4097, 0xfffff])
        os.mknod(full, type_bit | 0o640, os.makedev(major, minor))
        own(full)
    else:
        os.mkfifo(full, 0o620)
        own(full)

for d in dirs[1:]:
    full = os.path.join(root, d)
    own(full)
    os.chmod(full, rng.choice([0o755, 0o700, 0o1777, 0o2775]))
