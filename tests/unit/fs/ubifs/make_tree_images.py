#!/usr/bin/env python3
"""Images of the tree-check tree: make-tree-archive lays the tree out (every
entry type, hard-link groups, device nodes, FIFOs, set-id modes, owners) and
lists it; the archive is unpacked and mkfs.ubifs images the tree with each
compressor, ubinized for the NAND model. Run under fakeroot, so that owners
and device nodes exist without privileges.

    make_tree_images.py MAKE-TREE-ARCHIVE OUTPUT-DIR"""
import os
import shutil
import subprocess
import sys

maker, out = sys.argv[1], sys.argv[2]
LEB = 126976
os.makedirs(out, exist_ok=True)
tree = os.path.join(out, "tree")
shutil.rmtree(tree, ignore_errors=True)
os.mkdir(tree)
archive = os.path.join(out, "tree.cpio")
# The archive's /init is any program: this script.
subprocess.run([sys.executable, maker, archive, os.path.abspath(__file__)], check=True)
with open(archive, "rb") as f:
    subprocess.run(["cpio", "-idm", "--quiet", "--no-absolute-filenames"], cwd=tree, stdin=f, check=True)
shutil.copy(os.path.join(tree, "tree.list"), os.path.join(out, "tree.list"))
names = []
for compr in ("none", "lzo", "zlib", "zstd", "favor_lzo"):
    name = "tree_" + compr
    subprocess.run(["mkfs.ubifs", "-y", "-r", tree, "-m", "2048", "-e", str(LEB), "-c", "60", "-x", compr,
                    "-o", name + ".ubifs"], cwd=out, check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(out, name + ".ini"), "w") as f:
        f.write("[fs]\nmode=ubi\nimage=%s.ubifs\nvol_id=0\nvol_size=%d\nvol_type=dynamic\nvol_name=rootfs\n"
                % (name, 60 * LEB))
    subprocess.run(["ubinize", "-o", name + ".img", "-p", "128KiB", "-m", "2048", "-s", "2048", "-O", "2048",
                    "-Q", "1234", name + ".ini"], cwd=out, check=True, stdout=subprocess.DEVNULL)
    names.append(name + ".img")
with open(os.path.join(out, "index"), "w") as f:
    f.write("\n".join(names) + "\n")
