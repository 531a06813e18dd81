#!/usr/bin/env python3
"""A bot player for the local game and the tests: joins a server, goes through
the lobby, loading and deployment into the command phase, plays there for a
while (its actions and chat lines every tick, a digest of the game for every
tick), asks for the end of the game and leaves.

Written from the client protocol's description (through kovan_client.py, which
is independent of the server's codec). Standard library only. Its "simulation"
is a running MD5 over every tick packet received, in order: every bot that saw
the same ticks reports the same digests, as lock-step clients do.

Prints one JSON object per line: {"event": "joined"|"state"|"chat"|"left"|
"kicked"|"summary", ...}. The summary holds the ticks seen (per sender, in
order), the bot's own actions as relayed back, the chat lines received, and
whether every sender's ticks came in order without a gap. Exit status 0 when it
played and left as planned, 1 otherwise.

Options for tests: --desync-at T sends a wrong digest for tick T; --oversize
sends one 194 frame too large to relay when the command phase begins;
--stop-digests sends no digest once the command phase begins (the server kicks
a player whose digests fall too far behind); --record FILE writes every tick
packet received (hex payloads, one per line) for a comparison with the replay.
"""

import argparse
import hashlib
import json
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kovan_client as kc  # noqa: E402

LOADING, DEPLOYMENT, COMMAND, DEBRIEFING, LOBBY = 51, 52, 53, 101, 0
INNER_CHAT, INNER_DIGEST = 0x65, 0x67


def emit(event, **fields):
    fields["event"] = event
    sys.stdout.write(json.dumps(fields, sort_keys=True) + "\n")
    sys.stdout.flush()


def chat_payload(text):
    data = text.encode("utf-8")
    return b"\0\0\0\0" + struct.pack("<H", len(data)) + data


def digest_payload(tick, digest):
    return struct.pack("<I", tick) + b"\0\0\0\0" + digest


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", type=int, required=True)
    parser.add_argument("--version", default="1.0")
    parser.add_argument("--password", default="")
    parser.add_argument("--play-seconds", type=float, default=4.0)
    parser.add_argument("--timeout", type=float, default=50.0)
    parser.add_argument("--chat", default="good luck, have fun")
    parser.add_argument("--desync-at", type=int, default=-1)
    parser.add_argument("--oversize", action="store_true")
    parser.add_argument("--stop-digests", action="store_true")
    parser.add_argument("--record", default="")
    args = parser.parse_args()

    deadline = time.monotonic() + args.timeout
    client = kc.Client(args.host, args.port)
    ticket = hashlib.sha512(b"ticket %d" % args.user).digest() * 2
    client.send(kc.CH_INIT_CONN, kc.encode_init(args.user, ticket, args.version, False, kc.CLIENT_PLAYER, args.password))

    record = open(args.record, "w") if args.record else None
    simulation = hashlib.md5()
    current_tick = None  # the tick whose packets are arriving
    ticks_by_sender = {}
    in_order = True
    own_actions = []
    chats = []
    state = None
    play_started = None
    asked_end = False
    next_chat = 0.0
    result = 1

    def send_data(inner, payload, target=kc.ALL_USERS):
        client.send(kc.CH_CLIENT_DATA, kc.encode_client_data(inner, payload, target))

    def close_tick(tick):
        # Every packet of the tick is in: the game state after it is the digest.
        if args.stop_digests and state == COMMAND:
            return
        digest = simulation.copy().digest()
        if tick == args.desync_at:
            digest = bytes(b ^ 0xFF for b in digest)
        send_data(INNER_DIGEST, digest_payload(tick, digest))

    try:
        while time.monotonic() < deadline:
            msg = client.read(max(0.05, deadline - time.monotonic()))
            channel = msg["channel"]
            if channel == kc.CH_INIT_CONN:
                emit("joined", user=args.user, session_id=msg["session_client_id"], state=msg["state"])
            elif channel == kc.CH_DISCONNECT:
                emit("kicked", user=args.user, reason=msg["reason"])
                break
            elif channel == kc.CH_STATE_CHANGED:
                state = msg["new"]
                emit("state", user=args.user, old=msg["old"], new=state, tick=msg["tick"])
                if state == LOADING:
                    client.send(kc.CH_STATE_WILL_CHANGE, kc.encode_state_request(DEPLOYMENT))
                elif state == DEPLOYMENT:
                    client.send(kc.CH_STATE_WILL_CHANGE, kc.encode_state_request(COMMAND))
                elif state == COMMAND:
                    play_started = time.monotonic()
                    if args.oversize:
                        # Its relay would be longer than a frame: the server drops it alone.
                        send_data(INNER_CHAT, chat_payload("x" * 4081))
                elif state in (DEBRIEFING, LOBBY) and play_started is not None:
                    emit("left", user=args.user, state=state)
                    result = 0
                    break
            elif channel == kc.CH_CLIENT_DATA and msg["inner_channel"] == kc.CH_USER_MESSAGE:
                packet = msg["tick_packet"]
                tick = packet["tick"]
                if current_tick is not None and tick != current_tick:
                    close_tick(current_tick)
                current_tick = tick
                seen = ticks_by_sender.setdefault(str(msg["sender"]), [])
                if seen and tick != seen[-1] + 1:
                    in_order = False
                seen.append(tick)
                simulation.update(msg["inner"])
                if record is not None:
                    record.write(msg["inner"].hex() + "\n")
                if msg["sender"] == args.user and packet["count"] > 0:
                    own_actions.append([tick, packet["count"], packet["actions"].decode("utf-8", "replace")])
                if msg["sender"] == args.user and state == COMMAND:
                    # This player's orders for the tick being collected.
                    send_data(kc.CH_USER_MESSAGE, b"move %d %d;" % (args.user, tick))
                    now = time.monotonic()
                    if now >= next_chat:
                        send_data(INNER_CHAT, chat_payload("%s (tick %d)" % (args.chat, tick)))
                        next_chat = now + 1.0
                    if not asked_end and now - play_started >= args.play_seconds:
                        client.send(kc.CH_STATE_WILL_CHANGE, kc.encode_state_request(DEBRIEFING))
                        asked_end = True
            elif channel == kc.CH_CLIENT_DATA and msg["inner_channel"] == INNER_CHAT and len(msg["inner"]) >= 6:
                (length,) = struct.unpack("<H", msg["inner"][4:6])
                text = msg["inner"][6:6 + length].decode("utf-8", "replace")
                chats.append([msg["sender"], text])
                emit("chat", user=args.user, sender=msg["sender"], text=text)
    except (ConnectionError, TimeoutError, OSError) as e:
        emit("closed", user=args.user, why=str(e))
    finally:
        if record is not None:
            record.close()
        client.close()
    emit("summary", user=args.user, ticks=ticks_by_sender, in_order=in_order, own_actions=own_actions, chats=chats)
    return result


if __name__ == "__main__":
    sys.exit(main())
