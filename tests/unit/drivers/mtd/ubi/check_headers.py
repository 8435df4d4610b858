#!/usr/bin/python3
"""Checks every UBI header of a flash dump: magic, version, CRC (the rule is
confirmed against ubicrc32 on the first header), offsets and image sequence
shared by all PEBs, and the VID header fields' ranges. Usage: dump peb_size
vid_hdr_offset data_offset. Prints one line per fault; exits 1 on any."""
import struct
import subprocess
import sys
import tempfile
import zlib

dump, peb, vid_off, data_off = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
data = open(dump, "rb").read()
faults = []


def ubi_crc(b):
    return zlib.crc32(b) ^ 0xFFFFFFFF


def tool_crc(b):
    with tempfile.NamedTemporaryFile() as f:
        f.write(b)
        f.flush()
        out = subprocess.run(["ubicrc32", f.name], capture_output=True, text=True, check=True).stdout
    return int(out.split()[0], 16)


checked_tool = False
seqs = set()
for pnum in range(len(data) // peb):
    blk = data[pnum * peb:(pnum + 1) * peb]
    ec = blk[:64]
    if ec == b"\xff" * 64:
        if blk[vid_off:vid_off + 64] != b"\xff" * 64:
            faults.append(f"PEB {pnum}: VID header without EC header")
        continue
    magic, ver, ecnt, vo, do, seq, crc = struct.unpack(">IB3xQIII32xI", ec)
    if not checked_tool:
        if tool_crc(ec[:60]) != ubi_crc(ec[:60]):
            faults.append("CRC rule differs from ubicrc32")
        checked_tool = True
    if magic != 0x55424923 or ver != 1 or crc != ubi_crc(ec[:60]) or vo != vid_off or do != data_off:
        faults.append(f"PEB {pnum}: bad EC header")
        continue
    if ecnt > 0x7FFFFFFF:
        faults.append(f"PEB {pnum}: bad erase counter {ecnt}")
    seqs.add(seq)
    vid = blk[vid_off:vid_off + 64]
    if vid == b"\xff" * 64:
        continue
    (vmagic, vver, vtype, copy, compat, vol_id, lnum, dsize, used, pad, dcrc, sq, vcrc) = struct.unpack(
        ">IBBBBII4xIIII4xQ12xI", vid)
    if vmagic != 0x55424921 or vver != 1 or vcrc != ubi_crc(vid[:60]):
        faults.append(f"PEB {pnum}: bad VID header")
        continue
    if vtype not in (1, 2) or copy not in (0, 1):
        faults.append(f"PEB {pnum}: bad VID type or copy flag")
    if vol_id >= 128 and vol_id != 0x7FFFEFFF:
        faults.append(f"PEB {pnum}: bad vol_id {vol_id}")
    if (vol_id == 0x7FFFEFFF) != (compat == 5) and not (vol_id < 128 and compat == 0):
        faults.append(f"PEB {pnum}: bad compat {compat}")
    if (copy or vtype == 2) and dsize and ubi_crc(blk[data_off:data_off + dsize]) != dcrc:
        faults.append(f"PEB {pnum}: data CRC mismatch")
if len(seqs) > 1:
    faults.append(f"image sequence numbers differ: {sorted(seqs)}")
for f in faults:
    print(f)
sys.exit(1 if faults else 0)
