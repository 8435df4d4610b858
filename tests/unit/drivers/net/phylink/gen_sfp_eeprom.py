#!/usr/bin/env python3
"""Writes the SFP module identification records of the SFP decoder tests.

Each record is the 96-byte base and extended ID area of a module EEPROM at
address 0x50, laid out field by field as SFF-8472 defines it, with both check
codes computed. The output is a C++ header with one array entry per record.
"""
import sys

# SFF-8472 base ID fields (offset, length) of address 0x50.
BASE = {
    "identifier": (0, 1), "ext_identifier": (1, 1), "connector": (2, 1),
    "compliance_10ge": (3, 1), "sonet_1": (4, 1), "sonet_2": (5, 1),
    "compliance_eth": (6, 1), "fc_link_length": (7, 1), "cable_tech": (8, 1),
    "fc_media": (9, 1), "fc_speed": (10, 1), "encoding": (11, 1),
    "br_nominal": (12, 1), "rate_id": (13, 1), "length_smf_km": (14, 1),
    "length_smf": (15, 1), "length_om2": (16, 1), "length_om1": (17, 1),
    "length_om4": (18, 1), "length_om3": (19, 1), "vendor_name": (20, 16),
    "ext_compliance": (36, 1), "vendor_oui": (37, 3), "vendor_pn": (40, 16),
    "vendor_rev": (56, 4), "cable_spec": (60, 1), "cable_spec_2": (61, 1),
    "fc_speed_2": (62, 1), "cc_base": (63, 1),
    # Extended ID fields.
    "options": (64, 2), "br_max": (66, 1), "br_min": (67, 1),
    "vendor_sn": (68, 16), "date_code": (84, 8), "diag_type": (92, 1),
    "enhanced_options": (93, 1), "sff8472_compliance": (94, 1), "cc_ext": (95, 1),
}

# Bits of the compliance bytes.
ETH_1000SX, ETH_1000LX, ETH_1000CX, ETH_1000T = 1 << 0, 1 << 1, 1 << 2, 1 << 3
ETH_100LX, ETH_100FX, ETH_BX10, ETH_PX = 1 << 4, 1 << 5, 1 << 6, 1 << 7
GE10_SR, GE10_LR, GE10_LRM, GE10_ER = 1 << 4, 1 << 5, 1 << 6, 1 << 7
CABLE_PASSIVE, CABLE_ACTIVE = 1 << 2, 1 << 3
FC_100, FC_200, FC_400 = 1 << 0, 1 << 2, 1 << 4
SPEC_APPENDIX_E, SPEC_LIMITING = 1 << 0, 1 << 2
# SFF-8024 identifiers and connectors.
ID_SFP, ID_DWDM_SFP = 0x03, 0x0b
CONN_SC, CONN_LC, CONN_MPO_1X12 = 0x01, 0x07, 0x0c
CONN_COPPER_PIGTAIL, CONN_RJ45, CONN_UNSPEC = 0x21, 0x22, 0x00

RECORDS = [
    ("sx_1000", dict(compliance_eth=ETH_1000SX, connector=CONN_LC, br_nominal=13)),
    ("lx_1000", dict(compliance_eth=ETH_1000LX, connector=CONN_LC, br_nominal=13)),
    ("copper_1000t", dict(compliance_eth=ETH_1000T, connector=CONN_RJ45, br_nominal=13)),
    ("copper_1000t_unspec", dict(compliance_eth=ETH_1000T, connector=CONN_UNSPEC, br_nominal=13)),
    ("lr_10g", dict(compliance_10ge=GE10_LR, connector=CONN_LC, br_nominal=103)),
    ("all_10g", dict(compliance_10ge=GE10_SR | GE10_LR | GE10_LRM | GE10_ER, connector=CONN_LC,
                     br_nominal=103)),
    ("bx10_1300", dict(compliance_eth=ETH_BX10, connector=CONN_LC, br_nominal=13)),
    ("bx10_1300_passive", dict(compliance_eth=ETH_BX10, cable_tech=CABLE_PASSIVE, connector=CONN_LC,
                               br_nominal=13)),
    ("px_100", dict(compliance_eth=ETH_PX, connector=CONN_SC, br_nominal=1)),
    ("fx_100", dict(compliance_eth=ETH_100FX, connector=CONN_SC, br_nominal=1)),
    ("dac_passive_10g", dict(cable_tech=CABLE_PASSIVE, cable_spec=SPEC_APPENDIX_E,
                             connector=CONN_COPPER_PIGTAIL, br_nominal=103)),
    ("dac_active_255", dict(cable_tech=CABLE_ACTIVE, connector=CONN_COPPER_PIGTAIL, br_nominal=255,
                            br_max=41, br_min=2)),
    ("active_limiting", dict(cable_tech=CABLE_ACTIVE, cable_spec=SPEC_LIMITING,
                             connector=CONN_COPPER_PIGTAIL)),
    ("ext_2500t", dict(ext_compliance=30, connector=CONN_RJ45)),
    ("ext_5gt", dict(ext_compliance=29, connector=CONN_RJ45)),
    ("ext_10gt", dict(ext_compliance=28, connector=CONN_RJ45)),
    ("ext_10gt_dwdm", dict(identifier=ID_DWDM_SFP, ext_compliance=22, connector=CONN_LC)),
    ("ext_unknown", dict(ext_compliance=0x7f, connector=CONN_LC, br_nominal=13)),
    ("ext_25g_sr", dict(ext_compliance=1, connector=CONN_LC, br_nominal=255, br_max=103, br_min=0)),
    ("ext_25g_sr_slow", dict(ext_compliance=1, connector=CONN_LC, br_nominal=103)),
    ("ext_code2", dict(ext_compliance=2, connector=CONN_MPO_1X12)),
    ("ext_code3", dict(ext_compliance=3, connector=CONN_LC)),
    ("ext_code11", dict(ext_compliance=11, connector=CONN_COPPER_PIGTAIL)),
    ("ext_code13", dict(ext_compliance=13, connector=CONN_COPPER_PIGTAIL)),
    ("fc_200", dict(fc_speed=FC_200, connector=0x55, br_nominal=21)),
    ("fc_400", dict(fc_speed=FC_400, connector=CONN_LC, br_nominal=42)),
    ("rate_only_2500", dict(connector=CONN_LC, br_nominal=25)),
    ("rate_only_1250_margins", dict(connector=CONN_LC, br_nominal=12, br_max=5, br_min=5)),
    ("nothing", dict()),
]


def record(fields):
    data = bytearray(96)
    data[0] = ID_SFP
    values = dict(vendor_name=b"ORVEK-TEST", vendor_pn=b"PN-1", vendor_rev=b"A",
                  vendor_sn=b"SN0001", date_code=b"26123000", sff8472_compliance=0x08)
    values.update(fields)
    for name, value in values.items():
        off, length = BASE[name]
        if isinstance(value, bytes):
            data[off:off + length] = value.ljust(length, b" ")[:length]
        else:
            data[off:off + length] = value.to_bytes(length, "big")
    data[63] = sum(data[0:63]) & 0xff
    data[95] = sum(data[64:95]) & 0xff
    return bytes(data)


def main():
    out = ["// Generated by gen_sfp_eeprom.py: SFP identification records.", "#pragma once", "",
           "struct sfp_test_record {", "    const char* name;", "    unsigned char data[96];", "};", "",
           "inline const sfp_test_record sfp_test_records[] = {"]
    for name, fields in RECORDS:
        data = record(fields)
        rows = ", ".join("0x%02x" % b for b in data)
        out.append('    {"%s", {%s}},' % (name, rows))
    out.append("};")
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
