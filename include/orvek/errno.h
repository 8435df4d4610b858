// Error numbers of the system: functions return 0 or one of these negated, and
// pointer-returning functions carry them through ERR_PTR.
//
// The host C library defines macros of the same names. They are hidden while the
// enumerators are declared and restored afterwards, so a test may include this
// header and the standard library in any order; inside kernel code (which never
// includes the host C library) the names always mean these values. In a test,
// where the host's macros are in scope, write the plain name (EINVAL): the host's
// numbers equal these for every name the host knows except EDEADLOCK (58 here).
#pragma once

namespace orvek {
#pragma push_macro("EPERM")
#undef EPERM
#pragma push_macro("ENOENT")
#undef ENOENT
#pragma push_macro("ESRCH")
#undef ESRCH
#pragma push_macro("EINTR")
#undef EINTR
#pragma push_macro("EIO")
#undef EIO
#pragma push_macro("ENXIO")
#undef ENXIO
#pragma push_macro("E2BIG")
#undef E2BIG
#pragma push_macro("ENOEXEC")
#undef ENOEXEC
#pragma push_macro("EBADF")
#undef EBADF
#pragma push_macro("ECHILD")
#undef ECHILD
#pragma push_macro("EAGAIN")
#undef EAGAIN
#pragma push_macro("ENOMEM")
#undef ENOMEM
#pragma push_macro("EACCES")
#undef EACCES
#pragma push_macro("EFAULT")
#undef EFAULT
#pragma push_macro("ENOTBLK")
#undef ENOTBLK
#pragma push_macro("EBUSY")
#undef EBUSY
#pragma push_macro("EEXIST")
#undef EEXIST
#pragma push_macro("EXDEV")
#undef EXDEV
#pragma push_macro("ENODEV")
#undef ENODEV
#pragma push_macro("ENOTDIR")
#undef ENOTDIR
#pragma push_macro("EISDIR")
#undef EISDIR
#pragma push_macro("EINVAL")
#undef EINVAL
#pragma push_macro("ENFILE")
#undef ENFILE
#pragma push_macro("EMFILE")
#undef EMFILE
#pragma push_macro("ENOTTY")
#undef ENOTTY
#pragma push_macro("ETXTBSY")
#undef ETXTBSY
#pragma push_macro("EFBIG")
#undef EFBIG
#pragma push_macro("ENOSPC")
#undef ENOSPC
#pragma push_macro("ESPIPE")
#undef ESPIPE
#pragma push_macro("EROFS")
#undef EROFS
#pragma push_macro("EMLINK")
#undef EMLINK
#pragma push_macro("EPIPE")
#undef EPIPE
#pragma push_macro("EDOM")
#undef EDOM
#pragma push_macro("ERANGE")
#undef ERANGE
#pragma push_macro("EDEADLK")
#undef EDEADLK
#pragma push_macro("ENAMETOOLONG")
#undef ENAMETOOLONG
#pragma push_macro("ENOLCK")
#undef ENOLCK
#pragma push_macro("ENOSYS")
#undef ENOSYS
#pragma push_macro("ENOTEMPTY")
#undef ENOTEMPTY
#pragma push_macro("ELOOP")
#undef ELOOP
#pragma push_macro("ENOMSG")
#undef ENOMSG
#pragma push_macro("EIDRM")
#undef EIDRM
#pragma push_macro("ECHRNG")
#undef ECHRNG
#pragma push_macro("EL2NSYNC")
#undef EL2NSYNC
#pragma push_macro("EL3HLT")
#undef EL3HLT
#pragma push_macro("EL3RST")
#undef EL3RST
#pragma push_macro("ELNRNG")
#undef ELNRNG
#pragma push_macro("EUNATCH")
#undef EUNATCH
#pragma push_macro("ENOCSI")
#undef ENOCSI
#pragma push_macro("EL2HLT")
#undef EL2HLT
#pragma push_macro("EBADE")
#undef EBADE
#pragma push_macro("EBADR")
#undef EBADR
#pragma push_macro("EXFULL")
#undef EXFULL
#pragma push_macro("ENOANO")
#undef ENOANO
#pragma push_macro("EBADRQC")
#undef EBADRQC
#pragma push_macro("EBADSLT")
#undef EBADSLT
#pragma push_macro("EDEADLOCK")
#undef EDEADLOCK
#pragma push_macro("EBFONT")
#undef EBFONT
#pragma push_macro("ENOSTR")
#undef ENOSTR
#pragma push_macro("ENODATA")
#undef ENODATA
#pragma push_macro("ETIME")
#undef ETIME
#pragma push_macro("ENOSR")
#undef ENOSR
#pragma push_macro("ENONET")
#undef ENONET
#pragma push_macro("ENOPKG")
#undef ENOPKG
#pragma push_macro("EREMOTE")
#undef EREMOTE
#pragma push_macro("ENOLINK")
#undef ENOLINK
#pragma push_macro("EADV")
#undef EADV
#pragma push_macro("ESRMNT")
#undef ESRMNT
#pragma push_macro("ECOMM")
#undef ECOMM
#pragma push_macro("EPROTO")
#undef EPROTO
#pragma push_macro("EMULTIHOP")
#undef EMULTIHOP
#pragma push_macro("EDOTDOT")
#undef EDOTDOT
#pragma push_macro("EBADMSG")
#undef EBADMSG
#pragma push_macro("EOVERFLOW")
#undef EOVERFLOW
#pragma push_macro("ENOTUNIQ")
#undef ENOTUNIQ
#pragma push_macro("EBADFD")
#undef EBADFD
#pragma push_macro("EREMCHG")
#undef EREMCHG
#pragma push_macro("ELIBACC")
#undef ELIBACC
#pragma push_macro("ELIBBAD")
#undef ELIBBAD
#pragma push_macro("ELIBSCN")
#undef ELIBSCN
#pragma push_macro("ELIBMAX")
#undef ELIBMAX
#pragma push_macro("ELIBEXEC")
#undef ELIBEXEC
#pragma push_macro("EILSEQ")
#undef EILSEQ
#pragma push_macro("ERESTART")
#undef ERESTART
#pragma push_macro("ESTRPIPE")
#undef ESTRPIPE
#pragma push_macro("EUSERS")
#undef EUSERS
#pragma push_macro("ENOTSOCK")
#undef ENOTSOCK
#pragma push_macro("EDESTADDRREQ")
#undef EDESTADDRREQ
#pragma push_macro("EMSGSIZE")
#undef EMSGSIZE
#pragma push_macro("EPROTOTYPE")
#undef EPROTOTYPE
#pragma push_macro("ENOPROTOOPT")
#undef ENOPROTOOPT
#pragma push_macro("EPROTONOSUPPORT")
#undef EPROTONOSUPPORT
#pragma push_macro("ESOCKTNOSUPPORT")
#undef ESOCKTNOSUPPORT
#pragma push_macro("EOPNOTSUPP")
#undef EOPNOTSUPP
#pragma push_macro("EPFNOSUPPORT")
#undef EPFNOSUPPORT
#pragma push_macro("EAFNOSUPPORT")
#undef EAFNOSUPPORT
#pragma push_macro("EADDRINUSE")
#undef EADDRINUSE
#pragma push_macro("EADDRNOTAVAIL")
#undef EADDRNOTAVAIL
#pragma push_macro("ENETDOWN")
#undef ENETDOWN
#pragma push_macro("ENETUNREACH")
#undef ENETUNREACH
#pragma push_macro("ENETRESET")
#undef ENETRESET
#pragma push_macro("ECONNABORTED")
#undef ECONNABORTED
#pragma push_macro("ECONNRESET")
#undef ECONNRESET
#pragma push_macro("ENOBUFS")
#undef ENOBUFS
#pragma push_macro("EISCONN")
#undef EISCONN
#pragma push_macro("ENOTCONN")
#undef ENOTCONN
#pragma push_macro("ESHUTDOWN")
#undef ESHUTDOWN
#pragma push_macro("ETOOMANYREFS")
#undef ETOOMANYREFS
#pragma push_macro("ETIMEDOUT")
#undef ETIMEDOUT
#pragma push_macro("ECONNREFUSED")
#undef ECONNREFUSED
#pragma push_macro("EHOSTDOWN")
#undef EHOSTDOWN
#pragma push_macro("EHOSTUNREACH")
#undef EHOSTUNREACH
#pragma push_macro("EALREADY")
#undef EALREADY
#pragma push_macro("EINPROGRESS")
#undef EINPROGRESS
#pragma push_macro("ESTALE")
#undef ESTALE
#pragma push_macro("EUCLEAN")
#undef EUCLEAN
#pragma push_macro("ENOTNAM")
#undef ENOTNAM
#pragma push_macro("ENAVAIL")
#undef ENAVAIL
#pragma push_macro("EISNAM")
#undef EISNAM
#pragma push_macro("EREMOTEIO")
#undef EREMOTEIO
#pragma push_macro("EDQUOT")
#undef EDQUOT
#pragma push_macro("ENOMEDIUM")
#undef ENOMEDIUM
#pragma push_macro("EMEDIUMTYPE")
#undef EMEDIUMTYPE
#pragma push_macro("ECANCELED")
#undef ECANCELED
#pragma push_macro("ENOKEY")
#undef ENOKEY
#pragma push_macro("EKEYEXPIRED")
#undef EKEYEXPIRED
#pragma push_macro("EKEYREVOKED")
#undef EKEYREVOKED
#pragma push_macro("EKEYREJECTED")
#undef EKEYREJECTED
#pragma push_macro("EOWNERDEAD")
#undef EOWNERDEAD
#pragma push_macro("ENOTRECOVERABLE")
#undef ENOTRECOVERABLE
#pragma push_macro("ERFKILL")
#undef ERFKILL
#pragma push_macro("EHWPOISON")
#undef EHWPOISON
#pragma push_macro("ERESTARTSYS")
#undef ERESTARTSYS
#pragma push_macro("ERESTARTNOINTR")
#undef ERESTARTNOINTR
#pragma push_macro("ERESTARTNOHAND")
#undef ERESTARTNOHAND
#pragma push_macro("ENOIOCTLCMD")
#undef ENOIOCTLCMD
#pragma push_macro("ERESTART_RESTARTBLOCK")
#undef ERESTART_RESTARTBLOCK
#pragma push_macro("EPROBE_DEFER")
#undef EPROBE_DEFER
#pragma push_macro("EOPENSTALE")
#undef EOPENSTALE
#pragma push_macro("ENOPARAM")
#undef ENOPARAM
#pragma push_macro("EBADHANDLE")
#undef EBADHANDLE
#pragma push_macro("ENOTSYNC")
#undef ENOTSYNC
#pragma push_macro("EBADCOOKIE")
#undef EBADCOOKIE
#pragma push_macro("ENOTSUPP")
#undef ENOTSUPP
#pragma push_macro("ETOOSMALL")
#undef ETOOSMALL
#pragma push_macro("ESERVERFAULT")
#undef ESERVERFAULT
#pragma push_macro("EBADTYPE")
#undef EBADTYPE
#pragma push_macro("EJUKEBOX")
#undef EJUKEBOX
#pragma push_macro("EIOCBQUEUED")
#undef EIOCBQUEUED
#pragma push_macro("ERECALLCONFLICT")
#undef ERECALLCONFLICT
#pragma push_macro("EWOULDBLOCK")
#undef EWOULDBLOCK
#pragma push_macro("ENOTSUP")
#undef ENOTSUP

// Each name listed here needs its own push_macro and #undef above and pop_macro below. If a host
// macro were still live, the preprocessor would turn "EPERM = 1" into "1 = 1", which does not
// compile. The enum is unscoped with a fixed int type, so a plain negation such as -EINVAL gives
// the int -22 with no cast. Once the macros are restored, a qualified orvek::EINVAL in a test
// would expand to orvek::22 and fail to compile, which is why tests use the plain name.
enum : int {
    // Numbering starts at 1 because 0 is the success value: PTR_ERR_OR_ZERO gives 0 for any
    // pointer that is not an error, so an error numbered 0 would be lost there. -EPERM is the same
    // int as a bare -1, so a function that uses -1 for some other meaning cannot also report this
    // error distinctly.
    EPERM = 1,
    // setup_earlycon gives this, negated, when no table entry matches the text. The option handler
    // param_setup_earlycon answers 0 in that case, so a caller that must know whether a console
    // came up cannot rely on the handler's result.
    ENOENT = 2,
    ESRCH = 3,
    EINTR = 4,
    EIO = 5,
    ENXIO = 6,
    E2BIG = 7,
    ENOEXEC = 8,
    // Easily confused with EBADFD (77) further down. The two are separate values, so a test for
    // one does not catch the other.
    EBADF = 9,
    ECHILD = 10,
    // EWOULDBLOCK at the end of the list is this same value, so a check for either name catches
    // both.
    EAGAIN = 11,
    // Carried in a pointer, -12 becomes 0xfffffff4 where unsigned long is 32 bits wide. That is
    // not null, so a caller of a function that returns ERR_PTR(-ENOMEM) must test with IS_ERR; a
    // plain null check would take the value for a valid object.
    ENOMEM = 12,
    EACCES = 13,
    EFAULT = 14,
    ENOTBLK = 15,
    EBUSY = 16,
    EEXIST = 17,
    EXDEV = 18,
    ENODEV = 19,
    ENOTDIR = 20,
    EISDIR = 21,
    // tun_dst_unclone hands this back inside its pointer result when the packet has no IP-tunnel
    // metadata route. ERR_PTR(-22) is 0xffffffea with a 32-bit unsigned long, IS_ERR is true for
    // it, and PTR_ERR turns it back into -22.
    EINVAL = 22,
    ENFILE = 23,
    EMFILE = 24,
    ENOTTY = 25,
    ETXTBSY = 26,
    EFBIG = 27,
    ENOSPC = 28,
    ESPIPE = 29,
    EROFS = 30,
    EMLINK = 31,
    EPIPE = 32,
    EDOM = 33,
    ERANGE = 34,
    // Here this is a different number from EDEADLOCK (58), although many systems define the two as
    // one. Code that has to recognise both must test both.
    EDEADLK = 35,
    ENAMETOOLONG = 36,
    ENOLCK = 37,
    ENOSYS = 38,
    ENOTEMPTY = 39,
    ELOOP = 40,
    // 41 has no name, so the list steps from ELOOP (40) to 42. Keep the explicit values: an
    // enumerator without one would take the previous value plus one, making this 41 and breaking
    // the match with the host's numbers. A table indexed by error number must also cope with the
    // hole, as errname does by returning NULL for a number without a name.
    ENOMSG = 42,
    EIDRM = 43,
    ECHRNG = 44,
    EL2NSYNC = 45,
    EL3HLT = 46,
    EL3RST = 47,
    ELNRNG = 48,
    EUNATCH = 49,
    ENOCSI = 50,
    EL2HLT = 51,
    EBADE = 52,
    EBADR = 53,
    EXFULL = 54,
    ENOANO = 55,
    EBADRQC = 56,
    EBADSLT = 57,
    // The one name whose value depends on where it is compiled: kernel code returns 58, but a test
    // on a host that defines it as EDEADLK compares against 35. Such a test should compare with
    // the literal 58.
    EDEADLOCK = 58,
    EBFONT = 59,
    ENOSTR = 60,
    ENODATA = 61,
    ETIME = 62,
    ENOSR = 63,
    ENONET = 64,
    ENOPKG = 65,
    EREMOTE = 66,
    ENOLINK = 67,
    EADV = 68,
    ESRMNT = 69,
    ECOMM = 70,
    EPROTO = 71,
    EMULTIHOP = 72,
    EDOTDOT = 73,
    EBADMSG = 74,
    EOVERFLOW = 75,
    ENOTUNIQ = 76,
    EBADFD = 77,
    EREMCHG = 78,
    ELIBACC = 79,
    ELIBBAD = 80,
    ELIBSCN = 81,
    ELIBMAX = 82,
    ELIBEXEC = 83,
    EILSEQ = 84,
    // Not one of the restart codes from 512 upwards. Despite the similar name, ERESTARTSYS is 512,
    // and a check for this value does not match it.
    ERESTART = 85,
    ESTRPIPE = 86,
    EUSERS = 87,
    ENOTSOCK = 88,
    EDESTADDRREQ = 89,
    EMSGSIZE = 90,
    EPROTOTYPE = 91,
    ENOPROTOOPT = 92,
    EPROTONOSUPPORT = 93,
    ESOCKTNOSUPPORT = 94,
    // ENOTSUP below is an alias of this value, but ENOTSUPP, with a double P, is the separate
    // number 524. Comparing a result with the wrong one of these compiles without complaint and
    // simply fails to match.
    EOPNOTSUPP = 95,
    EPFNOSUPPORT = 96,
    EAFNOSUPPORT = 97,
    EADDRINUSE = 98,
    EADDRNOTAVAIL = 99,
    ENETDOWN = 100,
    ENETUNREACH = 101,
    ENETRESET = 102,
    ECONNABORTED = 103,
    ECONNRESET = 104,
    ENOBUFS = 105,
    EISCONN = 106,
    ENOTCONN = 107,
    ESHUTDOWN = 108,
    ETOOMANYREFS = 109,
    ETIMEDOUT = 110,
    ECONNREFUSED = 111,
    EHOSTDOWN = 112,
    EHOSTUNREACH = 113,
    // Returned, negated, by both setup_earlycon and of_setup_earlycon when an early console is
    // already registered. The "earlycon" option handler reports that case as 0.
    EALREADY = 114,
    EINPROGRESS = 115,
    ESTALE = 116,
    EUCLEAN = 117,
    ENOTNAM = 118,
    ENAVAIL = 119,
    EISNAM = 120,
    EREMOTEIO = 121,
    EDQUOT = 122,
    ENOMEDIUM = 123,
    EMEDIUMTYPE = 124,
    ECANCELED = 125,
    ENOKEY = 126,
    EKEYEXPIRED = 127,
    EKEYREVOKED = 128,
    EKEYREJECTED = 129,
    EOWNERDEAD = 130,
    ENOTRECOVERABLE = 131,
    ERFKILL = 132,
    // Last of the low block; the next value used is 512, so 134 to 511 have no names.
    EHWPOISON = 133,
    // From here on the numbers follow the range Linux keeps for use inside the kernel, which
    // ordinary C libraries do not name. A value from this block that reached a user program would
    // therefore be an unknown errno there. Code at the system-call boundary is expected to act on
    // the restart codes or translate them, for instance into EINTR.
    ERESTARTSYS = 512,
    ERESTARTNOINTR = 513,
    ERESTARTNOHAND = 514,
    ENOIOCTLCMD = 515,
    ERESTART_RESTARTBLOCK = 516,
    // By Linux convention a driver's probe returns this to ask for another attempt later, because
    // something it depends on is not ready yet. It should be passed up unchanged, since replacing
    // it with another error turns a postponement into a final failure.
    EPROBE_DEFER = 517,
    EOPENSTALE = 518,
    ENOPARAM = 519,
    // 520 is unnamed, so this block has a hole as well and the explicit value must stay.
    EBADHANDLE = 521,
    ENOTSYNC = 522,
    EBADCOOKIE = 523,
    // Distinct from ENOTSUP and EOPNOTSUPP, which are both 95.
    ENOTSUPP = 524,
    ETOOSMALL = 525,
    ESERVERFAULT = 526,
    EBADTYPE = 527,
    EJUKEBOX = 528,
    EIOCBQUEUED = 529,
    // The largest number in the list. Negated into a 32-bit pointer it is 0xfffffdee, well inside
    // the range IS_ERR recognises. Any number added later must stay at or below MAX_ERRNO, or its
    // pointer form would pass for a valid address.
    ERECALLCONFLICT = 530,
    // An alias, not a new number: EAGAIN's host macro is hidden at this point, so the name means
    // the enumerator above and the value is 11. A switch with a case for both names does not
    // compile, because the labels are duplicates, and errname cannot tell which name was meant.
    EWOULDBLOCK = EAGAIN,
    // Also an alias, equal to 95, with the same limit on switch labels.
    ENOTSUP = EOPNOTSUPP,
};

#pragma pop_macro("EPERM")
#pragma pop_macro("ENOENT")
#pragma pop_macro("ESRCH")
#pragma pop_macro("EINTR")
#pragma pop_macro("EIO")
#pragma pop_macro("ENXIO")
#pragma pop_macro("E2BIG")
#pragma pop_macro("ENOEXEC")
#pragma pop_macro("EBADF")
#pragma pop_macro("ECHILD")
#pragma pop_macro("EAGAIN")
#pragma pop_macro("ENOMEM")
#pragma pop_macro("EACCES")
#pragma pop_macro("EFAULT")
#pragma pop_macro("ENOTBLK")
#pragma pop_macro("EBUSY")
#pragma pop_macro("EEXIST")
#pragma pop_macro("EXDEV")
#pragma pop_macro("ENODEV")
#pragma pop_macro("ENOTDIR")
#pragma pop_macro("EISDIR")
#pragma pop_macro("EINVAL")
#pragma pop_macro("ENFILE")
#pragma pop_macro("EMFILE")
#pragma pop_macro("ENOTTY")
#pragma pop_macro("ETXTBSY")
#pragma pop_macro("EFBIG")
#pragma pop_macro("ENOSPC")
#pragma pop_macro("ESPIPE")
#pragma pop_macro("EROFS")
#pragma pop_macro("EMLINK")
#pragma pop_macro("EPIPE")
#pragma pop_macro("EDOM")
#pragma pop_macro("ERANGE")
#pragma pop_macro("EDEADLK")
#pragma pop_macro("ENAMETOOLONG")
#pragma pop_macro("ENOLCK")
#pragma pop_macro("ENOSYS")
#pragma pop_macro("ENOTEMPTY")
#pragma pop_macro("ELOOP")
#pragma pop_macro("ENOMSG")
#pragma pop_macro("EIDRM")
#pragma pop_macro("ECHRNG")
#pragma pop_macro("EL2NSYNC")
#pragma pop_macro("EL3HLT")
#pragma pop_macro("EL3RST")
#pragma pop_macro("ELNRNG")
#pragma pop_macro("EUNATCH")
#pragma pop_macro("ENOCSI")
#pragma pop_macro("EL2HLT")
#pragma pop_macro("EBADE")
#pragma pop_macro("EBADR")
#pragma pop_macro("EXFULL")
#pragma pop_macro("ENOANO")
#pragma pop_macro("EBADRQC")
#pragma pop_macro("EBADSLT")
#pragma pop_macro("EDEADLOCK")
#pragma pop_macro("EBFONT")
#pragma pop_macro("ENOSTR")
#pragma pop_macro("ENODATA")
#pragma pop_macro("ETIME")
#pragma pop_macro("ENOSR")
#pragma pop_macro("ENONET")
#pragma pop_macro("ENOPKG")
#pragma pop_macro("EREMOTE")
#pragma pop_macro("ENOLINK")
#pragma pop_macro("EADV")
#pragma pop_macro("ESRMNT")
#pragma pop_macro("ECOMM")
#pragma pop_macro("EPROTO")
#pragma pop_macro("EMULTIHOP")
#pragma pop_macro("EDOTDOT")
#pragma pop_macro("EBADMSG")
#pragma pop_macro("EOVERFLOW")
#pragma pop_macro("ENOTUNIQ")
#pragma pop_macro("EBADFD")
#pragma pop_macro("EREMCHG")
#pragma pop_macro("ELIBACC")
#pragma pop_macro("ELIBBAD")
#pragma pop_macro("ELIBSCN")
#pragma pop_macro("ELIBMAX")
#pragma pop_macro("ELIBEXEC")
#pragma pop_macro("EILSEQ")
#pragma pop_macro("ERESTART")
#pragma pop_macro("ESTRPIPE")
#pragma pop_macro("EUSERS")
#pragma pop_macro("ENOTSOCK")
#pragma pop_macro("EDESTADDRREQ")
#pragma pop_macro("EMSGSIZE")
#pragma pop_macro("EPROTOTYPE")
#pragma pop_macro("ENOPROTOOPT")
#pragma pop_macro("EPROTONOSUPPORT")
#pragma pop_macro("ESOCKTNOSUPPORT")
#pragma pop_macro("EOPNOTSUPP")
#pragma pop_macro("EPFNOSUPPORT")
#pragma pop_macro("EAFNOSUPPORT")
#pragma pop_macro("EADDRINUSE")
#pragma pop_macro("EADDRNOTAVAIL")
#pragma pop_macro("ENETDOWN")
#pragma pop_macro("ENETUNREACH")
#pragma pop_macro("ENETRESET")
#pragma pop_macro("ECONNABORTED")
#pragma pop_macro("ECONNRESET")
#pragma pop_macro("ENOBUFS")
#pragma pop_macro("EISCONN")
#pragma pop_macro("ENOTCONN")
#pragma pop_macro("ESHUTDOWN")
#pragma pop_macro("ETOOMANYREFS")
#pragma pop_macro("ETIMEDOUT")
#pragma pop_macro("ECONNREFUSED")
#pragma pop_macro("EHOSTDOWN")
#pragma pop_macro("EHOSTUNREACH")
#pragma pop_macro("EALREADY")
#pragma pop_macro("EINPROGRESS")
#pragma pop_macro("ESTALE")
#pragma pop_macro("EUCLEAN")
#pragma pop_macro("ENOTNAM")
#pragma pop_macro("ENAVAIL")
#pragma pop_macro("EISNAM")
#pragma pop_macro("EREMOTEIO")
#pragma pop_macro("EDQUOT")
#pragma pop_macro("ENOMEDIUM")
#pragma pop_macro("EMEDIUMTYPE")
#pragma pop_macro("ECANCELED")
#pragma pop_macro("ENOKEY")
#pragma pop_macro("EKEYEXPIRED")
#pragma pop_macro("EKEYREVOKED")
#pragma pop_macro("EKEYREJECTED")
#pragma pop_macro("EOWNERDEAD")
#pragma pop_macro("ENOTRECOVERABLE")
#pragma pop_macro("ERFKILL")
#pragma pop_macro("EHWPOISON")
#pragma pop_macro("ERESTARTSYS")
#pragma pop_macro("ERESTARTNOINTR")
#pragma pop_macro("ERESTARTNOHAND")
#pragma pop_macro("ENOIOCTLCMD")
#pragma pop_macro("ERESTART_RESTARTBLOCK")
#pragma pop_macro("EPROBE_DEFER")
#pragma pop_macro("EOPENSTALE")
#pragma pop_macro("ENOPARAM")
#pragma pop_macro("EBADHANDLE")
#pragma pop_macro("ENOTSYNC")
#pragma pop_macro("EBADCOOKIE")
#pragma pop_macro("ENOTSUPP")
#pragma pop_macro("ETOOSMALL")
#pragma pop_macro("ESERVERFAULT")
#pragma pop_macro("EBADTYPE")
#pragma pop_macro("EJUKEBOX")
#pragma pop_macro("EIOCBQUEUED")
#pragma pop_macro("ERECALLCONFLICT")
#pragma pop_macro("EWOULDBLOCK")
#pragma pop_macro("ENOTSUP")

// IS_ERR_VALUE compares against -MAX_ERRNO converted to unsigned long: 0xfffff001 with 32 bits. So
// -1 (0xffffffff) down to -4095 count as errors, while -4096 (0xfffff000) does not. The signed
// type matters: with a 64-bit long the negative int sign-extends to 0xfffffffffffff001, whereas an
// unsigned int would give 0x00000000fffff001 and make a great many valid addresses look like
// errors. The early_ioremap slots end at 0xffbe0000 + 16 * 0x40000 = 0xfffe0000, below the error
// range.
constexpr int MAX_ERRNO = 4095;

}  // namespace orvek
