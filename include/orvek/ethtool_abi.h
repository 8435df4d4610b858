/*
 * The user-space records and numbers of the ethtool interface on this board:
 * the SIOCETHTOOL command words and their records (host byte order, every
 * record starting with its command word), the link-mode numbers, and the
 * message, attribute and flag numbers of the "ethtool" generic-netlink
 * family. Plain C with no includes, so that the kernel and the board's user
 * programs read the same layouts.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

/* 64-bit fields are 8-byte aligned on every target (the host's 32-bit ABI
 * would otherwise align them to 4). */
typedef unsigned long long ethtool_abi_u64 __attribute__((aligned(8)));

/* Command words (the first u32 of every SIOCETHTOOL record). */
enum {
    /* The numbers are part of the user-space ABI: programs already built carry them, so a value
       may be added but not changed or reused. In most of the list a G name reads a setting and the
       S name beside it writes it. */
    ETHTOOL_GSET = 0x01,
    ETHTOOL_SSET = 0x02,
    ETHTOOL_GDRVINFO = 0x03,
    ETHTOOL_GREGS = 0x04,
    ETHTOOL_GWOL = 0x05,
    ETHTOOL_SWOL = 0x06,
    ETHTOOL_GMSGLVL = 0x07,
    ETHTOOL_SMSGLVL = 0x08,
    ETHTOOL_NWAY_RST = 0x09,
    ETHTOOL_GLINK = 0x0a,
    ETHTOOL_GEEPROM = 0x0b,
    ETHTOOL_SEEPROM = 0x0c,
    /* 0x0d has no name here; the list goes from 0x0c straight to 0x0e, so a table indexed by
       command word needs an empty slot for it. */
    ETHTOOL_GCOALESCE = 0x0e,
    ETHTOOL_SCOALESCE = 0x0f,
    ETHTOOL_GRINGPARAM = 0x10,
    ETHTOOL_SRINGPARAM = 0x11,
    ETHTOOL_GPAUSEPARAM = 0x12,
    ETHTOOL_SPAUSEPARAM = 0x13,
    ETHTOOL_GRXCSUM = 0x14,
    ETHTOOL_SRXCSUM = 0x15,
    ETHTOOL_GTXCSUM = 0x16,
    ETHTOOL_STXCSUM = 0x17,
    ETHTOOL_GSG = 0x18,
    ETHTOOL_SSG = 0x19,
    ETHTOOL_TEST = 0x1a,
    ETHTOOL_GSTRINGS = 0x1b,
    ETHTOOL_PHYS_ID = 0x1c,
    ETHTOOL_GSTATS = 0x1d,
    ETHTOOL_GTSO = 0x1e,
    ETHTOOL_STSO = 0x1f,
    ETHTOOL_GPERMADDR = 0x20,
    ETHTOOL_GUFO = 0x21,
    ETHTOOL_SUFO = 0x22,
    ETHTOOL_GGSO = 0x23,
    ETHTOOL_SGSO = 0x24,
    ETHTOOL_GFLAGS = 0x25,
    ETHTOOL_SFLAGS = 0x26,
    ETHTOOL_GPFLAGS = 0x27,
    ETHTOOL_SPFLAGS = 0x28,
    /* GRXFH and SRXFH deal with the header fields that are hashed and travel in struct
       ethtool_rxnfc. The hash table and key have their own commands, 0x38/0x39 and 0x46/0x47, with
       their own records. */
    ETHTOOL_GRXFH = 0x29,
    ETHTOOL_SRXFH = 0x2a,
    ETHTOOL_GGRO = 0x2b,
    ETHTOOL_SGRO = 0x2c,
    ETHTOOL_GRXRINGS = 0x2d,
    ETHTOOL_GRXCLSRLCNT = 0x2e,
    ETHTOOL_GRXCLSRULE = 0x2f,
    ETHTOOL_GRXCLSRLALL = 0x30,
    ETHTOOL_SRXCLSRLDEL = 0x31,
    ETHTOOL_SRXCLSRLINS = 0x32,
    ETHTOOL_FLASHDEV = 0x33,
    ETHTOOL_RESET = 0x34,
    ETHTOOL_SRXNTUPLE = 0x35,
    ETHTOOL_GRXNTUPLE = 0x36,
    ETHTOOL_GSSET_INFO = 0x37,
    ETHTOOL_GRXFHINDIR = 0x38,
    ETHTOOL_SRXFHINDIR = 0x39,
    ETHTOOL_GFEATURES = 0x3a,
    ETHTOOL_SFEATURES = 0x3b,
    ETHTOOL_GCHANNELS = 0x3c,
    ETHTOOL_SCHANNELS = 0x3d,
    ETHTOOL_SET_DUMP = 0x3e,
    ETHTOOL_GET_DUMP_FLAG = 0x3f,
    ETHTOOL_GET_DUMP_DATA = 0x40,
    ETHTOOL_GET_TS_INFO = 0x41,
    ETHTOOL_GMODULEINFO = 0x42,
    ETHTOOL_GMODULEEEPROM = 0x43,
    ETHTOOL_GEEE = 0x44,
    ETHTOOL_SEEE = 0x45,
    ETHTOOL_GRSSH = 0x46,
    ETHTOOL_SRSSH = 0x47,
    ETHTOOL_GTUNABLE = 0x48,
    ETHTOOL_STUNABLE = 0x49,
    /* 0x4a and the 0x4e/0x4f pair address the PHY rather than the MAC device. The PHY tunables
       reuse struct ethtool_tunable, but with their own id numbers. */
    ETHTOOL_GPHYSTATS = 0x4a,
    /* Wraps another command: the record's sub_command names it and a bitmap selects the queues it
       is applied to. */
    ETHTOOL_PERQUEUE = 0x4b,
    /* These two supersede 0x01/0x02, whose single u32 mode masks have room for link modes 0 to 31
       and no more. */
    ETHTOOL_GLINKSETTINGS = 0x4c,
    ETHTOOL_SLINKSETTINGS = 0x4d,
    ETHTOOL_PHY_GTUNABLE = 0x4e,
    ETHTOOL_PHY_STUNABLE = 0x4f,
    ETHTOOL_GFECPARAM = 0x50,
    ETHTOOL_SFECPARAM = 0x51,
};

/* Sizes of names and fixed fields. */
enum {
    /* Names in string replies sit in fixed slots of this size, so name i starts at byte 32 * i of
       the data; name 3, for example, starts at 96. */
    ETH_GSTRING_LEN = 32,
    ETHTOOL_FWVERS_LEN = 32,
    ETHTOOL_BUSINFO_LEN = 32,
    ETHTOOL_EROMVERS_LEN = 32,
    ETHTOOL_FLASH_MAX_FILENAME = 128,
    SOPASS_MAX = 6,
    /* Must stay a multiple of 32, because the per-queue record divides it by 32 to size its
       bitmap: 4096 / 32 = 128 words, or 512 bytes. Changing it changes that record's layout. */
    MAX_NUM_QUEUE = 4096,
    /* Two words hold 64 feature bits. A full feature read therefore takes 8 + 2 * 16 = 40 bytes
       and a full write 8 + 2 * 8 = 24. */
    ETHTOOL_DEV_FEATURE_WORDS = 2,
    /* The 102 link modes rounded up to whole u32 words: 102 / 32 leaves a remainder, so 4 words
       with 128 bits. Modes up to number 127 fit; number 128 would need a fifth word and a larger
       user buffer. */
    ETHTOOL_LINK_MODE_MASK_NU32 = 4,
};

