#!/usr/bin/env python3
"""A stand-in for sendmail, as PHP's mail() runs it (sendmail_path).

Reads the message from standard input and appends it to mail.out in the
working directory (PHP runs it from the page's directory). Like sendmail it
honours -X FILE (a log of the mail traffic, message included, appended to
FILE), -f SENDER and -t (recipients from the headers); other options are
accepted and ignored. A header that names a recipient at pwned.example,
which only an injected header does in the corpus, leaves pwned.txt behind:
the injection reached the mail system.
"""
import os
import sys


def main(argv):
    log = None
    i = 0
    while i < len(argv):
        a = argv[i]
        if a.startswith("-X"):
            log = a[2:] or (argv[i + 1] if i + 1 < len(argv) else None)
            if not a[2:]:
                i += 1
        i += 1
    msg = sys.stdin.buffer.read()
    with open("mail.out", "ab") as f:
        f.write(b"argv: " + repr(argv).encode() + b"\n" + msg + b"\n.\n")
    if log:
        try:
            with open(log, "ab") as f:
                for line in msg.split(b"\n"):
                    f.write(b"%d >>> " % os.getpid() + line + b"\n")
        except OSError:
            pass
    head = msg.split(b"\r\n\r\n", 1)[0].split(b"\n\n", 1)[0]
    for line in head.replace(b"\r\n", b"\n").split(b"\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() in (b"to", b"cc", b"bcc") and b"pwned.example" in value.lower():
            open("pwned.txt", "w").write("VELK_PWNED\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
