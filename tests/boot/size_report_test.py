#!/usr/bin/env python3
"""tools/size-report against a small image linked here by the board's tool
chain: objects in the build tree's layout (second-level directories, files
directly in a split directory, a top directory), an archive standing for an
embedded library, a symbol-table object, duplicate strings the linker merges
and sections the link drops. Checks each row's columns against what the
objects hold, that the total is what `size` counts, the raw and lzma sizes,
that a file that is no link map is refused, and the committed table: written
between its markers, checked against the build within its tolerance.

    size_report_test.py SIZE_REPORT
"""
import os
import re
import subprocess
import sys
import tempfile

REPORT = sys.argv[1]
CC = "powerpc-linux-gnu-gcc-12"
PREFIX = "powerpc-linux-gnu-"
OBJ_DIR = "CMakeFiles/orvek_kernel_objs.dir"

# path -> C source; the sizes below follow from these bodies.
SOURCES = {
    f"{OBJ_DIR}/fs/squashfs/block.c": """
        int squashfs_table[8] = {1};
        int squashfs_count;
        int squashfs_read(int x)
        {
            squashfs_count++;
            return x * 3 + squashfs_table[x & 7] + "SQUASHFS error: shared text"[x & 7];
        }
        int squashfs_unused(int x) { return x - 1; }
    """,
    f"{OBJ_DIR}/fs/namei.c": """
        char fs_buf[100];
        int path_walk(int x)
        {
            fs_buf[x & 63] = 1;
            return x + "SQUASHFS error: shared text"[x & 7];
        }
    """,
    f"{OBJ_DIR}/init/main.c": """
        int squashfs_read(int); int path_walk(int); int zstd_entry(int);
        extern const char kallsyms_names[];
        int kernel_start(void) { return squashfs_read(1) + path_walk(2) + zstd_entry(3) + kallsyms_names[0]; }
    """,
    "zstd/zstd_decompress.c": "int zstd_entry(int x) { return x << 2; }\n",
}
SYMBOLS = ".section .rodata\n.globl kallsyms_names\nkallsyms_names:\n.fill 100, 1, 7\n"
LDS = """
ENTRY(kernel_start)
SECTIONS {
  . = 0xc0000000;
  .text : { *(.text .text.*) }
  . = ALIGN(4096);
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.gnu.attributes) *(.eh_frame) }
}
"""


def run(*argv, **kw):
    return subprocess.run(list(argv), check=True, capture_output=True, text=True, **kw).stdout


def build(tmp):
    objs = []
    for path, body in SOURCES.items():
        src = os.path.join(tmp, path)
        os.makedirs(os.path.dirname(src), exist_ok=True)
        with open(src, "w") as f:
            f.write(body)
        obj = src + ".obj"
        run(CC, "-O2", "-mcpu=8548", "-msoft-float", "-fno-pic", "-msdata=none", "-ffunction-sections", "-fdata-sections", "-fno-common",
            "-c", src, "-o", obj)
        objs.append(obj)
    lib_obj = objs.pop()
    run(PREFIX + "ar", "rcs", os.path.join(tmp, "liborvek_zstd.a"), lib_obj)
    with open(os.path.join(tmp, "kallsyms2.S"), "w") as f:
        f.write(SYMBOLS)
    run(CC, "-c", os.path.join(tmp, "kallsyms2.S"), "-o", os.path.join(tmp, "kallsyms2.S.obj"))
    with open(os.path.join(tmp, "image.lds"), "w") as f:
        f.write(LDS)
    image = os.path.join(tmp, "image")
    # Relative object paths, as the board link has them.
    rel = [os.path.relpath(o, tmp) for o in objs] + ["kallsyms2.S.obj", "liborvek_zstd.a"]
    run(PREFIX + "ld", "-T", "image.lds", "--gc-sections", "-Map", "image.map", "-o", "image", *rel, cwd=tmp)
    return image


def symbol_sizes(image):
    out = {}
    for line in run(PREFIX + "nm", "-S", image).splitlines():
        f = line.split()
        if len(f) == 4:
            out[f[3]] = int(f[1], 16)
    return out


def rows(text):
    table = {}
    for line in text.splitlines():
        m = re.match(r"^\s*(\S.*?)\s+(-?[\d,]+)\s+(-?[\d,]+)\s+(-?[\d,]+)\s+(-?[\d,]+)\s+(-?[\d,]+)$", line)
        if m:
            table[m.group(1)] = [int(v.replace(",", "")) for v in m.groups()[1:]]
    return table


BEGIN = "<!-- size-report: begin (`make size` writes this table; `make test` checks it) -->"
END = "<!-- size-report: end -->"