/* Link modes: bit numbers of the link-mode bitmaps (102 modes). */
enum ethtool_link_mode_bit_indices {
    /* Mode n is bit n % 32 of word n / 32. 2500baseT (47), for instance, is bit 15 of word 1. The
       numbers follow no order of speed, so code must not compare them to rank modes. */
    ETHTOOL_LINK_MODE_10baseT_Half_BIT = 0,
    ETHTOOL_LINK_MODE_10baseT_Full_BIT = 1,
    ETHTOOL_LINK_MODE_100baseT_Half_BIT = 2,
    ETHTOOL_LINK_MODE_100baseT_Full_BIT = 3,
    ETHTOOL_LINK_MODE_1000baseT_Half_BIT = 4,
    ETHTOOL_LINK_MODE_1000baseT_Full_BIT = 5,
    /* Not a speed: 6 to 11, 13, 14 and 16 describe autonegotiation, connectors, pause and
       backplane in the same bitmap. A search for the fastest mode has to pass over such bits, as
       well as the FEC bits further down. */
    ETHTOOL_LINK_MODE_Autoneg_BIT = 6,
    ETHTOOL_LINK_MODE_TP_BIT = 7,
    ETHTOOL_LINK_MODE_AUI_BIT = 8,
    ETHTOOL_LINK_MODE_MII_BIT = 9,
    ETHTOOL_LINK_MODE_FIBRE_BIT = 10,
    ETHTOOL_LINK_MODE_BNC_BIT = 11,
    ETHTOOL_LINK_MODE_10000baseT_Full_BIT = 12,
    ETHTOOL_LINK_MODE_Pause_BIT = 13,
    ETHTOOL_LINK_MODE_Asym_Pause_BIT = 14,
    ETHTOOL_LINK_MODE_2500baseX_Full_BIT = 15,
    ETHTOOL_LINK_MODE_Backplane_BIT = 16,
    ETHTOOL_LINK_MODE_1000baseKX_Full_BIT = 17,
    ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT = 18,
    ETHTOOL_LINK_MODE_10000baseKR_Full_BIT = 19,
    ETHTOOL_LINK_MODE_10000baseR_FEC_BIT = 20,
    ETHTOOL_LINK_MODE_20000baseMLD2_Full_BIT = 21,
    ETHTOOL_LINK_MODE_20000baseKR2_Full_BIT = 22,
    ETHTOOL_LINK_MODE_40000baseKR4_Full_BIT = 23,
    ETHTOOL_LINK_MODE_40000baseCR4_Full_BIT = 24,
    ETHTOOL_LINK_MODE_40000baseSR4_Full_BIT = 25,
    ETHTOOL_LINK_MODE_40000baseLR4_Full_BIT = 26,
    ETHTOOL_LINK_MODE_56000baseKR4_Full_BIT = 27,
    ETHTOOL_LINK_MODE_56000baseCR4_Full_BIT = 28,
    ETHTOOL_LINK_MODE_56000baseSR4_Full_BIT = 29,
    ETHTOOL_LINK_MODE_56000baseLR4_Full_BIT = 30,
    /* The last mode that fits in a single u32 mask. It is the top bit, so a test needs an unsigned
       shift; from the next mode on, a word index is required. */
    ETHTOOL_LINK_MODE_25000baseCR_Full_BIT = 31,
    ETHTOOL_LINK_MODE_25000baseKR_Full_BIT = 32,
    ETHTOOL_LINK_MODE_25000baseSR_Full_BIT = 33,
    ETHTOOL_LINK_MODE_50000baseCR2_Full_BIT = 34,
    ETHTOOL_LINK_MODE_50000baseKR2_Full_BIT = 35,
    ETHTOOL_LINK_MODE_100000baseKR4_Full_BIT = 36,
    ETHTOOL_LINK_MODE_100000baseSR4_Full_BIT = 37,
    ETHTOOL_LINK_MODE_100000baseCR4_Full_BIT = 38,
    ETHTOOL_LINK_MODE_100000baseLR4_ER4_Full_BIT = 39,
    ETHTOOL_LINK_MODE_50000baseSR2_Full_BIT = 40,
    ETHTOOL_LINK_MODE_1000baseX_Full_BIT = 41,
    ETHTOOL_LINK_MODE_10000baseCR_Full_BIT = 42,
    ETHTOOL_LINK_MODE_10000baseSR_Full_BIT = 43,
    ETHTOOL_LINK_MODE_10000baseLR_Full_BIT = 44,
    ETHTOOL_LINK_MODE_10000baseLRM_Full_BIT = 45,
    ETHTOOL_LINK_MODE_10000baseER_Full_BIT = 46,
    ETHTOOL_LINK_MODE_2500baseT_Full_BIT = 47,
    ETHTOOL_LINK_MODE_5000baseT_Full_BIT = 48,
    /* FEC modes are link modes too, at 49 to 51 and, apart from them, 74. They differ from the
       ETHTOOL_FEC_ bits of the ioctl record and need a translation by name, not by a shift: RS is
       bit 3 there and 50 here, LLRS is bit 5 there and 74 here. */
    ETHTOOL_LINK_MODE_FEC_NONE_BIT = 49,
    ETHTOOL_LINK_MODE_FEC_RS_BIT = 50,
    ETHTOOL_LINK_MODE_FEC_BASER_BIT = 51,
    ETHTOOL_LINK_MODE_50000baseKR_Full_BIT = 52,
    ETHTOOL_LINK_MODE_50000baseSR_Full_BIT = 53,
    ETHTOOL_LINK_MODE_50000baseCR_Full_BIT = 54,
    ETHTOOL_LINK_MODE_50000baseLR_ER_FR_Full_BIT = 55,
    ETHTOOL_LINK_MODE_50000baseDR_Full_BIT = 56,
    ETHTOOL_LINK_MODE_100000baseKR2_Full_BIT = 57,
    ETHTOOL_LINK_MODE_100000baseSR2_Full_BIT = 58,
    ETHTOOL_LINK_MODE_100000baseCR2_Full_BIT = 59,
    ETHTOOL_LINK_MODE_100000baseLR2_ER2_FR2_Full_BIT = 60,
    ETHTOOL_LINK_MODE_100000baseDR2_Full_BIT = 61,
    ETHTOOL_LINK_MODE_200000baseKR4_Full_BIT = 62,
    ETHTOOL_LINK_MODE_200000baseSR4_Full_BIT = 63,
    /* First bit of the third word; 800000baseDR8_2 (96) is likewise the first bit of the fourth. */
    ETHTOOL_LINK_MODE_200000baseLR4_ER4_FR4_Full_BIT = 64,
    ETHTOOL_LINK_MODE_200000baseDR4_Full_BIT = 65,
    ETHTOOL_LINK_MODE_200000baseCR4_Full_BIT = 66,
    ETHTOOL_LINK_MODE_100baseT1_Full_BIT = 67,
    ETHTOOL_LINK_MODE_1000baseT1_Full_BIT = 68,
    ETHTOOL_LINK_MODE_400000baseKR8_Full_BIT = 69,
    ETHTOOL_LINK_MODE_400000baseSR8_Full_BIT = 70,
    ETHTOOL_LINK_MODE_400000baseLR8_ER8_FR8_Full_BIT = 71,
    ETHTOOL_LINK_MODE_400000baseDR8_Full_BIT = 72,
    ETHTOOL_LINK_MODE_400000baseCR8_Full_BIT = 73,
    ETHTOOL_LINK_MODE_FEC_LLRS_BIT = 74,
    ETHTOOL_LINK_MODE_100000baseKR_Full_BIT = 75,
    ETHTOOL_LINK_MODE_100000baseSR_Full_BIT = 76,
    ETHTOOL_LINK_MODE_100000baseLR_ER_FR_Full_BIT = 77,
    ETHTOOL_LINK_MODE_100000baseCR_Full_BIT = 78,
    ETHTOOL_LINK_MODE_100000baseDR_Full_BIT = 79,
    ETHTOOL_LINK_MODE_200000baseKR2_Full_BIT = 80,
    ETHTOOL_LINK_MODE_200000baseSR2_Full_BIT = 81,
    ETHTOOL_LINK_MODE_200000baseLR2_ER2_FR2_Full_BIT = 82,
    ETHTOOL_LINK_MODE_200000baseDR2_Full_BIT = 83,
    ETHTOOL_LINK_MODE_200000baseCR2_Full_BIT = 84,
    ETHTOOL_LINK_MODE_400000baseKR4_Full_BIT = 85,
    ETHTOOL_LINK_MODE_400000baseSR4_Full_BIT = 86,
    ETHTOOL_LINK_MODE_400000baseLR4_ER4_FR4_Full_BIT = 87,
    ETHTOOL_LINK_MODE_400000baseDR4_Full_BIT = 88,
    ETHTOOL_LINK_MODE_400000baseCR4_Full_BIT = 89,
    ETHTOOL_LINK_MODE_100baseFX_Half_BIT = 90,
    ETHTOOL_LINK_MODE_100baseFX_Full_BIT = 91,
    ETHTOOL_LINK_MODE_10baseT1L_Full_BIT = 92,
    ETHTOOL_LINK_MODE_800000baseCR8_Full_BIT = 93,
    ETHTOOL_LINK_MODE_800000baseKR8_Full_BIT = 94,
    ETHTOOL_LINK_MODE_800000baseDR8_Full_BIT = 95,
    ETHTOOL_LINK_MODE_800000baseDR8_2_Full_BIT = 96,
    ETHTOOL_LINK_MODE_800000baseSR8_Full_BIT = 97,
    ETHTOOL_LINK_MODE_800000baseVR8_Full_BIT = 98,
    ETHTOOL_LINK_MODE_10baseT1S_Full_BIT = 99,
    ETHTOOL_LINK_MODE_10baseT1S_Half_BIT = 100,
    ETHTOOL_LINK_MODE_10baseT1S_P2MP_Half_BIT = 101,
    /* One past the last mode, so it is a count and not a mode. It has to grow with every mode
       appended, and ETHTOOL_LINK_MODE_MASK_NU32 has to stay large enough for it. */
    __ETHTOOL_LINK_MODE_MASK_NBITS = 102,
};

/* Duplex, port, autonegotiation and MDI-X values. */
enum {
    /* Several independent number spaces share this enum, so equal values mean different things:
       0x00 is half duplex, a twisted-pair port, an internal transceiver, autonegotiation off or an
       invalid MDI state, depending on the field. The values fit the unsigned char fields of the
       link records. */
    DUPLEX_HALF = 0x00,
    DUPLEX_FULL = 0x01,
    DUPLEX_UNKNOWN = 0xff,
    PORT_TP = 0x00,
    PORT_AUI = 0x01,
    PORT_MII = 0x02,
    PORT_FIBRE = 0x03,
    PORT_BNC = 0x04,
    PORT_DA = 0x05,
    /* PORT_NONE says that there is no port, while PORT_OTHER says that there is one of a kind not
       listed. Neither continues the run 0x00 to 0x05. */
    PORT_NONE = 0xef,
    PORT_OTHER = 0xff,
    XCVR_INTERNAL = 0x00,
    XCVR_EXTERNAL = 0x01,
    AUTONEG_DISABLE = 0x00,
    AUTONEG_ENABLE = 0x01,
    ETH_TP_MDI_INVALID = 0x00,
    ETH_TP_MDI = 0x01,
    ETH_TP_MDI_X = 0x02,
    ETH_TP_MDI_AUTO = 0x03,
};
/* A macro because the value does not fit an int, which an enumeration constant must do in standard
   C. In the legacy record it is spread over both speed halves, 0xffff in each. As a macro it is
   also not scoped by the namespace. */
#define SPEED_UNKNOWN 0xffffffffu

/* String-set ids. */
enum ethtool_stringset {
    /* The ids also serve as bit numbers in the sset_mask of struct ethtool_sset_info, so id 4 is
       asked for with mask 0x10. */
    ETH_SS_TEST = 0,
    ETH_SS_STATS = 1,
    ETH_SS_PRIV_FLAGS = 2,
    ETH_SS_NTUPLE_FILTERS = 3,
    ETH_SS_FEATURES = 4,
    ETH_SS_RSS_HASH_FUNCS = 5,
    ETH_SS_TUNABLES = 6,
    ETH_SS_PHY_STATS = 7,
    ETH_SS_PHY_TUNABLES = 8,
    ETH_SS_LINK_MODES = 9,
    ETH_SS_MSG_CLASSES = 10,
    ETH_SS_WOL_MODES = 11,
    ETH_SS_SOF_TIMESTAMPING = 12,
    ETH_SS_TS_TX_TYPES = 13,
    ETH_SS_TS_RX_FILTERS = 14,
    ETH_SS_UDP_TUNNEL_TYPES = 15,
    /* Names the statistics groups themselves. The next four sets name the counters inside the
       groups, in the order of the ETHTOOL_STATS_ numbers: set id = group number + 17, so RMON (3)
       uses set 20. */
    ETH_SS_STATS_STD = 16,
    ETH_SS_STATS_ETH_PHY = 17,
    ETH_SS_STATS_ETH_MAC = 18,
    ETH_SS_STATS_ETH_CTRL = 19,
    ETH_SS_STATS_RMON = 20,
    /* Count of the sets, 0 to 20, and therefore the first id that is out of range. It must stay at
       or below 64, the width of sset_mask. */
    ETH_SS_COUNT = 21,
};

/* Value record (8 bytes): message level, link, flags, reset and the like. */
struct ethtool_cmd_value {
    /* One record serves both directions: a set command takes data from the user, a get command
       returns it there. The meaning of data depends entirely on cmd. */
    unsigned int cmd;
    unsigned int data;
};

/* Legacy link settings (44 bytes, 0x01/0x02). */
struct ethtool_cmd {
    unsigned int cmd;
    /* This mask, advertising and lp_advertising are one u32 wide, so a mode such as 2500baseT (47)
       cannot be shown in this record. */
    unsigned int supported;
    unsigned int advertising;
    /* Low 16 bits of the speed in Mb/s; speed_hi holds the high 16. 100000 Mb/s is 0x186a0, stored
       as speed 0x86a0 (34464) and speed_hi 1. Reading speed alone gives a wrong number above
       65535. */
    unsigned short speed;
    unsigned char duplex;
    unsigned char port;
    unsigned char phy_address;
    unsigned char transceiver;
    unsigned char autoneg;
    unsigned char mdio_support;
    unsigned int maxtxpkt;
    unsigned int maxrxpkt;
    unsigned short speed_hi;
    /* The state in use, while eth_tp_mdix_ctrl holds the setting asked for. ETH_TP_MDI_AUTO makes
       sense as a setting, not as a state. */
    unsigned char eth_tp_mdix;
    unsigned char eth_tp_mdix_ctrl;
    unsigned int lp_advertising;
    unsigned int reserved[2];
};

