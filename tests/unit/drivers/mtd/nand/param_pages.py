#!/usr/bin/python3
# Writes the parameter pages of the chips the scan tests put on the chip
# model: ONFI pages (three copies, optionally followed by an extended page)
# and JEDEC pages (three copies), with the CRC-16 of the standards computed
# by crcmod (polynomial 0x8005, seed 0x4F4E, no reflection). Figures are
# those of the chips' datasheets.
import struct
import sys

import crcmod

crc16 = crcmod.mkCrcFun(0x18005, initCrc=0x4F4E, rev=False, xorOut=0)


def text(s, n):
    return s.encode().ljust(n, b' ')[:n]


def onfi_page(rev, features, optcmds, maker, model, page, spare, ppb, blocks, luns, ecc_bits,
              interleave=0, sdr_modes=0x3f, tprog=600, tbers=3000, tr=25, tccs=100,
              nvddr_modes=0, nvddr_features=0, vendor_rev=1, vendor=b'', ext_len=0, copies=3):
    p = bytearray(256)
    p[0:4] = b'ONFI'
    struct.pack_into('<HHH', p, 4, rev, features, optcmds)
    struct.pack_into('<H', p, 12, ext_len)
    p[14] = copies
    p[32:44] = text(maker, 12)
    p[44:64] = text(model, 20)
    struct.pack_into('<IH', p, 80, page, spare)
    struct.pack_into('<II', p, 92, ppb, blocks)
    p[100] = luns
    p[102] = 1
    p[112] = ecc_bits
    p[113] = interleave
    struct.pack_into('<H', p, 129, sdr_modes)
    struct.pack_into('<HHHH', p, 133, tprog, tbers, tr, tccs)
    p[141] = nvddr_modes
    p[143] = nvddr_features
    struct.pack_into('<H', p, 164, vendor_rev)
    p[166:166 + len(vendor)] = vendor
    struct.pack_into('<H', p, 254, crc16(bytes(p[:254])))
    return bytes(p)


def onfi_ext_page(sections):
    # sections: list of (type, data); each padded to 16-byte units
    body = b''
    desc = bytearray(16)
    for i, (t, data) in enumerate(sections):
        units = (len(data) + 15) // 16
        desc[2 * i] = t
        desc[2 * i + 1] = units
        body += data.ljust(units * 16, b'\0')
    e = bytearray(32) + body
    e[2:6] = b'EPPS'
    e[16:32] = desc
    struct.pack_into('<H', e, 0, crc16(bytes(e[2:])))
    return bytes(e)


def jedec_page(maker, model, page, spare, ppb, blocks, ecc_bits, codeword, rev=0x0002):
    p = bytearray(512)
    p[0:4] = b'JESD'
    struct.pack_into('<HHH', p, 4, rev, 0, 0x0002)
    p[32:44] = text(maker, 12)
    p[44:64] = text(model, 20)
    struct.pack_into('<IH', p, 80, page, spare)
    struct.pack_into('<II', p, 92, ppb, blocks)
    p[100] = 1
    p[102] = 1
    p[104] = 1
    p[211] = ecc_bits
    p[212] = codeword
    struct.pack_into('<H', p, 510, crc16(bytes(p[:510])))
    return bytes(p)


def three(page):
    return page * 3


