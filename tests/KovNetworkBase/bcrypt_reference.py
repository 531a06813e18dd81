"""Reference bcrypt hashes from Debian's python3-bcrypt, for the library's tests.

Reads lines "<cost> <22-character salt> <password as hex>" on standard input and
prints, for each, the 31 characters of the hash after the salt (or "ERROR <text>").
"""
import sys

import bcrypt


def main():
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        cost, salt = int(parts[0]), parts[1]
        password = bytes.fromhex(parts[2]) if len(parts) > 2 else b""
        try:
            full = bcrypt.hashpw(password, ("$2b$%02d$%s" % (cost, salt)).encode("ascii"))
            print(full.decode("ascii")[29:], flush=True)
        except ValueError as error:
            print("ERROR %s" % error, flush=True)


if __name__ == "__main__":
    main()
