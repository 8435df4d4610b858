# The shell script of the SysRq restart check: "b" through the /proc file
# restarts the board at once, without the orderly shutdown.
echo "sysrq-restart: writing b"
echo b > /proc/sysrq-trigger
echo "sysrq-restart: still running"