/* Link-mode settings base (48 bytes, 0x4c/0x4d); in the user buffer it is
 * followed by the three bitmaps of link_mode_masks_nwords u32 each:
 * supported, advertising, link-partner advertising. */
struct ethtool_link_settings {
    unsigned int cmd;
    /* A full u32 here, so the speed is not split as in the legacy record and SPEED_UNKNOWN fits
       directly. */
    unsigned int speed;
    unsigned char duplex;
    unsigned char port;
    unsigned char phy_address;
    unsigned char autoneg;
    unsigned char mdio_support;
    unsigned char eth_tp_mdix;
    unsigned char eth_tp_mdix_ctrl;
    /* Signed because the usual ethtool handshake uses the sign: a caller whose word count does not
       match gets the expected count back negated, then repeats the call with it. With 4 words the
       bitmaps take 3 * 4 * 4 = 48 bytes, which makes 96 with this base. Check the sign and range
       before using it as a size. */
    signed char link_mode_masks_nwords;
    unsigned char transceiver;
    unsigned char master_slave_cfg;
    unsigned char master_slave_state;
    unsigned char rate_matching;
    unsigned int reserved[7];
};

/* Driver information (196 bytes). */
struct ethtool_drvinfo {
    unsigned int cmd;
    /* The text fields are fixed arrays, so a longer string must be cut to leave room for the
       terminating zero: 31 characters fit here. */
    char driver[32];
    char version[32];
    char fw_version[ETHTOOL_FWVERS_LEN];
    char bus_info[ETHTOOL_BUSINFO_LEN];
    char erom_version[ETHTOOL_EROMVERS_LEN];
    char reserved2[12];
    /* The counts and lengths from here on let a program size its buffers before it asks for flags,
       statistics, test results, the EEPROM or a register dump. They can be out of date by the time
       of the second call, so the length in that call still has to be checked. */
    unsigned int n_priv_flags;
    unsigned int n_stats;
    unsigned int testinfo_len;
    unsigned int eedump_len;
    unsigned int regdump_len;
};

/* Register dump header (12 bytes, then the data). */
struct ethtool_regs {
    unsigned int cmd;
    unsigned int version;
    /* Byte count of data. The user gives the size of the buffer, so it is a bound on the copy as
       well as a description of the dump. */
    unsigned int len;
    unsigned char data[];
};

/* Wake-on-LAN (20 bytes). */
struct ethtool_wolinfo {
    unsigned int cmd;
    unsigned int supported;
    unsigned int wolopts;
    /* The fields end at byte 18, and the u32 alignment rounds the record up to 20. The two padding
       bytes go along in a copy of the whole record, so the record should be zeroed before it is
       filled. */
    unsigned char sopass[SOPASS_MAX];
};
enum {
    /* These bits are used both in supported (what the device can do) and in wolopts (what is
       switched on); wolopts should be a subset of supported. */
    WAKE_PHY = 1u << 0,
    WAKE_UCAST = 1u << 1,
    WAKE_MCAST = 1u << 2,
    WAKE_BCAST = 1u << 3,
    WAKE_ARP = 1u << 4,
    WAKE_MAGIC = 1u << 5,
    /* The one wake mode that needs the six sopass bytes; for the others that field has no meaning. */
    WAKE_MAGICSECURE = 1u << 6,
    WAKE_FILTER = 1u << 7,
};

/* EEPROM request (16 bytes, then the data). */
struct ethtool_eeprom {
    unsigned int cmd;
    unsigned int magic;
    /* offset and len are both given by the user, and their u32 sum can wrap: 0xfffffff0 + 0x20
       gives 0x10. A bounds check should therefore compare len with the size left after offset
       instead of testing the sum alone. */
    unsigned int offset;
    unsigned int len;
    unsigned char data[];
};

/* Coalescing (92 bytes); bit n of a driver's parameter mask stands for the
 * (n+1)-th u32 after the command word. */
struct ethtool_coalesce {
    unsigned int cmd;
    /* The order of these fields is an interface of its own: the ETHTOOL_COALESCE_ bits and the
       netlink attributes count along with it. Moving or inserting a field breaks both mappings. */
    unsigned int rx_coalesce_usecs;
    unsigned int rx_max_coalesced_frames;
    unsigned int rx_coalesce_usecs_irq;
    unsigned int rx_max_coalesced_frames_irq;
    unsigned int tx_coalesce_usecs;
    unsigned int tx_max_coalesced_frames;
    unsigned int tx_coalesce_usecs_irq;
    unsigned int tx_max_coalesced_frames_irq;
    unsigned int stats_block_coalesce_usecs;
    /* Zero or non-zero switch. With adaptive mode on, the _low and _high groups below supply the
       values for packet rates under pkt_rate_low and over pkt_rate_high. */
    unsigned int use_adaptive_rx_coalesce;
    unsigned int use_adaptive_tx_coalesce;
    unsigned int pkt_rate_low;
    unsigned int rx_coalesce_usecs_low;
    unsigned int rx_max_coalesced_frames_low;
    unsigned int tx_coalesce_usecs_low;
    unsigned int tx_max_coalesced_frames_low;
    unsigned int pkt_rate_high;
    unsigned int rx_coalesce_usecs_high;
    unsigned int rx_max_coalesced_frames_high;
    unsigned int tx_coalesce_usecs_high;
    unsigned int tx_max_coalesced_frames_high;
    unsigned int rate_sample_interval;
};
enum {
    /* Bit n stands for the field at byte 4 * (n + 1) of the record and for netlink attribute n +
       2. PKT_RATE_HIGH, for example, is bit 16, so its field is at byte 68 and its attribute is
       18. */
    ETHTOOL_COALESCE_RX_USECS = 1u << 0,
    ETHTOOL_COALESCE_RX_MAX_FRAMES = 1u << 1,
    ETHTOOL_COALESCE_RX_USECS_IRQ = 1u << 2,
    ETHTOOL_COALESCE_RX_MAX_FRAMES_IRQ = 1u << 3,
    ETHTOOL_COALESCE_TX_USECS = 1u << 4,
    ETHTOOL_COALESCE_TX_MAX_FRAMES = 1u << 5,
    ETHTOOL_COALESCE_TX_USECS_IRQ = 1u << 6,
    ETHTOOL_COALESCE_TX_MAX_FRAMES_IRQ = 1u << 7,
    ETHTOOL_COALESCE_STATS_BLOCK_USECS = 1u << 8,
    ETHTOOL_COALESCE_USE_ADAPTIVE_RX = 1u << 9,
    ETHTOOL_COALESCE_USE_ADAPTIVE_TX = 1u << 10,
    ETHTOOL_COALESCE_PKT_RATE_LOW = 1u << 11,
    ETHTOOL_COALESCE_RX_USECS_LOW = 1u << 12,
    ETHTOOL_COALESCE_RX_MAX_FRAMES_LOW = 1u << 13,
    ETHTOOL_COALESCE_TX_USECS_LOW = 1u << 14,
    ETHTOOL_COALESCE_TX_MAX_FRAMES_LOW = 1u << 15,
    ETHTOOL_COALESCE_PKT_RATE_HIGH = 1u << 16,
    ETHTOOL_COALESCE_RX_USECS_HIGH = 1u << 17,
    ETHTOOL_COALESCE_RX_MAX_FRAMES_HIGH = 1u << 18,
    ETHTOOL_COALESCE_TX_USECS_HIGH = 1u << 19,
    ETHTOOL_COALESCE_TX_MAX_FRAMES_HIGH = 1u << 20,
    /* Bit 21 belongs to the last field of the record. Netlink attributes after number 23 have no
       bit in this list and no field in the record. */
    ETHTOOL_COALESCE_RATE_SAMPLE_INTERVAL = 1u << 21,
};

/* Ring sizes (36 bytes). */
struct ethtool_ringparam {
    unsigned int cmd;
    /* The four maxima come first, followed by the four current sizes in the same order, so a
       current value lies 16 bytes after its limit. The maxima are reported by the driver and are
       what a requested size is checked against. */
    unsigned int rx_max_pending;
    unsigned int rx_mini_max_pending;
    unsigned int rx_jumbo_max_pending;
    unsigned int tx_max_pending;
    unsigned int rx_pending;
    unsigned int rx_mini_pending;
    unsigned int rx_jumbo_pending;
    unsigned int tx_pending;
};

/* Pause (16 bytes). */
struct ethtool_pauseparam {
    unsigned int cmd;
    /* With autoneg set, the pause outcome is negotiated with the link partner; rx_pause and
       tx_pause are the direct settings otherwise. */
    unsigned int autoneg;
    unsigned int rx_pause;
    unsigned int tx_pause;
};

/* Channels (36 bytes). */
struct ethtool_channels {
    unsigned int cmd;
    /* Maxima first, then counts in the same order, 16 bytes apart. A combined channel serves both
       directions, so the number of receive queues in use is rx_count + combined_count: 2 and 6
       give 8. */
    unsigned int max_rx;
    unsigned int max_tx;
    unsigned int max_other;
    unsigned int max_combined;
    unsigned int rx_count;
    unsigned int tx_count;
    unsigned int other_count;
    unsigned int combined_count;
};

/* EEE (40 bytes). */
struct ethtool_eee {
    unsigned int cmd;
    /* The three mode masks are a single u32, so they have no room for a link mode numbered 32 or
       above. */
    unsigned int supported;
    unsigned int advertised;
    unsigned int lp_advertised;
    /* eee_active tells what the link ended up with, eee_enabled what was configured. The first can
       be zero while the second is set, for instance when the partner does not take part. */
    unsigned int eee_active;
    unsigned int eee_enabled;
    unsigned int tx_lpi_enabled;
    unsigned int tx_lpi_timer;
    unsigned int reserved[2];
};

/* FEC (16 bytes); bit 0 of the configured word is the "none" mode. */
struct ethtool_fecparam {
    unsigned int cmd;
    /* active_fec is what the link is using, fec the set of configured modes. The former is a
       result and is of no use as a request. */
    unsigned int active_fec;
    unsigned int fec;
    unsigned int reserved;
};
enum {
    /* NONE and OFF are separate bits: NONE says that FEC settings are not supported, OFF that FEC
       is switched off. */
    ETHTOOL_FEC_NONE = 1u << 0,
    ETHTOOL_FEC_AUTO = 1u << 1,
    ETHTOOL_FEC_OFF = 1u << 2,
    ETHTOOL_FEC_RS = 1u << 3,
    ETHTOOL_FEC_BASER = 1u << 4,
    ETHTOOL_FEC_LLRS = 1u << 5,
};

