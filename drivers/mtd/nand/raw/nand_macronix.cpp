// Macronix chips: marker pages, the models whose timing feature must not be
// used, the data randomizer, read-retry, whole-chip block protection, deep
// power-down on suspend, and the OTP area of some models.
#include <orvek/bitops.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/of.h>
#include <orvek/printk.h>

#include "internals.h"
#include "nand_makers.h"

namespace orvek {

namespace {

// Fits out a Macronix chip through one init hook, which picks features by model name, by the ONFI
// vendor bytes and by asking the chip itself. Most of the work goes through get-features and
// set-features commands, and two bitmaps in the chip's parameters record which feature addresses
// may be used, so the setup steps mark or clear their address there. Init installs hooks in
// chip->ops and in the MTD device; the lock, suspend, resume and OTP transfer hooks run later and
// select target 0 around their own commands. No private state is allocated.
constexpr int MACRONIX_READ_RETRY_ADDR = 0x89;
constexpr int MACRONIX_OTP_ADDR = 0x90;
constexpr int MXIC_BLOCK_PROTECTION_ADDR = 0xa0;
// Serves both as the value written to lock and as the value the chip must report at init to count
// as supporting protection.
constexpr u8 MXIC_BP_LOCK_ALL = 0x38;
constexpr int MACRONIX_RANDOMIZER_ADDR = 0xb0;
constexpr u8 MACRONIX_RANDOMIZER_ENPGM = 0x1;
constexpr u8 MACRONIX_RANDOMIZER_MODE_ENTER = 0x7;
// What stays of P1 once the setting is permanent: the randomizer bits
// without the program enable.
constexpr u8 MACRONIX_RANDOMIZER_MODE_EXIT = MACRONIX_RANDOMIZER_MODE_ENTER & u8(~MACRONIX_RANDOMIZER_ENPGM);
constexpr u8 MXIC_CMD_POWER_DOWN = 0xb9;
constexpr unsigned MACRONIX_READ_RETRIES = 6;
constexpr unsigned MACRONIX_OTP_PAGES = 30;
constexpr unsigned MACRONIX_OTP_PAGE_BYTES = 2112;
constexpr unsigned MACRONIX_OTP_START_PAGE = 2;
constexpr u8 ONFI_RELIABILITY_READ_RETRY = 0x1;
constexpr u8 ONFI_RELIABILITY_RANDOMIZER = 0x2;

// Matches the whole string, so a model name with an extra suffix is not found. A null model
// matches nothing, which lets init pass the name on unchecked.
bool model_in(const char* model, const char* const* list, size_t n)
{
    if (!model)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (!strcmp(model, list[i]))
            return true;
    return false;
}

const char* const no_timing_feature[] = {
    "MX30LF1G18AC", "MX30LF1G28AC", "MX30LF2G18AC", "MX30LF2G28AC", "MX30LF4G18AC",
    "MX30LF4G28AC", "MX60LF8G18AC", "MX30UF1G18AC", "MX30UF1G16AC", "MX30UF2G18AC",
    "MX30UF2G16AC", "MX30UF4G18AC", "MX30UF4G16AC", "MX30UF4G28AC",
};
const char* const deep_power_down[] = {"MX30UF1G28AD", "MX30UF2G28AD", "MX30UF4G28AD"};
const char* const otp_models[] = {"MX30LF1G18AC", "MX30LF2G18AC", "MX30LF4G18AC"};

// Undoes add_feature by clearing the address in both bitmaps; used for the unusable timing mode
// and for a randomizer that could not be set up.
void remove_feature(nand_chip* chip, int f)
{
    clear_bit(unsigned(f), chip->parameters.set_feature_list);
    clear_bit(unsigned(f), chip->parameters.get_feature_list);
}

// The hook is installed even when the chip lacks set-features, so support is tested here on every
// call. The mode goes into the first parameter byte and the others stay zero.
int macronix_nand_setup_read_retry(nand_chip* chip, int mode)
{
    if (!chip->parameters.supports_set_get_features ||
        !test_bit(MACRONIX_READ_RETRY_ADDR, chip->parameters.set_feature_list))
        return -ENOTSUPP;
    u8 feature[ONFI_SUBFEATURE_PARAM_LEN] = {u8(mode)};
    return nand_set_features(chip, MACRONIX_READ_RETRY_ADDR, feature);
}

// Returns a negative error, 0 when the randomizer was just enabled, or the positive value already
// set in the chip. Callers must therefore test for less than zero, not for nonzero.
int macronix_nand_randomizer_check_enable(nand_chip* chip)
{
    u8 feature[ONFI_SUBFEATURE_PARAM_LEN];
    int ret = nand_get_features(chip, MACRONIX_RANDOMIZER_ADDR, feature);
    if (ret < 0)
        return ret;
    // A nonzero setting means an earlier run did the work, so the permanent step and its program
    // of page 0 are not repeated.
    if (feature[0])
        return feature[0];
    feature[0] = MACRONIX_RANDOMIZER_MODE_ENTER;
    ret = nand_set_features(chip, MACRONIX_RANDOMIZER_ADDR, feature);
    if (ret < 0)
        return ret;
    // One program makes the setting permanent.
    u8 zero = 0;
    ret = nand_prog_page_op(chip, 0, 0, &zero, 1);
    if (ret < 0)
        return ret;
    // The value is read back and masked, not written blind: 0x7 read back becomes 0x7 & 0x6 = 0x6,
    // which drops the program enable and keeps the other two bits.
    ret = nand_get_features(chip, MACRONIX_RANDOMIZER_ADDR, feature);
    if (ret < 0)
        return ret;
    feature[0] &= MACRONIX_RANDOMIZER_MODE_EXIT;
    ret = nand_set_features(chip, MACRONIX_RANDOMIZER_ADDR, feature);
    return ret < 0 ? ret : 0;
}

// Needs the ONFI parameters, because both features are advertised in the second vendor byte.
// Without them neither the randomizer nor read-retry is set up.
void macronix_nand_onfi_init(nand_chip* chip)
{
    onfi_params* p = chip->parameters.onfi;
    if (!p)
        return;
    device_node* dn = nanddev_get_of_node(&chip->base);
    // Turning the randomizer on is permanent and programs page 0: only a
    // board that asks for it, on a chip that offers it through its features,
    // whose partial-page programming is already off (the randomizer forbids
    // it).
    if (dn && of_property_read_bool(dn, "mxic,enable-randomizer-otp") &&
        (chip->options & NAND_OPT_NO_SUBPAGE_PROG) && (p->vendor[1] & ONFI_RELIABILITY_RANDOMIZER) &&
        chip->parameters.supports_set_get_features) {
        // The address is marked before the helper uses it and unmarked again on failure. A failure
        // is only logged, and the chip carries on without the randomizer.
        add_feature(chip, MACRONIX_RANDOMIZER_ADDR);
        if (macronix_nand_randomizer_check_enable(chip) < 0) {
            remove_feature(chip, MACRONIX_RANDOMIZER_ADDR);
            pr_info("nand: Macronix NAND randomizer failed\n");
        } else {
            pr_info("nand: Macronix NAND randomizer enabled\n");
        }
    }
    if (p->vendor[1] & ONFI_RELIABILITY_READ_RETRY) {
        chip->ops.setup_read_retry = macronix_nand_setup_read_retry;
        // Bounds the modes the core may request through the hook above.
        chip->read_retries = MACRONIX_READ_RETRIES;
        if (chip->parameters.supports_set_get_features)
            add_feature(chip, MACRONIX_READ_RETRY_ADDR);
    }
}

// Sends one protection value to the chip. The text in what only names the operation in the error
// message, and the target is deselected before the result is looked at, so a failure leaves
// nothing selected.
int mxic_nand_set_protection(nand_chip* chip, u8 p1, const char* what)
{
    u8 feature[ONFI_SUBFEATURE_PARAM_LEN] = {p1};
    nand_select_target(chip, 0);
    int ret = nand_set_features(chip, MXIC_BLOCK_PROTECTION_ADDR, feature);
    nand_deselect_target(chip);
    if (ret)
        pr_err("nand: %s all blocks failed\n", what);
    return ret;
}

// The offset and length are ignored here and in the unlock below: a request for a single block
// changes the protection of the entire chip.
int mxic_nand_lock(nand_chip* chip, loff_t, u64) { return mxic_nand_set_protection(chip, MXIC_BP_LOCK_ALL, "mxic_nand_lock"); }
int mxic_nand_unlock(nand_chip* chip, loff_t, u64) { return mxic_nand_set_protection(chip, 0, "mxic_nand_unlock"); }

void macronix_nand_block_protection_support(nand_chip* chip)
{
    // Marked for reading only, for the length of the probe. Setting is allowed further down, once
    // the chip has answered as expected.
    set_bit(MXIC_BLOCK_PROTECTION_ADDR, chip->parameters.get_feature_list);
    u8 feature[ONFI_SUBFEATURE_PARAM_LEN] = {0};
    nand_select_target(chip, 0);
    int ret = nand_get_features(chip, MXIC_BLOCK_PROTECTION_ADDR, feature);
    nand_deselect_target(chip);
    // Support is recognised by the chip reporting exactly the fully locked value. Any other value,
    // such as 0 from a chip that is already unlocked, takes the mark back and installs no hooks,
    // and only a failed read is logged.
    if (ret || feature[0] != MXIC_BP_LOCK_ALL) {
        if (ret)
            pr_err("nand: Block protection check failed\n");
        clear_bit(MXIC_BLOCK_PROTECTION_ADDR, chip->parameters.get_feature_list);
        return;
    }
    set_bit(MXIC_BLOCK_PROTECTION_ADDR, chip->parameters.set_feature_list);
    chip->ops.lock_area = mxic_nand_lock;
    chip->ops.unlock_area = mxic_nand_unlock;
}

// Sends the bare command by whichever interface the controller has. The legacy path passes -1 for
// column and page, meaning no address, and returns 0 because cmdfunc gives no result to check.
int nand_power_down_op(nand_chip* chip)
{
    if (nand_has_exec_op(chip)) {
        nand_op_instr instrs[] = {nand_op_cmd(MXIC_CMD_POWER_DOWN, 0)};
        nand_operation op = nand_operation_of(chip, instrs, 1);
        return nand_exec_op(chip, &op);
    }
    chip->legacy.cmdfunc(chip, MXIC_CMD_POWER_DOWN, -1, -1);
    return 0;
}

// The target is deselected on failure too, and the error goes back to the caller.
int mxic_nand_suspend(nand_chip* chip)
{
    nand_select_target(chip, 0);
    int ret = nand_power_down_op(chip);
    if (ret < 0)
        pr_err("nand: Suspending MXIC NAND chip failed (%d)\n", ret);
    nand_deselect_target(chip);
    return ret;
}

void mxic_nand_resume(nand_chip* chip)
{
    // A pulse of chip enable wakes the chip from deep power-down.
    nand_select_target(chip, 0);
    (void)nand_power_down_op(chip);
    // Runs while the target is still selected, giving the chip at least 35 microseconds to wake
    // before it is released. The command above is sent for the chip enable it causes, which is why
    // its result is dropped.
    usleep_range(35, 100);
    nand_deselect_target(chip);
}

// Describes the whole area as one unlocked region of 30 * 2112 = 63360 bytes. A buffer too small
// for one record is refused before anything is written to it.
int macronix_30lfxg18ac_get_otp_info(mtd_device*, size_t len, size_t* retlen, otp_region_info* buf)
{
    if (len < sizeof(otp_region_info))
        return -EINVAL;
    buf->start = 0;
    buf->length = MACRONIX_OTP_PAGES * MACRONIX_OTP_PAGE_BYTES;
    buf->locked = 0;
    *retlen = sizeof(otp_region_info);
    return 0;
}

// Shared by OTP reads and writes. The chip is switched to OTP mode, the range is split at page
// boundaries, and the mode is left again. Offset 2100 with length 100 takes 12 bytes from column
// 2100 of OTP page 0, then 88 bytes from column 0 of page 1.
int macronix_30lfxg18ac_otp_io(mtd_device* mtd, loff_t offs, size_t len, size_t* retlen, u8* buf, bool write)
{
    nand_chip* chip = mtd_to_nand(mtd);
    u8 feature[ONFI_SUBFEATURE_PARAM_LEN] = {1};
    nand_select_target(chip, 0);
    int ret = nand_set_features(chip, MACRONIX_OTP_ADDR, feature);
    if (!ret) {
        u64 page = u64(offs) / MACRONIX_OTP_PAGE_BYTES;
        unsigned col = unsigned(u64(offs) % MACRONIX_OTP_PAGE_BYTES);
        size_t done = 0;
        *retlen = 0;
        // Running off the end is no error but a short count: offset 63360 is page 30, so the loop
        // never runs and the call succeeds with *retlen at 0.
        while (done < len && page < MACRONIX_OTP_PAGES) {
            unsigned n = unsigned(min(len - done, size_t(MACRONIX_OTP_PAGE_BYTES - col)));
            // OTP page 0 is page 2 to the chip, and the last one, 29, is page 31.
            unsigned chip_page = unsigned(page) + MACRONIX_OTP_START_PAGE;
            if (write)
                ret = nand_prog_page_op(chip, chip_page, col, buf + done, n);
            else
                ret = nand_read_page_op(chip, chip_page, col, buf + done, n);
            if (ret)
                break;
            done += n;
            // Only the first page can start in the middle.
            col = 0;
            page++;
        }
        if (!ret)
            *retlen = done;
    }
    if (ret)
        dev_err(&mtd->dev, "failed to perform OTP IO: %i\n", ret);
    // Tried even when entering or the transfer failed; a chip left in OTP mode would apply later
    // page operations to the OTP area instead of the normal array.
    feature[0] = 0;
    int leave = nand_set_features(chip, MACRONIX_OTP_ADDR, feature);
    if (leave)
        dev_err(&mtd->dev, "failed to leave OTP mode after %s\n", write ? "write" : "read");
    nand_deselect_target(chip);
    // The transfer's error takes precedence; a failure to leave the mode is returned only if all
    // else succeeded.
    return ret ? ret : leave;
}

int macronix_30lfxg18ac_read_otp(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf)
{
    return macronix_30lfxg18ac_otp_io(mtd, from, len, retlen, buf, false);
}

// Casting away const is sound because the shared routine only reads from buf when write is true.
int macronix_30lfxg18ac_write_otp(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
{
    return macronix_30lfxg18ac_otp_io(mtd, to, len, retlen, const_cast<u8*>(buf), true);
}

// Locking is refused outright, whatever the range.
int macronix_30lfxg18ac_lock_otp(mtd_device*, loff_t, size_t) { return -EOPNOTSUPP; }

// A missing model name simply skips the model-specific steps.
int macronix_nand_init(nand_chip* chip)
{
    if (nand_is_slc(chip))
        chip->options |= NAND_OPT_BBM_PAGE0 | NAND_OPT_BBM_PAGE1;
    const char* model = chip->parameters.model;
    if (chip->parameters.supports_set_get_features &&
        model_in(model, no_timing_feature, ARRAY_SIZE(no_timing_feature)))
        remove_feature(chip, ONFI_FEATURE_ADDR_TIMING_MODE);
    // Comes after the timing feature has been removed; the two calls here mark and clear other
    // addresses, so they do not bring it back.
    macronix_nand_onfi_init(chip);
    macronix_nand_block_protection_support(chip);
    if (model_in(model, deep_power_down, ARRAY_SIZE(deep_power_down))) {
        chip->ops.suspend = mxic_nand_suspend;
        chip->ops.resume = mxic_nand_resume;
    }
    if (chip->parameters.supports_set_get_features && model_in(model, otp_models, ARRAY_SIZE(otp_models))) {
        add_feature(chip, MACRONIX_OTP_ADDR);
        mtd_device* mtd = nand_to_mtd(chip);
        mtd->_get_user_prot_info = macronix_30lfxg18ac_get_otp_info;
        mtd->_read_user_prot_reg = macronix_30lfxg18ac_read_otp;
        mtd->_write_user_prot_reg = macronix_30lfxg18ac_write_otp;
        mtd->_lock_user_prot_reg = macronix_30lfxg18ac_lock_otp;
    }
    // Everything above is optional, so a feature that fails to set up does not keep the chip from
    // being used.
    return 0;
}

}  // namespace

const nand_manufacturer_ops macronix_nand_manuf_ops = {
    .init = macronix_nand_init,
};

}  // namespace orvek