def check_committed_table(tmp, image, table, check, failures):
    """--write puts the report between the markers and keeps the text
    around them; --check passes on it, fails naming a row moved past the
    tolerance (and the slack), passes within them, and refuses a document
    without markers."""
    doc = os.path.join(tmp, "size.md")
    with open(doc, "w") as f:
        f.write(f"# Sizes\n\nbefore\n\n{BEGIN}\nstale line\n{END}\n\nafter\n")
    report = [REPORT, os.path.join(tmp, "image.map"), image]
    written = subprocess.run(report + ["--write", doc], capture_output=True, text=True)
    check("--write exit status", written.returncode, 0)
    with open(doc) as f:
        text = f.read()
    check("text kept around the table", text.startswith(f"# Sizes\n\nbefore\n\n{BEGIN}\n")
          and text.endswith(f"{END}\n\nafter\n") and "stale line" not in text, True)
    check("written rows", rows(text), table)
    check("written sizes", "raw binary:" in text and "after xz --format=lzma -9:" in text, True)

    def run_check(*extra):
        return subprocess.run(report + ["--check", doc, *extra], capture_output=True, text=True)

    check("--check on the written table", run_check().returncode, 0)
    total = table["fs/squashfs"][4]
    for grown, slack, fails in ((total * 2, "0", True), (total * 2, "4096", False),
                                (total + total // 100, "0", False)):
        moved = re.sub(r"^(\s*fs/squashfs\s.*\s)[\d,]+$", lambda m: m.group(1) + f"{grown:,}", text, flags=re.M)
        with open(doc, "w") as f:
            f.write(moved)
        out = run_check("--slack", slack)
        check(f"--check with fs/squashfs at {grown} (slack {slack})", out.returncode, 1 if fails else 0)
        if fails:
            check("stale row named", f"fs/squashfs: {grown:,} committed, {total:,} built" in out.stderr, True)
    with open(doc, "w") as f:
        f.write("# no table\n")
    out = run_check()
    check("document without markers", (out.returncode, "no table between" in out.stderr), (1, True))


def main():
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got}, want {want}")

    with tempfile.TemporaryDirectory() as tmp:
        image = build(tmp)
        out = subprocess.run([REPORT, os.path.join(tmp, "image.map"), image], capture_output=True, text=True)
        check("exit status", out.returncode, 0)
        table = rows(out.stdout)
        sym = symbol_sizes(image)
        print(out.stdout)

        # (row, text, rodata, data, bss)
        want = [
            ("fs/squashfs", sym["squashfs_read"], None, sym["squashfs_table"], sym["squashfs_count"]),
            ("fs/.", sym["path_walk"], None, 0, sym["fs_buf"]),
            ("init/", sym["kernel_start"], 0, 0, 0),
            ("zstd", sym["zstd_entry"], 0, 0, 0),
            ("symbol table", 0, 100, 0, 0),
        ]
        for name, *cols in want:
            if name not in table:
                failures.append(f"no row {name}")
                continue
            for label, w, g in zip(("text", "rodata", "data", "bss"), cols, table[name]):
                if w is not None:
                    check(f"{name} {label}", g, w)
        # The dropped function counts nowhere; fs/ adds up its two rows.
        check("fs/ total", table["fs/"][4], table["fs/squashfs"][4] + table["fs/."][4])
        check("squashfs_unused kept", "squashfs_unused" in sym, False)
        # Libraries nothing links still have their row.
        check("lzma/xz row", table.get("lzma/xz"), [0, 0, 0, 0, 0])
        # The shared string is merged once; the report's total is the image's.
        if table.get("merged duplicates", [0] * 5)[1] >= 0:
            failures.append("no saving from merged strings reported")
        text, data, bss = (int(v) for v in run(PREFIX + "size", image).splitlines()[1].split()[:3])
        check("total", table["total"][4], text + data + bss)
        check("text + rodata", table["total"][0] + table["total"][1], text)
        m = re.search(r"raw binary: ([\d,]+) bytes; after xz --format=lzma -9: ([\d,]+) bytes", out.stdout)
        if not m:
            failures.append("no raw and lzma sizes")
        else:
            raw = os.path.join(tmp, "image.bin")
            run(PREFIX + "objcopy", "-O", "binary", image, raw)
            check("raw size", int(m.group(1).replace(",", "")), os.path.getsize(raw))
            packed = subprocess.run(["xz", "--format=lzma", "-9", "-c", raw], check=True, capture_output=True).stdout
            check("lzma size", int(m.group(2).replace(",", "")), len(packed))

        bad = subprocess.run([REPORT, image, image], capture_output=True, text=True)
        check("non-map exit status", bad.returncode, 1)
        check("non-map message", "is not a link map" in bad.stderr, True)
        missing = subprocess.run([REPORT, os.path.join(tmp, "none.map"), image], capture_output=True, text=True)
        check("missing map exit status", missing.returncode, 1)

        check_committed_table(tmp, image, table, check, failures)

    for f in failures:
        print("size_report_test:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
