#!/usr/bin/env python3
"""tools/check-readme against a small tree made here: a Makefile with its
run rules, a build tree with a test, a run initramfs packed by cpio and a
flash file holding a SquashFS made by mksquashfs, a program with options.
The images' programs are shell scripts, run by `sh` as the check's
emulator, that answer an unknown option as the board's programs do (one
says the user it runs as, which must not be root). A document naming only
what exists passes; each case of a table names one thing that does not and
must fail with its finding (and the document as a whole must still pass
with the case's good twin).

    check_readme_test.py CHECK_README
"""
import os
import subprocess
import sys
import tempfile

CHECK = sys.argv[1]

MAKEFILE = """\
BUILD ?= build
PPC_DIR := $(BUILD)/ppc
FLASH_FILE ?= $(BUILD)/flash.bin
.PHONY: run run-flash test
run:
\ttests/boot/run-qemu --interactive --initramfs $(PPC_DIR)/tests/user/initramfs_run.cpio
run-flash:
\ttest -f $(FLASH_FILE) || cp $(PPC_DIR)/flash/layout-a.bin $(FLASH_FILE)
test:
\ttrue
"""

CTEST = """\
add_test(boot_net_udp "true")
set_tests_properties(boot_net_udp PROPERTIES LABELS "boot")
add_test(boot_milestone_shell_mpc8544ds "true")
set_tests_properties(boot_milestone_shell_mpc8544ds PROPERTIES LABELS "boot")
"""

GOOD = """\
# Guide

See [the other page](docs/other.md#first-steps) and [this one](#guide).

    make run        # the shell
    make run-flash FLASH_FILE=x

`make test`, `ctest -R boot_net -L boot`, `ctest -R '^boot_net_udp$'`, `boot_net_udp`, `boot_milestone_shell_<tree>`,
`tests/boot/run-qemu --interactive --initramfs X`, `tools/prog --alpha`, `build/flash.bin`,
`build/ppc/tests/user/initramfs_run.cpio`, `/lib/modules/dummy.ko`, `frob_widget`, `sh`, a span
that goes on `tools/prog
--alpha` over a line break.

| command | what it does | in |
|---|---|---|
| `cat [FILE]...` | both images | both |
| `init` | the flash's init | run-flash |
| `ls \\| more` | a cell with a pipe in it | run |
| `whoami UID` | runs as a user other than root | run |
""".replace("UID", str(os.geteuid() or 65534))

# The images' programs: PROGRAM -Z answers with this status and standard
# error (a script run by sh).
PROGRAMS = {
    "cat": (2, "cat: unknown option -Z\nusage: cat [FILE]..."),
    "ls": (2, "usage: ls | more"),
    "init": (2, "usage: init"),
    "date": (0, ""),
    "uname": (1, "usage: uname"),
    "cp": (2, "usage: copy SOURCE DEST"),
    "whoami": (2, "usage: whoami $(id -u)"),
}


def program(name):
    status, err = PROGRAMS[name]
    return f"#!/bin/sh\nprintf '%s\\n' \"{err}\" >&2\nexit {status}\n" if err else f"#!/bin/sh\nexit {status}\n"

# (what the line names, the line, a part of the finding)
BAD = [
    ("a missing linked file", "[x](docs/none.md)", "link to docs/none.md: no such file"),
    ("a missing heading", "[x](docs/other.md#last-steps)", "has no heading #last-steps"),
    ("a missing make target", "`make install`", "the Makefile has no target install"),
    ("a missing make variable", "`make run JOBS=4`", "the Makefile has no variable JOBS"),
    ("a missing test", "`boot_net_tcp`", "`boot_net_tcp`: no such test"),
    ("a pattern no test matches", "`boot_fs_<name>`", "no such test"),
    ("a ctest regex matching nothing", "`ctest -R unit_`", "`ctest -R unit_`: no test matches"),
    ("a quoted ctest regex matching nothing", "`ctest -R '^boot_net$'`", "`ctest -R ^boot_net$`: no test matches"),
    ("a missing label", "`ctest -L pending`", "`ctest -L pending`: no such label"),
    ("a missing file of the tree", "`tools/missing`", "`tools/missing`: no such file"),
    ("a missing option", "`tools/prog --beta`", "`tools/prog` has no option --beta"),
    ("a missing build file", "`build/ppc/none.txt`", "neither in the build tree nor made by the Makefile"),
    ("a missing board file", "`/lib/modules/other.ko`", "`/lib/modules/other.ko` is in neither run image"),
    ("an unknown name", "`frob_gadget`", "`frob_gadget` names nothing"),
    ("a command missing from an image", "| command | x | in |\n|---|---|---|\n| `head` | x | both |",
     "`head` is not a program of the `make run` image"),
    ("a command of the other image", "| command | x | in |\n|---|---|---|\n| `init` | x | run |",
     "`init` is not a program of the `make run` image"),
    ("a bad image column", "| command | x | in |\n|---|---|---|\n| `cat` | x | flash |", "not both, run or run-flash"),
    ("a span over a line break", "`tools/prog\n--beta`", "`tools/prog` has no option --beta"),
    ("a usage line other than the table's", "| command | x | in |\n|---|---|---|\n| `cat [-n] [FILE]...` | x | both |",
     "`cat -Z` of the `make run` image answers 'usage: cat [FILE]...' with status 2, not the table's"),
    ("a program that gives no usage line", "| command | x | in |\n|---|---|---|\n| `date` | x | run |",
     "`date -Z` of the `make run` image answers '' with status 0, not a usage line"),
    ("a usage line with the wrong status", "| command | x | in |\n|---|---|---|\n| `uname` | x | run |",
     "`uname -Z` of the `make run` image answers 'usage: uname' with status 1"),
    ("a usage line of another name", "| command | x | in |\n|---|---|---|\n| `cat` | x | both |\n| `cp` | x | run |",
     "`cp -Z` of the `make run` image answers 'usage: copy SOURCE DEST' with status 2, not a usage line"),
]