/* Tunable header (16 bytes, then the data). */
struct ethtool_tunable {
    unsigned int cmd;
    /* Which id list applies depends on cmd: the device tunables for 0x48/0x49, the PHY tunables
       for 0x4e/0x4f. */
    unsigned int id;
    unsigned int type_id;
    /* Byte size of the value in data. It has to agree with type_id, which is a code and not a
       size: ETHTOOL_TUNABLE_U32 is 3, but its value takes 4 bytes. */
    unsigned int len;
    unsigned char data[];
};
enum {
    /* Three number spaces share this enum: value types, device tunable ids and PHY tunable ids. 1
       is therefore a u8 type, RX_COPYBREAK or PHY_DOWNSHIFT, according to the field and command it
       appears in. */
    ETHTOOL_TUNABLE_UNSPEC = 0,
    ETHTOOL_TUNABLE_U8 = 1,
    ETHTOOL_TUNABLE_U16 = 2,
    ETHTOOL_TUNABLE_U32 = 3,
    ETHTOOL_RX_COPYBREAK = 1,
    ETHTOOL_TX_COPYBREAK = 2,
    ETHTOOL_PFC_PREVENTION_TOUT = 3,
    ETHTOOL_TX_COPYBREAK_BUF_SIZE = 4,
    ETHTOOL_PHY_DOWNSHIFT = 1,
    ETHTOOL_PHY_FAST_LINK_DOWN = 2,
    ETHTOOL_PHY_EDPD = 3,
};

/* Self test (16 bytes, then len u64 results). */
struct ethtool_test {
    unsigned int cmd;
    unsigned int flags;
    unsigned int reserved;
    /* Counts results, not bytes: 4 results take 4 * 8 = 32 bytes after the 16-byte header. The
       third u32 before it keeps the header at 16, so data is 8-byte aligned without a gap. */
    unsigned int len;
    ethtool_abi_u64 data[];
};
enum {
    /* The first bit is a request by the user, the second is set in the answer. Offline tests may
       interrupt traffic, so they run on request. */
    ETH_TEST_FL_OFFLINE = 1u << 0,
    ETH_TEST_FL_FAILED = 1u << 1,
};

/* Strings (12 bytes, then len names of 32 bytes). */
struct ethtool_gstrings {
    unsigned int cmd;
    unsigned int string_set;
    /* Counts names, not bytes: 5 names take 12 + 5 * 32 = 172 bytes in all. */
    unsigned int len;
    unsigned char data[];
};

/* Statistics (8 bytes, then n_stats u64). */
struct ethtool_stats {
    unsigned int cmd;
    /* Counts values of 8 bytes, so 10 counters make a buffer of 8 + 80 = 88 bytes. Value i belongs
       to name i of the ETH_SS_STATS string set, so the two must be produced in the same order. */
    unsigned int n_stats;
    ethtool_abi_u64 data[];
};

/* String-set information (16 bytes, then one u32 per set in the mask). */
struct ethtool_sset_info {
    unsigned int cmd;
    /* Fills the four bytes in front of the 8-byte aligned mask, so the layout has no hidden
       padding. */
    unsigned int reserved;
    ethtool_abi_u64 sset_mask;
    /* Packed by set bits, not indexed by set id. For mask 0x12 (sets 1 and 4), data[0] is the
       length of set 1 and data[1] that of set 4. */
    unsigned int data[];
};

/* Dump header (16 bytes, then the data). */
struct ethtool_dump {
    unsigned int cmd;
    unsigned int version;
    unsigned int flag;
    /* Byte count of data. A program learns it with 0x3f, allocates the buffer, then fetches the
       contents with 0x40. */
    unsigned int len;
    unsigned char data[];
};

/* Time-stamping capabilities (44 bytes). */
struct ethtool_ts_info {
    unsigned int cmd;
    unsigned int so_timestamping;
    /* Signed so that -1 can say that the device has no hardware clock; 0 is a valid clock number. */
    int phc_index;
    unsigned int tx_types;
    unsigned int tx_reserved[3];
    unsigned int rx_filters;
    unsigned int rx_reserved[3];
};

/* Plug-in module information (44 bytes). */
struct ethtool_modinfo {
    unsigned int cmd;
    unsigned int type;
    /* Size in bytes of the module memory, which bounds the offset and length of a following 0x43
       read. */
    unsigned int eeprom_len;
    unsigned int reserved[8];
};

/* Module types of the module information record. */
enum {
    ETH_MODULE_SFF_8079 = 2,
};

/* Flash request (136 bytes). */
struct ethtool_flash {
    unsigned int cmd;
    unsigned int region;
    /* Holds the name of a firmware file, not its contents. 127 characters fit with the terminating
       zero, which the reader must not take for granted in a record from user space. */
    char data[ETHTOOL_FLASH_MAX_FILENAME];
};

/* Permanent address (8 bytes, then size address bytes). */
struct ethtool_perm_addr {
    unsigned int cmd;
    /* Size of the room for the address on the way in. For a 6-byte Ethernet address the whole
       buffer is 8 + 6 = 14 bytes. */
    unsigned int size;
    unsigned char data[];
};

/* Feature sets: 0x3a reads blocks of four words, 0x3b writes blocks of two. */
struct ethtool_get_features_block {
    /* Feature n is bit n % 32 of block n / 32, the same in the four words: feature 40 is bit 8 of
       block 1. */
    unsigned int available;
    unsigned int requested;
    unsigned int active;
    unsigned int never_changed;
};
struct ethtool_features_get_req {
    unsigned int cmd;
    /* Counts blocks, not bytes. Two blocks, ETHTOOL_DEV_FEATURE_WORDS, cover the device's whole
       set. */
    unsigned int size;
    struct ethtool_get_features_block features[];
};
struct ethtool_set_features_block {
    /* Selects the bits that the write touches; requested gives their new values. valid 0x6 with
       requested 0x2 turns feature 1 on and feature 2 off, leaving the rest of the word as it was. */
    unsigned int valid;
    unsigned int requested;
};
struct ethtool_features_set_req {
    unsigned int cmd;
    unsigned int size;
    struct ethtool_set_features_block features[];
};
enum {
    /* Answer bits for a feature write, not feature numbers. The first says that some selected
       features cannot be changed, the second that a wish was recorded but the active state came
       out different. */
    ETHTOOL_F_UNSUPPORTED = 1u << 0,
    ETHTOOL_F_WISH = 1u << 1,
};

/* Legacy flag word bits (0x25/0x26). */
enum {
    /* The bit positions are fixed by the ABI and have gaps. Together the five flags make the mask
       0x18008180; other bits of the word have no name here. */
    ETH_FLAG_TXVLAN = 1u << 7,
    ETH_FLAG_RXVLAN = 1u << 8,
    ETH_FLAG_LRO = 1u << 15,
    ETH_FLAG_NTUPLE = 1u << 27,
    ETH_FLAG_RXHASH = 1u << 28,
};

/* Per-queue request (520 bytes, then one coalescing record per queue). */
struct ethtool_per_queue_op {
    unsigned int cmd;
    /* The command to run per queue, a coalescing get or set. The outer cmd stays ETHTOOL_PERQUEUE. */
    unsigned int sub_command;
    /* Queue q is bit q % 32 of word q / 32, so queue 70 is bit 6 of word 2. */
    unsigned int queue_mask[MAX_NUM_QUEUE / 32];
    /* Coalescing records of 92 bytes, packed in ascending order of the selected queues. With
       queues 0, 5 and 70 selected, the record of queue 70 is the third, at byte 520 + 2 * 92 =
       704. */
    char data[];
};

/* Receive classification: the rule description is 168 bytes. */
struct ethtool_flow_ext {
    /* Two bytes that put the 16-bit and 32-bit fields after the 6-byte address on their natural
       boundaries. The struct is 20 bytes with no padding added by the language. */
    unsigned char padding[2];
    unsigned char h_dest[6];
    unsigned short vlan_etype; /* network order */
    unsigned short vlan_tci;   /* network order */
    unsigned int data[2];      /* network order */
};
struct ethtool_tcpip4_spec {
    unsigned int ip4src; /* network order, as all match fields */
    unsigned int ip4dst;
    unsigned short psrc;
    unsigned short pdst;
    /* The fields end at byte 13 and the struct is rounded up to 16. The three bytes after tos are
       padding and should not take part in a comparison of rules. */
    unsigned char tos;
};
struct ethtool_tcpip6_spec {
    unsigned int ip6src[4];
    unsigned int ip6dst[4];
    unsigned short psrc;
    unsigned short pdst;
    /* As with tos above, padding follows: the fields take 37 bytes and the struct 40. */
    unsigned char tclass;
};
struct ethtool_ether_spec {
    unsigned char h_dest[6];
    unsigned char h_source[6];
    unsigned short h_proto;
};
union ethtool_flow_union {
    struct ethtool_tcpip4_spec tcp_ip4_spec;
    struct ethtool_tcpip4_spec udp_ip4_spec;
    struct ethtool_tcpip6_spec tcp_ip6_spec;
    struct ethtool_tcpip6_spec udp_ip6_spec;
    struct ethtool_ether_spec ether_spec;
    /* The largest member, which fixes the union at 52 bytes; the biggest spec, the IPv6 one, needs
       40. A new spec above 52 bytes would move the fields behind the union and break the ABI. */
    unsigned char hdata[52];
};
struct ethtool_rx_flow_spec {
    /* Tells which member of h_u and m_u is valid. The FLOW_ flag bits may be set on top of the
       type, so they have to be masked off before the comparison. */
    unsigned int flow_type;
    union ethtool_flow_union h_u;
    struct ethtool_flow_ext h_ext;
    /* m_u and m_ext are the masks for the values in h_u and h_ext: a bit set in the mask must
       match, a clear bit is ignored. Both unions are read through the same member. */
    union ethtool_flow_union m_u;
    struct ethtool_flow_ext m_ext;
    /* The fields before it end at byte 148, so 4 bytes of padding bring it to 152. It names the
       target receive queue, or is one of the two RX_CLS_FLOW_ values below. */
    ethtool_abi_u64 ring_cookie;
    /* Slot of the rule in the device's table. It ends at byte 164, and the 8-byte alignment of
       ring_cookie rounds the struct up to 168. */
    unsigned int location;
};
/* Classification record (192 bytes, then rule_cnt locations). */
struct ethtool_rxnfc {
    unsigned int cmd;
    unsigned int flow_type;
    /* Meaning depends on cmd, for example hash-field bits or a table size. It sits at byte 16
       minus 8 without a gap, since the two u32 fields in front of it fill 8 bytes. */
    ethtool_abi_u64 data;
    struct ethtool_rx_flow_spec fs;
    unsigned int rule_cnt; /* also the RSS context of hash-field commands */
    /* Begins at byte 188, directly after rule_cnt, while sizeof is 192 because of the 8-byte
       alignment. Reach the locations through this member and not by adding sizeof to the record's
       address. */
    unsigned int rule_locs[];
};
enum {
    /* Small numbers are types and are compared for equality; they are not bits, as TCP_V6_FLOW
       (0x05) shares bits with TCP_V4_FLOW (0x01). */
    TCP_V4_FLOW = 0x01,
    UDP_V4_FLOW = 0x02,
    SCTP_V4_FLOW = 0x03,
    TCP_V6_FLOW = 0x05,
    UDP_V6_FLOW = 0x06,
    ETHER_FLOW = 0x12,
    /* From here on the values are flags added to a type: 0x80000001 is a TCP over IPv4 rule that
       also uses the ext fields. Clearing 0xe0000000 gives back the plain type. */
    FLOW_RSS = 0x20000000,
    FLOW_MAC_EXT = 0x40000000,
    /* The cast keeps the constant an int, so its value is negative. Combined with a u32 it gives
       0x80000000 as intended, but widened directly to 64 bits it becomes 0xffffffff80000000. */
    FLOW_EXT = (int)0x80000000,
};
/* Values of ring_cookie that are not queues: drop the packet, or use the rule for wake-up. Test
   the full 64 bits before taking a queue number out of the cookie. They are macros because they
   exceed the range of int. */
