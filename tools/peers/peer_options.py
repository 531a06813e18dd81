"""The command-line options the client peers share: the server's address, the
identity a peer logs in with, and how long it may run. Each peer adds its own
options to the parser it gets. Standard library only."""

import argparse


def client_parser(version, timeout):
    """A parser with --host, --port, --user, --version, --password and --timeout;
    the game version and the time limit (seconds) default as given."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", type=int, required=True)
    parser.add_argument("--version", default=version)
    parser.add_argument("--password", default="")
    parser.add_argument("--timeout", type=float, default=timeout)
    return parser
