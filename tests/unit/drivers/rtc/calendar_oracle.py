# Calendar answers from python3's datetime and calendar, one per request:
#   t SECS              -> "year mon mday hour min sec wday yday" of seconds
#                          since 1970 (years since 1900, month 0-11, Sunday 0,
#                          day of year from 1)
#   s Y M D h m s       -> seconds since 1970 of the full year, month 1-12, ...
#   v Y M D h m s       -> 0 when the time is a valid one from 1970 on, else -22
#                          (fields as the broken-down record holds them)
#   m MON YEAR          -> days in month MON (0-11) of the full year
#   y DAY MON YEAR      -> zero-based day of the year
import calendar
import datetime
import sys

EPOCH = datetime.datetime(1970, 1, 1)


def answer(f):
    kind, args = f[0], [int(x) for x in f[1:]]
    if kind == "t":
        d = EPOCH + datetime.timedelta(seconds=args[0])
        return "%d %d %d %d %d %d %d %d" % (d.year - 1900, d.month - 1, d.day, d.hour, d.minute,
                                            d.second, (d.weekday() + 1) % 7, d.timetuple().tm_yday)
    if kind == "s":
        d = datetime.datetime(*args)
        return str((d - EPOCH) // datetime.timedelta(seconds=1))
    if kind == "v":
        year, mon, mday, hour, minute, sec = args
        try:
            d = datetime.datetime(year + 1900, mon + 1, mday, hour, minute, sec)
        except (ValueError, OverflowError):
            return "-22"
        return "0" if d.year >= 1970 else "-22"
    if kind == "m":
        return str(calendar.monthrange(args[1], args[0] + 1)[1])
    if kind == "y":
        return str(datetime.date(args[2], args[1] + 1, args[0]).timetuple().tm_yday - 1)
    raise SystemExit("unknown request " + kind)


with open(sys.argv[1]) as f:
    for line in f:
        print(answer(line.split()))