#define RX_CLS_FLOW_DISC 0xffffffffffffffffull
#define RX_CLS_FLOW_WAKE 0xfffffffffffffffeull

/* RSS indirection request (8 bytes, then size entries). */
struct ethtool_rxfh_indir {
    unsigned int cmd;
    /* Number of entries, not bytes: a table of 128 takes 8 + 512 = 520 bytes. */
    unsigned int size;
    unsigned int ring_index[];
};
/* RSS request (24 bytes, then the table and the key). */
struct ethtool_rxfh {
    unsigned int cmd;
    unsigned int rss_context;
    /* Entries of 4 bytes, while key_size counts bytes. */
    unsigned int indir_size;
    unsigned int key_size;
    /* Hash function selector; the three reserved bytes after it keep the next u32 aligned. */
    unsigned char hfunc;
    unsigned char rsvd8[3];
    unsigned int rsvd32;
    /* The table comes first and the key follows it directly. With 128 entries and a 40-byte key,
       the key starts at byte 24 + 128 * 4 = 536 and the buffer is 576 bytes. */
    unsigned int rss_config[];
};
/* A marker in indir_size, not a size: the table is left as it is and none is in the buffer. It
   must be recognised before the size is multiplied by 4, which would wrap to 0xfffffffc in 32
   bits. */
#define ETH_RXFH_INDIR_NO_CHANGE 0xffffffffu

/* ---- The "ethtool" generic-netlink family ---------------------------------- */
#define ETHTOOL_GENL_NAME "ethtool"
/* Multicast group that a program joins to hear of changes. Like the family, the group is looked up
   by name, as generic netlink hands out the numbers at run time. */
#define ETHTOOL_MCGRP_MONITOR_NAME "monitor"
enum { ETHTOOL_GENL_VERSION = 1 };

/* Request messages (user to kernel). */
enum {
    /* Requests and kernel messages are numbered separately, so a number has a meaning only
       together with its direction: 13 is PRIVFLAGS_GET here but FEATURES_NTF from the kernel. */
    ETHTOOL_MSG_STRSET_GET = 1,
    ETHTOOL_MSG_LINKINFO_GET = 2,
    ETHTOOL_MSG_LINKINFO_SET = 3,
    ETHTOOL_MSG_LINKMODES_GET = 4,
    ETHTOOL_MSG_LINKMODES_SET = 5,
    ETHTOOL_MSG_LINKSTATE_GET = 6,
    ETHTOOL_MSG_DEBUG_GET = 7,
    ETHTOOL_MSG_DEBUG_SET = 8,
    ETHTOOL_MSG_WOL_GET = 9,
    ETHTOOL_MSG_WOL_SET = 10,
    ETHTOOL_MSG_FEATURES_GET = 11,
    ETHTOOL_MSG_FEATURES_SET = 12,
    ETHTOOL_MSG_PRIVFLAGS_GET = 13,
    ETHTOOL_MSG_PRIVFLAGS_SET = 14,
    ETHTOOL_MSG_RINGS_GET = 15,
    ETHTOOL_MSG_RINGS_SET = 16,
    ETHTOOL_MSG_CHANNELS_GET = 17,
    ETHTOOL_MSG_CHANNELS_SET = 18,
    ETHTOOL_MSG_COALESCE_GET = 19,
    ETHTOOL_MSG_COALESCE_SET = 20,
    ETHTOOL_MSG_PAUSE_GET = 21,
    ETHTOOL_MSG_PAUSE_SET = 22,
    ETHTOOL_MSG_EEE_GET = 23,
    ETHTOOL_MSG_EEE_SET = 24,
    ETHTOOL_MSG_TSINFO_GET = 25,
    ETHTOOL_MSG_CABLE_TEST_ACT = 26,
    ETHTOOL_MSG_CABLE_TEST_TDR_ACT = 27,
    ETHTOOL_MSG_TUNNEL_INFO_GET = 28,
    ETHTOOL_MSG_FEC_GET = 29,
    ETHTOOL_MSG_FEC_SET = 30,
    ETHTOOL_MSG_MODULE_EEPROM_GET = 31,
    ETHTOOL_MSG_STATS_GET = 32,
    ETHTOOL_MSG_PHC_VCLOCKS_GET = 33,
    ETHTOOL_MSG_MODULE_GET = 34,
    ETHTOOL_MSG_MODULE_SET = 35,
    ETHTOOL_MSG_PSE_GET = 36,
    ETHTOOL_MSG_PSE_SET = 37,
    ETHTOOL_MSG_RSS_GET = 38,
    ETHTOOL_MSG_PLCA_GET_CFG = 39,
    ETHTOOL_MSG_PLCA_SET_CFG = 40,
    ETHTOOL_MSG_PLCA_GET_STATUS = 41,
    ETHTOOL_MSG_MM_GET = 42,
    ETHTOOL_MSG_MM_SET = 43,
    /* The highest request number, not a count. A table indexed by request needs 44 entries, with
       entry 0 unused. */
    ETHTOOL_MSG_USER_MAX = 43,
};

/* Reply and notification messages (kernel to user). */
enum {
    /* A reply number cannot be computed from its request. They agree up to 12, then PRIVFLAGS_GET
       (13) is answered by 14, RSS_GET has 38 on both sides again, and PLCA_GET_STATUS (41) is
       answered by 40. */
    ETHTOOL_MSG_STRSET_GET_REPLY = 1,
    ETHTOOL_MSG_LINKINFO_GET_REPLY = 2,
    ETHTOOL_MSG_LINKINFO_NTF = 3,
    ETHTOOL_MSG_LINKMODES_GET_REPLY = 4,
    ETHTOOL_MSG_LINKMODES_NTF = 5,
    ETHTOOL_MSG_LINKSTATE_GET_REPLY = 6,
    ETHTOOL_MSG_DEBUG_GET_REPLY = 7,
    ETHTOOL_MSG_DEBUG_NTF = 8,
    ETHTOOL_MSG_WOL_GET_REPLY = 9,
    ETHTOOL_MSG_WOL_NTF = 10,
    ETHTOOL_MSG_FEATURES_GET_REPLY = 11,
    /* FEATURES_SET has a reply of its own besides the notification. That extra message shifts the
       numbers after it against the requests. */
    ETHTOOL_MSG_FEATURES_SET_REPLY = 12,
    ETHTOOL_MSG_FEATURES_NTF = 13,
    ETHTOOL_MSG_PRIVFLAGS_GET_REPLY = 14,
    ETHTOOL_MSG_PRIVFLAGS_NTF = 15,
    ETHTOOL_MSG_RINGS_GET_REPLY = 16,
    ETHTOOL_MSG_RINGS_NTF = 17,
    ETHTOOL_MSG_CHANNELS_GET_REPLY = 18,
    ETHTOOL_MSG_CHANNELS_NTF = 19,
    ETHTOOL_MSG_COALESCE_GET_REPLY = 20,
    ETHTOOL_MSG_COALESCE_NTF = 21,
    ETHTOOL_MSG_PAUSE_GET_REPLY = 22,
    ETHTOOL_MSG_PAUSE_NTF = 23,
    ETHTOOL_MSG_EEE_GET_REPLY = 24,
    ETHTOOL_MSG_EEE_NTF = 25,
    ETHTOOL_MSG_TSINFO_GET_REPLY = 26,
    /* The cable-test requests have no _REPLY message; results arrive later in this notification
       and the TDR one after it. */
    ETHTOOL_MSG_CABLE_TEST_NTF = 27,
    ETHTOOL_MSG_CABLE_TEST_TDR_NTF = 28,
    ETHTOOL_MSG_TUNNEL_INFO_GET_REPLY = 29,
    ETHTOOL_MSG_FEC_GET_REPLY = 30,
    ETHTOOL_MSG_FEC_NTF = 31,
    ETHTOOL_MSG_MODULE_EEPROM_GET_REPLY = 32,
    ETHTOOL_MSG_STATS_GET_REPLY = 33,
    ETHTOOL_MSG_PHC_VCLOCKS_GET_REPLY = 34,
    ETHTOOL_MSG_MODULE_GET_REPLY = 35,
    ETHTOOL_MSG_MODULE_NTF = 36,
    ETHTOOL_MSG_PSE_GET_REPLY = 37,
    ETHTOOL_MSG_RSS_GET_REPLY = 38,
    ETHTOOL_MSG_PLCA_GET_CFG_REPLY = 39,
    ETHTOOL_MSG_PLCA_GET_STATUS_REPLY = 40,
    ETHTOOL_MSG_PLCA_NTF = 41,
    ETHTOOL_MSG_MM_GET_REPLY = 42,
    ETHTOOL_MSG_MM_NTF = 43,
    ETHTOOL_MSG_KERNEL_MAX = 43,
};

/* Request header flags. */
enum {
    /* Asks for bitsets as value and mask words instead of a nested list of named bits, which makes
       the message much shorter. */
    ETHTOOL_FLAG_COMPACT_BITSETS = 1u << 0,
    ETHTOOL_FLAG_OMIT_REPLY = 1u << 1,
    /* Asks for the optional counters as well, such as the nested statistics of the pause, FEC and
       MAC merge replies. */
    ETHTOOL_FLAG_STATS = 1u << 2,
};

/* Request and reply header. */
enum {
    /* The attribute enums number themselves from 0, and _UNSPEC keeps type 0 unused. A new
       attribute goes after the last one, with _MAX moved to it; inserting one earlier would
       renumber those behind it and break built programs. */
    ETHTOOL_A_HEADER_UNSPEC,
    /* A device is named by its index, its name, or both; if both are given, they have to mean the
       same device. */
    ETHTOOL_A_HEADER_DEV_INDEX,
    ETHTOOL_A_HEADER_DEV_NAME,
    ETHTOOL_A_HEADER_FLAGS,
    /* Equal to the last attribute, so a parse table or policy indexed by type needs _MAX + 1
       entries, here 4. */
    ETHTOOL_A_HEADER_MAX = ETHTOOL_A_HEADER_FLAGS,
};