def run(*argv, **kw):
    return subprocess.run(list(argv), check=True, capture_output=True, **kw)


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def make_tree(root):
    write(os.path.join(root, "Makefile"), MAKEFILE)
    write(os.path.join(root, "docs/other.md"), "# Other\n\n## First steps\n")
    write(os.path.join(root, "tools/prog"), "#!/bin/sh\n# prog [--alpha]\ncase $1 in --alpha) ;; esac\n", 0o755)
    write(os.path.join(root, "tests/boot/run-qemu"), "#!/bin/sh\n# --interactive --initramfs FILE\n", 0o755)
    write(os.path.join(root, "lib/widget.c"), "int frob_widget;\n")
    build = os.path.join(root, "build/ppc")
    write(os.path.join(build, "CTestTestfile.cmake"), CTEST)
    # The run image: a newc archive by cpio.
    stage = os.path.join(root, "stage-run")
    run_programs = ["bin/cat", "bin/cp", "bin/date", "bin/ls", "bin/uname", "bin/whoami"]
    for path in run_programs:
        write(os.path.join(stage, path), program(os.path.basename(path)), 0o755)
    for path in ("bin/sh", "lib/modules/dummy.ko"):
        write(os.path.join(stage, path), "x\n", 0o755)
    names = "\n".join(["bin"] + run_programs + ["bin/sh", "lib", "lib/modules", "lib/modules/dummy.ko"]) + "\n"
    cpio = os.path.join(build, "tests/user/initramfs_run.cpio")
    os.makedirs(os.path.dirname(cpio), exist_ok=True)
    with open(cpio, "wb") as out:
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], input=names.encode(), cwd=stage, stdout=out, check=True)
    # The flash: an erased block, then a SquashFS root.
    stage = os.path.join(root, "stage-flash")
    for path in ("bin/cat", "sbin/init"):
        write(os.path.join(stage, path), program(os.path.basename(path)), 0o755)
    write(os.path.join(stage, "bin/sh"), "x\n", 0o755)
    sqfs = os.path.join(root, "root.sqfs")
    run("mksquashfs", stage, sqfs, "-noappend", "-all-root", "-quiet")
    flash = os.path.join(build, "flash/layout-a.bin")
    os.makedirs(os.path.dirname(flash), exist_ok=True)
    with open(flash, "wb") as f, open(sqfs, "rb") as s:
        f.write(b"\xff" * 0x10000 + s.read())
    run("git", "init", "-q", root)
    run("git", "-C", root, "add", "Makefile", "docs", "tools", "tests", "lib")
    return build


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        build = make_tree(root)
        doc = os.path.join(root, "README.md")

        def check(text, emulator="sh"):
            write(doc, text)
            return subprocess.run([CHECK, "--root", root, "--build", build, "--emulator", emulator, doc],
                                  capture_output=True, text=True)

        out = check(GOOD)
        if out.returncode != 0:
            failures.append(f"the good document fails:\n{out.stderr}")
        for what, line, finding in BAD:
            out = check(GOOD + "\n" + line + "\n")
            if out.returncode != 1 or finding not in out.stderr:
                failures.append(f"{what}: exit {out.returncode}, want 1 with {finding!r}; got:\n{out.stderr}")
        out = subprocess.run([CHECK, "--root", root, "--build", os.path.join(root, "none"), doc],
                             capture_output=True, text=True)
        if out.returncode != 1 or "no configured build tree" not in out.stderr:
            failures.append(f"a build tree that is none: exit {out.returncode}, got:\n{out.stderr}")
        out = check(GOOD, emulator=os.path.join(root, "no-emulator"))
        if out.returncode != 1 or "`cat -Z` of the `make run` image: no emulator " not in out.stderr:
            failures.append(f"an emulator that is none: exit {out.returncode}, got:\n{out.stderr}")
    for f in failures:
        print("check_readme_test:", f)
    print(f"check_readme_test: {len(BAD) + 3 - len(failures)} of {len(BAD) + 3} cases as expected")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