CHIPS = {
    # Micron 2 Gb, 4-bit ECC required, read cache and features.
    'mt29f2g08abaea': three(onfi_page(0x0002, 0x0018, 0x0006, 'MICRON', 'MT29F2G08ABAEAWP',
                                      2048, 64, 64, 2048, 1, 4, interleave=1)),
    # Micron 2 Gb with 8-bit on-die ECC.
    'mt29f2g08abaga': three(onfi_page(0x0002, 0x0018, 0x0006, 'MICRON', 'MT29F2G08ABAGAWP',
                                      2048, 128, 64, 2048, 1, 8, interleave=1)),
    # Micron 1 Gb with 4-bit on-die ECC (optional).
    'mt29f1g08abade': three(onfi_page(0x0002, 0x0018, 0x0006, 'MICRON', 'MT29F1G08ABADAWP',
                                      2048, 64, 64, 1024, 1, 4)),
    # A Micron page whose revision field is 0 (ONFI 1.0 by the maker's fix-up).
    'micron_rev0': three(onfi_page(0x0000, 0x0018, 0x0006, 'MICRON', 'MT29F1G08ABAFA',
                                   2048, 64, 64, 1024, 1, 1)),
    # Macronix 1 Gb, read-retry and randomizer not offered.
    'mx30lf1g18ac': three(onfi_page(0x0002, 0x0018, 0x0004, 'MACRONIX', 'MX30LF1G18AC',
                                    2048, 64, 64, 1024, 1, 4, sdr_modes=0x1f)),
    # Macronix 1 Gb with read-retry in the reliability byte.
    'mx30lf1g28ac': three(onfi_page(0x0002, 0x0018, 0x0004, 'MACRONIX', 'MX30LF1G28AC',
                                    2048, 64, 64, 1024, 1, 4, sdr_modes=0x1f, vendor=b'\0\x01')),
    # Macronix 1 Gb offering read-retry and the randomizer.
    'mx30lf1g28ac_rand': three(onfi_page(0x0002, 0x0018, 0x0004, 'MACRONIX', 'MX30LF1G28AC',
                                         2048, 64, 64, 1024, 1, 4, sdr_modes=0x1f, vendor=b'\0\x03')),
    # Spansion 1 Gb, 1-bit ECC.
    's34ml01g1': three(onfi_page(0x0002, 0x0010, 0x0004, 'SPANSION', 'S34ML01G100TF100',
                                 2048, 64, 64, 1024, 1, 1, sdr_modes=0x1f, tprog=700, tbers=10000)),
    # Hynix 1 Gb; its page omits mode 0 from the SDR set.
    'h27u1g8f2b': three(onfi_page(0x0002, 0x0010, 0x0004, 'HYNIX', 'H27U1G8F2BTR-BC',
                                  2048, 64, 64, 1024, 1, 1, sdr_modes=0x1e)),
    # A page reporting 96 pages per block and 4100 blocks.
    'odd_geometry': three(onfi_page(0x0002, 0, 0, 'TEST', 'ODD GEOMETRY', 2048, 64, 96, 4100, 1, 1)),
    # ONFI 2.1 with its ECC requirement in the extended page: 40 bits per 1 KiB.
    'onfi_ext': three(onfi_page(0x000e, 0x0080, 0x0004, 'TEST', 'EXTENDED', 8192, 640, 256, 2048, 1,
                                0xff, ext_len=4)) +
                onfi_ext_page([(1, bytes(16)), (2, bytes([40, 10]) + bytes(14))]),
    # ONFI 1.0 with ECC bits 0xff and the extended-page feature bit.
    'onfi10_noecc': three(onfi_page(0x0002, 0x0080, 0x0004, 'TEST', 'ONFI10', 2048, 64, 64, 1024, 1,
                                    0xff, ext_len=3)),
    # NV-DDR modes 0-3 offered next to SDR modes 0-5.
    'nvddr': three(onfi_page(0x0004, 0x0020, 0x0004, 'TEST', 'NVDDR', 2048, 64, 64, 1024, 1, 4,
                             nvddr_modes=0x0f, nvddr_features=1)),
    # An empty SDR mode set.
    'no_modes': three(onfi_page(0x0002, 0, 0x0004, 'TEST', 'NO MODES', 2048, 64, 64, 1024, 1, 4,
                                sdr_modes=0)),
    # JEDEC pages: a valid codeword size (2^10) and a too small one (2^8).
    'jedec': three(jedec_page('TEST', 'JEDEC CHIP', 4096, 224, 64, 1024, 40, 10)),
    'jedec_cw8': three(jedec_page('TEST', 'JEDEC CW8', 4096, 224, 64, 1024, 40, 8)),
}

if __name__ == '__main__':
    out = sys.argv[1]
    for name, data in CHIPS.items():
        with open(f'{out}/{name}.param', 'wb') as f:
            f.write(data)