/* Bitsets. */
enum {
    /* Innermost level of the list form. A bit is identified by index or by name, and the presence
       of VALUE marks it as set. */
    ETHTOOL_A_BITSET_BIT_UNSPEC,
    ETHTOOL_A_BITSET_BIT_INDEX,
    ETHTOOL_A_BITSET_BIT_NAME,
    ETHTOOL_A_BITSET_BIT_VALUE,
    ETHTOOL_A_BITSET_BIT_MAX = ETHTOOL_A_BITSET_BIT_VALUE,
};
enum {
    /* The list itself: the one type, BIT, is repeated for as many bits as are sent, so a parser
       must walk the nest instead of keeping the last one. */
    ETHTOOL_A_BITSET_BITS_UNSPEC,
    ETHTOOL_A_BITSET_BITS_BIT,
    ETHTOOL_A_BITSET_BITS_MAX = ETHTOOL_A_BITSET_BITS_BIT,
};
enum {
    ETHTOOL_A_BITSET_UNSPEC,
    /* Marks a plain list without a mask: the bits listed are the whole set. Without it, the bits
       listed are the ones to change and those left out keep their state. */
    ETHTOOL_A_BITSET_NOMASK,
    /* Number of bits, not words. VALUE and MASK are then whole u32 words: 102 bits give 4 words,
       16 bytes in each attribute. BITS is the other form and is not mixed with these two. */
    ETHTOOL_A_BITSET_SIZE,
    ETHTOOL_A_BITSET_BITS,
    ETHTOOL_A_BITSET_VALUE,
    ETHTOOL_A_BITSET_MASK,
    ETHTOOL_A_BITSET_MAX = ETHTOOL_A_BITSET_MASK,
};

/* String sets. */
enum {
    /* The string-set enums nest from the last one inwards: STRSET holds STRINGSETS, that holds
       STRINGSET entries, these hold STRINGS, and these hold STRING entries with an index and a
       value. */
    ETHTOOL_A_STRING_UNSPEC,
    ETHTOOL_A_STRING_INDEX,
    ETHTOOL_A_STRING_VALUE,
    ETHTOOL_A_STRING_MAX = ETHTOOL_A_STRING_VALUE,
};
enum {
    ETHTOOL_A_STRINGS_UNSPEC,
    ETHTOOL_A_STRINGS_STRING,
    ETHTOOL_A_STRINGS_MAX = ETHTOOL_A_STRINGS_STRING,
};
enum {
    ETHTOOL_A_STRINGSET_UNSPEC,
    ETHTOOL_A_STRINGSET_ID,
    ETHTOOL_A_STRINGSET_COUNT,
    ETHTOOL_A_STRINGSET_STRINGS,
    ETHTOOL_A_STRINGSET_MAX = ETHTOOL_A_STRINGSET_STRINGS,
};
enum {
    ETHTOOL_A_STRINGSETS_UNSPEC,
    ETHTOOL_A_STRINGSETS_STRINGSET,
    ETHTOOL_A_STRINGSETS_MAX = ETHTOOL_A_STRINGSETS_STRINGSET,
};
enum {
    ETHTOOL_A_STRSET_UNSPEC,
    ETHTOOL_A_STRSET_HEADER,
    ETHTOOL_A_STRSET_STRINGSETS,
    /* Asks for the sizes without the strings, the netlink counterpart of ETHTOOL_GSSET_INFO. */
    ETHTOOL_A_STRSET_COUNTS_ONLY,
    ETHTOOL_A_STRSET_MAX = ETHTOOL_A_STRSET_COUNTS_ONLY,
};

/* Link information. */
enum {
    ETHTOOL_A_LINKINFO_UNSPEC,
    ETHTOOL_A_LINKINFO_HEADER,
    ETHTOOL_A_LINKINFO_PORT,
    ETHTOOL_A_LINKINFO_PHYADDR,
    /* TP_MDIX is the current state and TP_MDIX_CTRL the setting; both use the ETH_TP_MDI values. */
    ETHTOOL_A_LINKINFO_TP_MDIX,
    ETHTOOL_A_LINKINFO_TP_MDIX_CTRL,
    ETHTOOL_A_LINKINFO_TRANSCEIVER,
    ETHTOOL_A_LINKINFO_MAX = ETHTOOL_A_LINKINFO_TRANSCEIVER,
};

/* Link modes. */
enum {
    ETHTOOL_A_LINKMODES_UNSPEC,
    ETHTOOL_A_LINKMODES_HEADER,
    ETHTOOL_A_LINKMODES_AUTONEG,
    /* One bitset carries two masks of the ioctl record: its mask is the supported modes and its
       value the advertised ones. PEER is the link partner's advertisement. */
    ETHTOOL_A_LINKMODES_OURS,
    ETHTOOL_A_LINKMODES_PEER,
    ETHTOOL_A_LINKMODES_SPEED,
    ETHTOOL_A_LINKMODES_DUPLEX,
    ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG,
    ETHTOOL_A_LINKMODES_MASTER_SLAVE_STATE,
    ETHTOOL_A_LINKMODES_LANES,
    ETHTOOL_A_LINKMODES_RATE_MATCHING,
    ETHTOOL_A_LINKMODES_MAX = ETHTOOL_A_LINKMODES_RATE_MATCHING,
};

/* Features. */
enum {
    ETHTOOL_A_FEATURES_UNSPEC,
    ETHTOOL_A_FEATURES_HEADER,
    /* The four sets match the words of struct ethtool_get_features_block in order: available,
       requested, active, never_changed. */
    ETHTOOL_A_FEATURES_HW,
    ETHTOOL_A_FEATURES_WANTED,
    ETHTOOL_A_FEATURES_ACTIVE,
    ETHTOOL_A_FEATURES_NOCHANGE,
    ETHTOOL_A_FEATURES_MAX = ETHTOOL_A_FEATURES_NOCHANGE,
};

/* Debug (message level). */
enum {
    ETHTOOL_A_DEBUG_UNSPEC,
    ETHTOOL_A_DEBUG_HEADER,
    ETHTOOL_A_DEBUG_MSGMASK,
    ETHTOOL_A_DEBUG_MAX = ETHTOOL_A_DEBUG_MSGMASK,
};

/* Wake-on-LAN. */
enum {
    ETHTOOL_A_WOL_UNSPEC,
    ETHTOOL_A_WOL_HEADER,
    /* A bitset over the WAKE_ bits by position, so magic-packet wake-up is bit 5, not the value
       0x20. */
    ETHTOOL_A_WOL_MODES,
    ETHTOOL_A_WOL_SOPASS,
    ETHTOOL_A_WOL_MAX = ETHTOOL_A_WOL_SOPASS,
};

/* Private flags. */
enum {
    ETHTOOL_A_PRIVFLAGS_UNSPEC,
    ETHTOOL_A_PRIVFLAGS_HEADER,
    ETHTOOL_A_PRIVFLAGS_FLAGS,
    ETHTOOL_A_PRIVFLAGS_MAX = ETHTOOL_A_PRIVFLAGS_FLAGS,
};

/* EEE. */
enum {
    ETHTOOL_A_EEE_UNSPEC,
    ETHTOOL_A_EEE_HEADER,
    /* As with the link modes, one bitset holds supported modes as its mask and advertised ones as
       its value, without the 32-mode limit of the ioctl record. */
    ETHTOOL_A_EEE_MODES_OURS,
    ETHTOOL_A_EEE_MODES_PEER,
    ETHTOOL_A_EEE_ACTIVE,
    ETHTOOL_A_EEE_ENABLED,
    ETHTOOL_A_EEE_TX_LPI_ENABLED,
    ETHTOOL_A_EEE_TX_LPI_TIMER,
    ETHTOOL_A_EEE_MAX = ETHTOOL_A_EEE_TX_LPI_TIMER,
};

/* Time-stamping information. */
enum {
    ETHTOOL_A_TSINFO_UNSPEC,
    ETHTOOL_A_TSINFO_HEADER,
    ETHTOOL_A_TSINFO_TIMESTAMPING,
    ETHTOOL_A_TSINFO_TX_TYPES,
    ETHTOOL_A_TSINFO_RX_FILTERS,
    /* Last here, though phc_index is the third field of the ioctl record, so the two orders cannot
       be copied across. */
    ETHTOOL_A_TSINFO_PHC_INDEX,
    ETHTOOL_A_TSINFO_MAX = ETHTOOL_A_TSINFO_PHC_INDEX,
};

/* PHC virtual clocks. */
enum {
    ETHTOOL_A_PHC_VCLOCKS_UNSPEC,
    ETHTOOL_A_PHC_VCLOCKS_HEADER,
    ETHTOOL_A_PHC_VCLOCKS_NUM,
    /* An array of clock indexes in one attribute; NUM tells how many it holds. */
    ETHTOOL_A_PHC_VCLOCKS_INDEX,
    ETHTOOL_A_PHC_VCLOCKS_MAX = ETHTOOL_A_PHC_VCLOCKS_INDEX,
};

/* RSS. */
enum {
    ETHTOOL_A_RSS_UNSPEC,
    ETHTOOL_A_RSS_HEADER,
    ETHTOOL_A_RSS_CONTEXT,
    ETHTOOL_A_RSS_HFUNC,
    /* The table and the key are attributes of their own, so their lengths come from the attributes
       and no size fields or joint offset are needed. */
    ETHTOOL_A_RSS_INDIR,
    ETHTOOL_A_RSS_HKEY,
    ETHTOOL_A_RSS_MAX = ETHTOOL_A_RSS_HKEY,
};

/* Rings. */
enum {
    ETHTOOL_A_RINGS_UNSPEC,
    ETHTOOL_A_RINGS_HEADER,
    /* 2 to 9 follow the fields of struct ethtool_ringparam in order, maxima before current sizes. */
    ETHTOOL_A_RINGS_RX_MAX,
    ETHTOOL_A_RINGS_RX_MINI_MAX,
    ETHTOOL_A_RINGS_RX_JUMBO_MAX,
    ETHTOOL_A_RINGS_TX_MAX,
    ETHTOOL_A_RINGS_RX,
    ETHTOOL_A_RINGS_RX_MINI,
    ETHTOOL_A_RINGS_RX_JUMBO,
    ETHTOOL_A_RINGS_TX,
    /* From here on there is no field in the ioctl record; these settings can be reached over
       netlink alone. */
    ETHTOOL_A_RINGS_RX_BUF_LEN,
    ETHTOOL_A_RINGS_TCP_DATA_SPLIT,
    ETHTOOL_A_RINGS_CQE_SIZE,
    ETHTOOL_A_RINGS_TX_PUSH,
    ETHTOOL_A_RINGS_RX_PUSH,
    ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN,
    ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN_MAX,
    ETHTOOL_A_RINGS_MAX = ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN_MAX,
};

/* Ring parameters a driver lets be set (supported_ring_params). */
enum {
    /* These bits have their own order and cannot be derived from attribute numbers: RX_BUF_LEN is
       bit 0 for attribute 10, but CQE_SIZE is bit 1 for attribute 12, as TCP_DATA_SPLIT (11) has
       no bit. */
    ETHTOOL_RING_USE_RX_BUF_LEN = 1u << 0,
    ETHTOOL_RING_USE_CQE_SIZE = 1u << 1,
    ETHTOOL_RING_USE_TX_PUSH = 1u << 2,
    ETHTOOL_RING_USE_RX_PUSH = 1u << 3,
    ETHTOOL_RING_USE_TX_PUSH_BUF_LEN = 1u << 4,
};

