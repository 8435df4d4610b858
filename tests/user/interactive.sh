# The script of the image `make run` boots: an interactive shell on the
# serial line; when it ends (Ctrl-D at the prompt), the board restarts.
echo "Orvek: a shell on ttyS0; Ctrl-D at the prompt restarts the board"
PS1='orvek$ ' /bin/sh -i
exec /sbin/reboot
