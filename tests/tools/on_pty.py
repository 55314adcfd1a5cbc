#!/usr/bin/python3
"""Runs a command with its standard input, output and error on a new pseudo-terminal, as
in a terminal window; copies what the terminal shows to our standard output and exits with
the command's status."""
import os
import subprocess
import sys


def main():
    master, slave = os.openpty()
    child = subprocess.Popen(sys.argv[1:], stdin=slave, stdout=slave, stderr=slave, close_fds=True)
    os.close(slave)
    shown = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: every writer has closed the terminal
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    sys.stdout.buffer.write(shown)
    sys.stdout.flush()
    sys.exit(child.wait())


if __name__ == "__main__":
    main()