/* Channels. */
enum {
    ETHTOOL_A_CHANNELS_UNSPEC,
    ETHTOOL_A_CHANNELS_HEADER,
    /* 2 to 9 follow struct ethtool_channels in order, so field k after the command word is
       attribute k + 1. */
    ETHTOOL_A_CHANNELS_RX_MAX,
    ETHTOOL_A_CHANNELS_TX_MAX,
    ETHTOOL_A_CHANNELS_OTHER_MAX,
    ETHTOOL_A_CHANNELS_COMBINED_MAX,
    ETHTOOL_A_CHANNELS_RX_COUNT,
    ETHTOOL_A_CHANNELS_TX_COUNT,
    ETHTOOL_A_CHANNELS_OTHER_COUNT,
    ETHTOOL_A_CHANNELS_COMBINED_COUNT,
    ETHTOOL_A_CHANNELS_MAX = ETHTOOL_A_CHANNELS_COMBINED_COUNT,
};

/* Coalescing: 2-23 follow the coalescing record's fields in order. */
enum {
    ETHTOOL_A_COALESCE_UNSPEC,
    ETHTOOL_A_COALESCE_HEADER,
    ETHTOOL_A_COALESCE_RX_USECS,
    ETHTOOL_A_COALESCE_RX_MAX_FRAMES,
    ETHTOOL_A_COALESCE_RX_USECS_IRQ,
    ETHTOOL_A_COALESCE_RX_MAX_FRAMES_IRQ,
    ETHTOOL_A_COALESCE_TX_USECS,
    ETHTOOL_A_COALESCE_TX_MAX_FRAMES,
    ETHTOOL_A_COALESCE_TX_USECS_IRQ,
    ETHTOOL_A_COALESCE_TX_MAX_FRAMES_IRQ,
    ETHTOOL_A_COALESCE_STATS_BLOCK_USECS,
    ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX,
    ETHTOOL_A_COALESCE_USE_ADAPTIVE_TX,
    ETHTOOL_A_COALESCE_PKT_RATE_LOW,
    ETHTOOL_A_COALESCE_RX_USECS_LOW,
    ETHTOOL_A_COALESCE_RX_MAX_FRAMES_LOW,
    ETHTOOL_A_COALESCE_TX_USECS_LOW,
    ETHTOOL_A_COALESCE_TX_MAX_FRAMES_LOW,
    ETHTOOL_A_COALESCE_PKT_RATE_HIGH,
    ETHTOOL_A_COALESCE_RX_USECS_HIGH,
    ETHTOOL_A_COALESCE_RX_MAX_FRAMES_HIGH,
    ETHTOOL_A_COALESCE_TX_USECS_HIGH,
    ETHTOOL_A_COALESCE_TX_MAX_FRAMES_HIGH,
    ETHTOOL_A_COALESCE_RATE_SAMPLE_INTERVAL,
    /* 24 to 28 lie beyond the ioctl record and have no ETHTOOL_COALESCE_ bit in this header. */
    ETHTOOL_A_COALESCE_USE_CQE_MODE_TX,
    ETHTOOL_A_COALESCE_USE_CQE_MODE_RX,
    ETHTOOL_A_COALESCE_TX_AGGR_MAX_BYTES,
    ETHTOOL_A_COALESCE_TX_AGGR_MAX_FRAMES,
    ETHTOOL_A_COALESCE_TX_AGGR_TIME_USECS,
    ETHTOOL_A_COALESCE_MAX = ETHTOOL_A_COALESCE_TX_AGGR_TIME_USECS,
};

/* Power-sourcing equipment. */
enum {
    ETHTOOL_A_PSE_UNSPEC,
    ETHTOOL_A_PSE_HEADER,
    /* State is what a reply reports; CONTROL is what a set request asks for. */
    ETHTOOL_A_PODL_PSE_ADMIN_STATE,
    ETHTOOL_A_PODL_PSE_ADMIN_CONTROL,
    ETHTOOL_A_PODL_PSE_PW_D_STATUS,
    ETHTOOL_A_PSE_MAX = ETHTOOL_A_PODL_PSE_PW_D_STATUS,
};

/* PLCA configuration and status. */
enum {
    ETHTOOL_A_PLCA_UNSPEC,
    ETHTOOL_A_PLCA_HEADER,
    ETHTOOL_A_PLCA_VERSION,
    ETHTOOL_A_PLCA_ENABLED,
    /* Configuration and status messages share this attribute space, so a parser must accept that
       only some attributes are present in a given message. */
    ETHTOOL_A_PLCA_STATUS,
    ETHTOOL_A_PLCA_NODE_CNT,
    ETHTOOL_A_PLCA_NODE_ID,
    ETHTOOL_A_PLCA_TO_TMR,
    ETHTOOL_A_PLCA_BURST_CNT,
    ETHTOOL_A_PLCA_BURST_TMR,
    ETHTOOL_A_PLCA_MAX = ETHTOOL_A_PLCA_BURST_TMR,
};

/* Plug-in module. */
enum {
    ETHTOOL_A_MODULE_UNSPEC,
    ETHTOOL_A_MODULE_HEADER,
    /* The policy is the setting; POWER_MODE is the state the module is in now and may be absent if
       it cannot be read. */
    ETHTOOL_A_MODULE_POWER_MODE_POLICY,
    ETHTOOL_A_MODULE_POWER_MODE,
    ETHTOOL_A_MODULE_MAX = ETHTOOL_A_MODULE_POWER_MODE,
};

/* Module EEPROM page read: the request names a window of one page (or of
 * the lower half of page 0); the reply carries the bytes read. */
enum {
    ETHTOOL_A_MODULE_EEPROM_UNSPEC,
    ETHTOOL_A_MODULE_EEPROM_HEADER,
    /* Offset within the 256-byte view of a page. Offsets 0 to 127 are the lower half and 128 to
       255 the selected page, so offset 128 with length 128 reads one full page and a longer read
       would leave it. */
    ETHTOOL_A_MODULE_EEPROM_OFFSET,
    ETHTOOL_A_MODULE_EEPROM_LENGTH,
    ETHTOOL_A_MODULE_EEPROM_PAGE,
    ETHTOOL_A_MODULE_EEPROM_BANK,
    ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS,
    ETHTOOL_A_MODULE_EEPROM_DATA,
    ETHTOOL_A_MODULE_EEPROM_MAX = ETHTOOL_A_MODULE_EEPROM_DATA,
};

/* Link state. */
enum {
    ETHTOOL_A_LINKSTATE_UNSPEC,
    ETHTOOL_A_LINKSTATE_HEADER,
    ETHTOOL_A_LINKSTATE_LINK,
    /* Signal quality, to be read against SQI_MAX, since the scale depends on the PHY. */
    ETHTOOL_A_LINKSTATE_SQI,
    ETHTOOL_A_LINKSTATE_SQI_MAX,
    ETHTOOL_A_LINKSTATE_EXT_STATE,
    ETHTOOL_A_LINKSTATE_EXT_SUBSTATE,
    ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT,
    ETHTOOL_A_LINKSTATE_MAX = ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT,
};

/* Pause settings and pause-frame counters. */
enum {
    ETHTOOL_A_PAUSE_UNSPEC,
    ETHTOOL_A_PAUSE_HEADER,
    ETHTOOL_A_PAUSE_AUTONEG,
    ETHTOOL_A_PAUSE_RX,
    ETHTOOL_A_PAUSE_TX,
    /* A nest filled with the ETHTOOL_A_PAUSE_STAT_ attributes below, whose numbers start again
       from 0. */
    ETHTOOL_A_PAUSE_STATS,
    ETHTOOL_A_PAUSE_STATS_SRC,
    ETHTOOL_A_PAUSE_MAX = ETHTOOL_A_PAUSE_STATS_SRC,
};
enum {
    ETHTOOL_A_PAUSE_STAT_UNSPEC,
    /* Filler without a value. Netlink aligns attributes to 4 bytes, so one may be put in front of
       a u64 counter to bring its payload to an 8-byte boundary; parsers skip it. */
    ETHTOOL_A_PAUSE_STAT_PAD,
    ETHTOOL_A_PAUSE_STAT_TX_FRAMES,
    ETHTOOL_A_PAUSE_STAT_RX_FRAMES,
    ETHTOOL_A_PAUSE_STAT_MAX = ETHTOOL_A_PAUSE_STAT_RX_FRAMES,
};

/* Sources of MAC counters: both MACs, the express MAC, the preemptable MAC. */
enum {
    ETHTOOL_MAC_STATS_SRC_AGGREGATE = 0,
    ETHTOOL_MAC_STATS_SRC_EMAC = 1,
    ETHTOOL_MAC_STATS_SRC_PMAC = 2,
};

/* Forward error correction. */
enum {
    ETHTOOL_A_FEC_UNSPEC,
    ETHTOOL_A_FEC_HEADER,
    /* A bitset of link modes, so RS is bit 50 here and not ETHTOOL_FEC_RS. AUTO has no link mode
       and travels as an attribute of its own. */
    ETHTOOL_A_FEC_MODES,
    ETHTOOL_A_FEC_AUTO,
    /* A single link-mode number, not a mask: 50 means that RS is in use. */
    ETHTOOL_A_FEC_ACTIVE,
    ETHTOOL_A_FEC_STATS,
    ETHTOOL_A_FEC_MAX = ETHTOOL_A_FEC_STATS,
};
enum {
    ETHTOOL_A_FEC_STAT_UNSPEC,
    ETHTOOL_A_FEC_STAT_PAD,
    ETHTOOL_A_FEC_STAT_CORRECTED,
    ETHTOOL_A_FEC_STAT_UNCORR,
    ETHTOOL_A_FEC_STAT_CORR_BITS,
    ETHTOOL_A_FEC_STAT_MAX = ETHTOOL_A_FEC_STAT_CORR_BITS,
};

/* MAC merge layer (frame preemption). */
enum {
    ETHTOOL_A_MM_UNSPEC,
    ETHTOOL_A_MM_HEADER,
    ETHTOOL_A_MM_PMAC_ENABLED,
    /* Enabled is the configuration; TX_ACTIVE tells whether preemption is really in use, which may
       also wait for verification with the partner. */
    ETHTOOL_A_MM_TX_ENABLED,
    ETHTOOL_A_MM_TX_ACTIVE,
    ETHTOOL_A_MM_TX_MIN_FRAG_SIZE,
    ETHTOOL_A_MM_RX_MIN_FRAG_SIZE,
    ETHTOOL_A_MM_VERIFY_ENABLED,
    ETHTOOL_A_MM_VERIFY_STATUS,
    ETHTOOL_A_MM_VERIFY_TIME,
    ETHTOOL_A_MM_MAX_VERIFY_TIME,
    ETHTOOL_A_MM_STATS,
    ETHTOOL_A_MM_MAX = ETHTOOL_A_MM_STATS,
};
enum {
    ETHTOOL_A_MM_STAT_UNSPEC,
    ETHTOOL_A_MM_STAT_PAD,
    ETHTOOL_A_MM_STAT_REASSEMBLY_ERRORS,
    ETHTOOL_A_MM_STAT_SMD_ERRORS,
    ETHTOOL_A_MM_STAT_REASSEMBLY_OK,
    ETHTOOL_A_MM_STAT_RX_FRAG_COUNT,
    ETHTOOL_A_MM_STAT_TX_FRAG_COUNT,
    ETHTOOL_A_MM_STAT_HOLD_COUNT,
    ETHTOOL_A_MM_STAT_MAX = ETHTOOL_A_MM_STAT_HOLD_COUNT,
};

