/*
 * The user-space values of the key calls: the keyctl commands, the special
 * key ids and the default request-key destinations. Plain enumerators with
 * no includes, so that the kernel and the board's user programs (in C) read
 * the same values.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

enum keyctl_cmd {
    KEYCTL_GET_KEYRING_ID = 0, KEYCTL_JOIN_SESSION_KEYRING = 1, KEYCTL_UPDATE = 2, KEYCTL_REVOKE = 3,
    KEYCTL_CHOWN = 4, KEYCTL_SETPERM = 5, KEYCTL_DESCRIBE = 6, KEYCTL_CLEAR = 7, KEYCTL_LINK = 8,
    KEYCTL_UNLINK = 9, KEYCTL_SEARCH = 10, KEYCTL_READ = 11, KEYCTL_INSTANTIATE = 12, KEYCTL_NEGATE = 13,
    KEYCTL_SET_REQKEY_KEYRING = 14, KEYCTL_SET_TIMEOUT = 15, KEYCTL_ASSUME_AUTHORITY = 16,
    KEYCTL_GET_SECURITY = 17, KEYCTL_SESSION_TO_PARENT = 18, KEYCTL_REJECT = 19, KEYCTL_INSTANTIATE_IOV = 20,
    KEYCTL_INVALIDATE = 21, KEYCTL_GET_PERSISTENT = 22, KEYCTL_DH_COMPUTE = 23, KEYCTL_PKEY_QUERY = 24,
    KEYCTL_PKEY_ENCRYPT = 25, KEYCTL_PKEY_DECRYPT = 26, KEYCTL_PKEY_SIGN = 27, KEYCTL_PKEY_VERIFY = 28,
    KEYCTL_RESTRICT_KEYRING = 29, KEYCTL_MOVE = 30, KEYCTL_CAPABILITIES = 31,
};

/* KEYCTL_MOVE's flag: fail when the destination already holds a match. */
enum { KEYCTL_MOVE_EXCL = 0x1 };

/* Special key ids. */
enum {
    KEY_SPEC_THREAD_KEYRING = -1,
    KEY_SPEC_PROCESS_KEYRING = -2,
    KEY_SPEC_SESSION_KEYRING = -3,
    KEY_SPEC_USER_KEYRING = -4,
    KEY_SPEC_USER_SESSION_KEYRING = -5,
    KEY_SPEC_GROUP_KEYRING = -6,
    KEY_SPEC_REQKEY_AUTH_KEY = -7,
    KEY_SPEC_REQUESTOR_KEYRING = -8,
};

/* Default request-key destinations (KEYCTL_SET_REQKEY_KEYRING). */
enum {
    KEY_REQKEY_DEFL_NO_CHANGE = -1,
    KEY_REQKEY_DEFL_DEFAULT = 0,
    KEY_REQKEY_DEFL_THREAD_KEYRING = 1,
    KEY_REQKEY_DEFL_PROCESS_KEYRING = 2,
    KEY_REQKEY_DEFL_SESSION_KEYRING = 3,
    KEY_REQKEY_DEFL_USER_KEYRING = 4,
    KEY_REQKEY_DEFL_USER_SESSION_KEYRING = 5,
    KEY_REQKEY_DEFL_GROUP_KEYRING = 6,
    KEY_REQKEY_DEFL_REQUESTOR_KEYRING = 7,
};

#ifdef __cplusplus
}  // namespace orvek
#endif
