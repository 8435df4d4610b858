#!/usr/bin/env python3
"""tools/check-exports against a small image linked here by the board's tool
chain, with a plain and a GPL-only export array laid out as the kernel's:
the names modules are promised (--promised, a list with comments and blank
lines) pass when each is in either array and fail, naming what is missing,
when one is not; a module's undefined symbol must be in the table. And
tools/check-export-owners against small objects: plain and GPL-only exports
beside their definitions pass, an export of what another object defines
fails and is named, and the board's own list may export what others define.

    check_exports_test.py CHECK_EXPORTS CHECK_EXPORT_OWNERS
"""
import os
import subprocess
import sys
import tempfile

CHECK, OWNERS = sys.argv[1], sys.argv[2]
CC = "powerpc-linux-gnu-gcc-12"
PREFIX = "powerpc-linux-gnu-"

# An export entry in a section named after its symbol, as EXPORT_SYMBOL
# places it.
HEAD = r"""
struct export_entry { unsigned long value; const char *name; const char *ns; };
#define EXPORT(sym, sec) \
    __attribute__((used, section(sec #sym))) const struct export_entry __ksymtab_##sym = \
        {(unsigned long)&sym, #sym, ""}
"""
# Two plain exports and one GPL-only one.
IMAGE = HEAD + r"""
int alpha(int x) { return x + 1; }
int beta(int x) { return x * 2; }
int gamma_gpl(int x) { return x - 3; }
int not_exported(int x) { return x; }
EXPORT(alpha, "__ksym_");
EXPORT(beta, "__ksym_");
EXPORT(gamma_gpl, "__ksymgpl_");
int kernel_start(void) { return alpha(1) + beta(2) + gamma_gpl(3) + not_exported(4); }
"""
LDS = """
ENTRY(kernel_start)
SECTIONS {
  . = 0xc0000000;
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  __ksymtab : { __start___ksymtab = .; KEEP(*(SORT_BY_NAME(__ksym_*))) __stop___ksymtab = .; }
  __ksymtab_gpl : { __start___ksymtab_gpl = .; KEEP(*(SORT_BY_NAME(__ksymgpl_*))) __stop___ksymtab_gpl = .; }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.gnu.attributes) *(.eh_frame) }
}
"""
MODULE = "int alpha(int); int gamma_gpl(int); int %s(int);\nint mod_init(void) { return alpha(1) + gamma_gpl(2) + %s(3); }\n"

# (what, promised list or None, module's extra call or None, exit status,
# text the report must hold)
CASES = [
    ("every promised name in one of the arrays", "alpha\nbeta\ngamma_gpl\n", None, 0, ""),
    ("comments and blank lines", "# the promise\n\nalpha  # plain\n   \n# not_listed\ngamma_gpl\n", None, 0, ""),
    ("a promised name the table lacks", "alpha\nnot_exported\nbeta\n", None, 1,
     "not_exported is promised to modules and not in the table"),
    ("a promised name the image does not have at all", "alpha\nomega\n", None, 1,
     "omega is promised to modules and not in the table"),
    ("an empty promise", "", None, 0, ""),
    ("a module that calls only exports", None, "beta", 0, ""),
    ("a module that calls what is not exported", None, "not_exported", 1,
     "needs not_exported, which the image does not export"),
]


# Objects for the owners check: path -> body.
OBJECTS = {
    "fs/own.c": "int own_call(int x) { return x + 1; }\nint own_gpl;\nEXPORT(own_call, \"__ksym_\");\n"
                "EXPORT(own_gpl, \"__ksymgpl_\");\n",
    "fs/other.c": "int elsewhere(int x) { return x * 2; }\n",
    "kernel/list.c": "extern int elsewhere(int);\nEXPORT(elsewhere, \"__ksym_\");\n",
    "lib/list_gpl.c": "extern int own_gpl;\nEXPORT(own_gpl, \"__ksymgpl_\");\n",
    "arch/powerpc/kernel/exports.cpp": "extern int elsewhere(int);\nEXPORT(elsewhere, \"__ksym_\");\n",
}
# (what, objects given, exit status, texts the report must hold)
OWNER_CASES = [
    ("exports beside their definitions", ["fs/own.c", "fs/other.c"], 0, []),
    ("an export of another object's function", ["fs/own.c", "fs/other.c", "kernel/list.c"], 1,
     ["kernel/list.c.o exports elsewhere, which it does not define"]),
    ("a GPL-only export of another object's datum", ["fs/own.c", "lib/list_gpl.c"], 1,
     ["lib/list_gpl.c.o exports own_gpl, which it does not define"]),
    ("the board's list", ["fs/other.c", "arch/powerpc/kernel/exports.cpp"], 0, []),
    ("every stray entry named", ["fs/own.c", "fs/other.c", "kernel/list.c", "lib/list_gpl.c"], 1,
     ["kernel/list.c.o exports elsewhere", "lib/list_gpl.c.o exports own_gpl"]),
]


def run(*argv):
    return subprocess.run(list(argv), check=True, capture_output=True, text=True).stdout


def compile_obj(tmp, name, body):
    src = os.path.join(tmp, name)
    os.makedirs(os.path.dirname(src), exist_ok=True)
    with open(src, "w") as f:
        f.write(body)
    obj = src + ".o"
    run(CC, "-x", "c", "-O2", "-mcpu=8548", "-msoft-float", "-fno-pic", "-msdata=none", "-ffunction-sections",
        "-fdata-sections", "-fno-common", "-c", src, "-o", obj)
    return obj


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        lds = os.path.join(tmp, "image.lds")
        with open(lds, "w") as f:
            f.write(LDS)
        image = os.path.join(tmp, "image")
        run(PREFIX + "ld", "-T", lds, "-o", image, compile_obj(tmp, "image.c", IMAGE))
        for i, (what, promised, call, status, text) in enumerate(CASES):
            argv = [sys.executable, CHECK, PREFIX + "nm", image]
            if promised is not None:
                path = os.path.join(tmp, "promised%d" % i)
                with open(path, "w") as f:
                    f.write(promised)
                argv += ["--promised", path]
            if call is not None:
                argv.append(compile_obj(tmp, "mod%d.c" % i, MODULE % (call, call)))
            got = subprocess.run(argv, capture_output=True, text=True)
            report = got.stdout + got.stderr
            if got.returncode != status or text not in report:
                print("FAIL %s: status %d (want %d), report %r" % (what, got.returncode, status, report))
                failures += 1
            else:
                print("ok %s" % what)
        owners = os.path.join(tmp, "owners")
        for path, body in OBJECTS.items():
            compile_obj(owners, path, HEAD + body)
        for i, (what, objects, status, texts) in enumerate(OWNER_CASES):
            listing = os.path.join(tmp, "objects%d" % i)
            with open(listing, "w") as f:
                f.write("".join(os.path.join(owners, o) + ".o\n" for o in objects))
            got = subprocess.run([sys.executable, OWNERS, PREFIX + "nm", PREFIX + "objdump", listing],
                                 capture_output=True, text=True)
            if got.returncode != status or any(t not in got.stderr for t in texts):
                print("FAIL %s: status %d (want %d), report %r" % (what, got.returncode, status, got.stderr))
                failures += 1
            else:
                print("ok %s" % what)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