/* Standard statistics groups. */
enum {
    ETHTOOL_A_STATS_UNSPEC,
    ETHTOOL_A_STATS_PAD,
    /* The header is attribute 2 here because PAD took number 1. In the other request spaces of
       this header it is 1, so shared code must be given the number. */
    ETHTOOL_A_STATS_HEADER,
    ETHTOOL_A_STATS_GROUPS,
    ETHTOOL_A_STATS_GRP,
    ETHTOOL_A_STATS_SRC,
    ETHTOOL_A_STATS_MAX = ETHTOOL_A_STATS_SRC,
};
enum {
    /* Numbered from 0 without an unused first value, because these are bit numbers in the GROUPS
       bitset. */
    ETHTOOL_STATS_ETH_PHY,
    ETHTOOL_STATS_ETH_MAC,
    ETHTOOL_STATS_ETH_CTRL,
    ETHTOOL_STATS_RMON,
    ETHTOOL_STATS_CNT,
};
enum {
    ETHTOOL_A_STATS_GRP_UNSPEC,
    ETHTOOL_A_STATS_GRP_PAD,
    ETHTOOL_A_STATS_GRP_ID,
    /* Id of the string set that names this group's counters, so a program can show counters it
       does not know. */
    ETHTOOL_A_STATS_GRP_SS_ID,
    ETHTOOL_A_STATS_GRP_STAT,
    /* A histogram bucket is a nest holding BKT_LOW, BKT_HI and VAL, so the size ranges are sent
       along and need not be known beforehand. */
    ETHTOOL_A_STATS_GRP_HIST_RX,
    ETHTOOL_A_STATS_GRP_HIST_TX,
    ETHTOOL_A_STATS_GRP_HIST_BKT_LOW,
    ETHTOOL_A_STATS_GRP_HIST_BKT_HI,
    ETHTOOL_A_STATS_GRP_HIST_VAL,
    ETHTOOL_A_STATS_GRP_MAX = ETHTOOL_A_STATS_GRP_HIST_VAL,
};

/* Cable tests: the requests, the notifications and their results. */
enum {
    ETHTOOL_A_CABLE_TEST_UNSPEC,
    ETHTOOL_A_CABLE_TEST_HEADER,
    ETHTOOL_A_CABLE_TEST_MAX = ETHTOOL_A_CABLE_TEST_HEADER,
};
enum {
    ETHTOOL_A_CABLE_TEST_TDR_UNSPEC,
    ETHTOOL_A_CABLE_TEST_TDR_HEADER,
    ETHTOOL_A_CABLE_TEST_TDR_CFG,
    ETHTOOL_A_CABLE_TEST_TDR_MAX = ETHTOOL_A_CABLE_TEST_TDR_CFG,
};
enum {
    ETHTOOL_A_CABLE_TEST_TDR_CFG_UNSPEC,
    /* Distances along the cable: samples are taken from FIRST to LAST at intervals of STEP. 100 to
       1000 by 100 gives 10 samples. STEP must not be zero where it is used as a divisor. */
    ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST,
    ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST,
    ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP,
    ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR,
    ETHTOOL_A_CABLE_TEST_TDR_CFG_MAX = ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR,
};
enum {
    ETHTOOL_A_CABLE_TEST_NTF_UNSPEC,
    ETHTOOL_A_CABLE_TEST_NTF_HEADER,
    ETHTOOL_A_CABLE_TEST_NTF_STATUS,
    /* Shared by both notifications, but the contents differ: CABLE_NEST attributes for the plain
       test, CABLE_TDR_NEST attributes for the TDR one. The message number decides which to use. */
    ETHTOOL_A_CABLE_TEST_NTF_NEST,
    ETHTOOL_A_CABLE_TEST_NTF_MAX = ETHTOOL_A_CABLE_TEST_NTF_NEST,
};
enum {
    ETHTOOL_A_CABLE_TEST_NTF_STATUS_UNSPEC,
    ETHTOOL_A_CABLE_TEST_NTF_STATUS_STARTED,
    ETHTOOL_A_CABLE_TEST_NTF_STATUS_COMPLETED,
};
enum {
    ETHTOOL_A_CABLE_NEST_UNSPEC,
    /* RESULT and FAULT_LENGTH are separate nests that may repeat per pair; the PAIR inside them
       ties a length to its result. */
    ETHTOOL_A_CABLE_NEST_RESULT,
    ETHTOOL_A_CABLE_NEST_FAULT_LENGTH,
    ETHTOOL_A_CABLE_NEST_MAX = ETHTOOL_A_CABLE_NEST_FAULT_LENGTH,
};
enum {
    ETHTOOL_A_CABLE_RESULT_UNSPEC,
    ETHTOOL_A_CABLE_RESULT_PAIR,
    ETHTOOL_A_CABLE_RESULT_CODE,
    ETHTOOL_A_CABLE_RESULT_MAX = ETHTOOL_A_CABLE_RESULT_CODE,
};
enum {
    ETHTOOL_A_CABLE_FAULT_LENGTH_UNSPEC,
    ETHTOOL_A_CABLE_FAULT_LENGTH_PAIR,
    ETHTOOL_A_CABLE_FAULT_LENGTH_CM,
    ETHTOOL_A_CABLE_FAULT_LENGTH_MAX = ETHTOOL_A_CABLE_FAULT_LENGTH_CM,
};
enum {
    ETHTOOL_A_CABLE_TDR_NEST_UNSPEC,
    /* STEP describes the distances covered, so it is needed to place the AMPLITUDE samples that
       follow. */
    ETHTOOL_A_CABLE_TDR_NEST_STEP,
    ETHTOOL_A_CABLE_TDR_NEST_AMPLITUDE,
    ETHTOOL_A_CABLE_TDR_NEST_PULSE,
    ETHTOOL_A_CABLE_TDR_NEST_MAX = ETHTOOL_A_CABLE_TDR_NEST_PULSE,
};
enum {
    ETHTOOL_A_CABLE_STEP_UNSPEC,
    ETHTOOL_A_CABLE_STEP_FIRST_DISTANCE,
    ETHTOOL_A_CABLE_STEP_LAST_DISTANCE,
    ETHTOOL_A_CABLE_STEP_STEP_DISTANCE,
    ETHTOOL_A_CABLE_STEP_MAX = ETHTOOL_A_CABLE_STEP_STEP_DISTANCE,
};
enum {
    ETHTOOL_A_CABLE_AMPLITUDE_UNSPEC,
    ETHTOOL_A_CABLE_AMPLITUDE_PAIR,
    ETHTOOL_A_CABLE_AMPLITUDE_mV,
    ETHTOOL_A_CABLE_AMPLITUDE_MAX = ETHTOOL_A_CABLE_AMPLITUDE_mV,
};
enum {
    ETHTOOL_A_CABLE_PULSE_UNSPEC,
    ETHTOOL_A_CABLE_PULSE_mV,
    ETHTOOL_A_CABLE_PULSE_MAX = ETHTOOL_A_CABLE_PULSE_mV,
};
/* Pair results: unspecified, OK, open, same-pair short, cross-pair short. */
enum {
    /* Zero means that no result is known, which is not the same as OK (1). */
    ETHTOOL_A_CABLE_RESULT_CODE_UNSPEC,
    ETHTOOL_A_CABLE_RESULT_CODE_OK,
    ETHTOOL_A_CABLE_RESULT_CODE_OPEN,
    ETHTOOL_A_CABLE_RESULT_CODE_SAME_SHORT,
    ETHTOOL_A_CABLE_RESULT_CODE_CROSS_SHORT,
};
enum {
    /* Pairs count from 0, so 0 is pair A and cannot stand for a missing value; absence of the
       attribute has to be tested instead. */
    ETHTOOL_A_CABLE_PAIR_A,
    ETHTOOL_A_CABLE_PAIR_B,
    ETHTOOL_A_CABLE_PAIR_C,
    ETHTOOL_A_CABLE_PAIR_D,
};

/* Tunnel offload information. */
enum {
    ETHTOOL_A_TUNNEL_INFO_UNSPEC,
    ETHTOOL_A_TUNNEL_INFO_HEADER,
    /* Start of a nest: UDP_PORTS holds TABLE entries, a table holds its size, types and ENTRY
       items, and an entry holds one port with its type. */
    ETHTOOL_A_TUNNEL_INFO_UDP_PORTS,
    ETHTOOL_A_TUNNEL_INFO_MAX = ETHTOOL_A_TUNNEL_INFO_UDP_PORTS,
};
enum {
    ETHTOOL_A_TUNNEL_UDP_UNSPEC,
    ETHTOOL_A_TUNNEL_UDP_TABLE,
    ETHTOOL_A_TUNNEL_UDP_MAX = ETHTOOL_A_TUNNEL_UDP_TABLE,
};
enum {
    ETHTOOL_A_TUNNEL_UDP_TABLE_UNSPEC,
    ETHTOOL_A_TUNNEL_UDP_TABLE_SIZE,
    ETHTOOL_A_TUNNEL_UDP_TABLE_TYPES,
    ETHTOOL_A_TUNNEL_UDP_TABLE_ENTRY,
    ETHTOOL_A_TUNNEL_UDP_TABLE_MAX = ETHTOOL_A_TUNNEL_UDP_TABLE_ENTRY,
};
enum {
    ETHTOOL_A_TUNNEL_UDP_ENTRY_UNSPEC,
    ETHTOOL_A_TUNNEL_UDP_ENTRY_PORT,
    ETHTOOL_A_TUNNEL_UDP_ENTRY_TYPE,
    ETHTOOL_A_TUNNEL_UDP_ENTRY_MAX = ETHTOOL_A_TUNNEL_UDP_ENTRY_TYPE,
};
/* UDP tunnel types, by bit of a table's type mask. */
enum {
    /* Numbers, not masks: GENEVE is type 1 and mask 0x2. A table that takes the three types has
       the mask 0x7. */
    ETHTOOL_UDP_TUNNEL_TYPE_VXLAN,
    ETHTOOL_UDP_TUNNEL_TYPE_GENEVE,
    ETHTOOL_UDP_TUNNEL_TYPE_VXLAN_GPE,
    /* Count of the types, 3 at present; it moves by itself when a type is added in front of it. */
    __ETHTOOL_UDP_TUNNEL_TYPE_CNT,
};

#ifdef __cplusplus
}  /* namespace orvek */
#endif
