#!/usr/bin/env python3
"""A spectator bot: joins the server as an observer, saves the replay stream it
receives (channel 207) until the server announces its end (channel 209), and
checks it against the replay file the server wrote: equal apart from the
header's total size and checksum, which were still zero when the header was
streamed during the game. Standard library only; written from the protocol's
description.

    spectator_bot.py --port P --user ID --out FILE [--replay FILE] [--timeout S]
    spectator_bot.py --port P --user ID --never-read [--timeout S]

Prints one JSON line: the outcome ("ended", "refused", "closed", "timeout"),
the bytes received, the waiting messages seen, the wall-clock times of the
first streamed bytes and of the end ("first_data_at", "ended_at") and, with
--replay, whether the stream matches ("matches"). With --never-read the bot
joins with a tiny receive window, then never reads for the time given. With
--send-junk TEXT it also sends, while it watches, what a player would send to
play (actions, a chat line with the text, a state request, a console command),
none of which may reach the game. With --stay it keeps the connection after the
end, sending nothing (or, with --send-junk, its junk on), until the server
closes it ("closed_by_server", with the wall-clock time "closed_at") or its time
runs out. Exits 0 on a matching stream (with --stay, also closed by the server).
"""
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kovan_client as kc  # noqa: E402
import ksav  # noqa: E402
import peer_options  # noqa: E402


def join(args):
    client = kc.Client(args.host, args.port, timeout=args.timeout)
    if args.never_read:
        # A window that stays tiny, so the server's side has to hold what it sends.
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client.send(kc.CH_INIT_CONN, kc.encode_init(args.user, ticket=b"spectator", version=args.version,
                                                client_type=kc.CLIENT_OBS, password=args.password))
    return client


def send_junk(client, text):
    """What a player sends to play; a spectator's copy must be read and dropped."""
    data = text.encode("utf-8")
    chat = b"\0\0\0\0" + struct.pack("<H", len(data)) + data
    client.send(kc.CH_CLIENT_DATA, kc.encode_client_data(kc.CH_USER_MESSAGE, b"junk " + data))
    client.send(kc.CH_CLIENT_DATA, kc.encode_client_data(0x65, chat))
    client.send(kc.CH_STATE_WILL_CHANGE, kc.encode_state_request(101))
    client.send(kc.CH_PLAYER_COMMAND, kc.encode_command("kick 101"))


def matches_replay(stream, path, deadline):
    # The server writes the file when the game ends; it may come a moment after the stream's end.
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.1)
    with open(path, "rb") as handle:
        replay = handle.read()
    same = len(stream) == len(replay) and ksav.without_header_size_and_checksum(stream) == \
        ksav.without_header_size_and_checksum(replay)
    return same, len(replay)


def never_read(args):
    """Joins, then holds the connection without reading for the time given. The
    server is the one to tell what it did with the bot (its log)."""
    client = join(args)
    print(json.dumps({"outcome": "joined"}), flush=True)
    time.sleep(args.timeout)
    client.close()
    return 0


def wait_for_close(client, deadline, junk):
    """Holds the connection, reading whatever still comes and sending nothing (or
    the junk text's frames every 200 ms), until the server closes it: the
    wall-clock time of the close, or None."""
    client.answer_pings = False
    next_junk = 0.0
    try:
        while time.monotonic() < deadline:
            if junk and time.monotonic() >= next_junk:
                send_junk(client, junk)
                next_junk = time.monotonic() + 0.2
            try:
                client.read_frame(max(0.01, min(0.2 if junk else 60.0, deadline - time.monotonic())))
            except TimeoutError:
                continue
    except (ConnectionError, OSError):
        return time.time()
    return None


def main():
    parser = peer_options.client_parser(version="0", timeout=60.0)
    parser.add_argument("--out")
    parser.add_argument("--replay")
    parser.add_argument("--never-read", action="store_true")
    parser.add_argument("--send-junk", default="")
    parser.add_argument("--stay", action="store_true")
    args = parser.parse_args()
    if args.never_read:
        return never_read(args)

    client = join(args)
    deadline = time.monotonic() + args.timeout
    stream = bytearray()
    waiting = []
    outcome = "timeout"
    first_data_at = ended_at = None
    next_junk = 0.0
    joined = False
    try:
        while time.monotonic() < deadline:
            # Only once admitted: what it sends before belongs to its login.
            if args.send_junk and joined and time.monotonic() >= next_junk:
                send_junk(client, args.send_junk)
                next_junk = time.monotonic() + 0.2
            try:
                msg = client.read(max(0.01, min(0.2, deadline - time.monotonic())) if args.send_junk else
                                  max(0.01, deadline - time.monotonic()))
            except TimeoutError:
                continue
            channel = msg["channel"]
            if channel == kc.CH_INIT_CONN:
                joined = True
            elif channel == kc.CH_DISCONNECT:
                outcome = "refused:" + msg["reason"]
                break
            if channel == kc.CH_REPLAY_STREAMING:
                if first_data_at is None:
                    first_data_at = time.time()
                stream += msg["data"]
            elif channel == kc.CH_REPLAY_INFO:
                if msg["message"] == kc.SPECTATOR_REPLAY_ENDED:
                    outcome = "ended"
                    ended_at = time.time()
                    break
                if not waiting or waiting[-1] != msg["data"]:
                    waiting.append(msg["data"])
    except (ConnectionError, OSError) as error:
        outcome = "closed: %s" % error
    except TimeoutError:
        outcome = "timeout"
    if args.out:
        with open(args.out, "wb") as handle:
            handle.write(stream)
    result = {"outcome": outcome, "bytes": len(stream), "waiting": waiting[:5] + (["..."] if len(waiting) > 5 else []),
              "first_data_at": first_data_at, "ended_at": ended_at}
    ok = outcome == "ended"
    # Staying comes first, so nothing else holds up its reads or its junk.
    if args.stay and outcome == "ended":
        closed_at = wait_for_close(client, deadline, args.send_junk)
        result.update(closed_by_server=closed_at is not None, closed_at=closed_at)
        ok = closed_at is not None
    if args.replay and outcome == "ended":
        same, replay_size = matches_replay(bytes(stream), args.replay, time.monotonic() + 10)
        result.update(matches=same, replay_bytes=replay_size)
        ok = ok and same
    print(json.dumps(result), flush=True)
    client.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
