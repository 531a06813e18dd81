#!/usr/bin/env python3
"""A bot player for the local game and the tests: joins a server, goes through
the lobby, loading and deployment into the command phase, plays there for a
while (its actions and chat lines every tick, a digest of the game for every
tick), asks for the end of the game and leaves. With --games N it stays for
the debriefing, asks to go back to the lobby, and plays N games before leaving.

Written from the client protocol's description (through kovan_client.py, which
is independent of the server's codec). Standard library only. Its "simulation"
is a running MD5 over every tick packet received, in order: every bot that saw
the same ticks reports the same digests, as lock-step clients do.

Prints one JSON object per line: {"event": "joined"|"state"|"chat"|"left"|
"kicked"|"summary", ...}, each with the wall-clock time "at". One summary per
game played (with its number, "game"); it holds the ticks seen (per sender, in
order), the bot's own actions as relayed back, the chat lines received, and
whether every sender's ticks came in order without a gap, and the longest wait
for a new tick in the command phase ("longest_gap_ms"). Exit status 0 when it
played and left as planned, 1 otherwise.

Options for tests: --desync-at T sends a wrong digest for tick T; --oversize
sends one 194 frame too large to relay when the command phase begins;
--stop-digests sends no digest once the command phase begins (the server kicks
a player whose digests fall too far behind); --record FILE writes every tick
packet received (hex payloads, one per line) for a comparison with the replay;
--action-bytes N pads the orders to N bytes (a heavier stream), one padded
order at a time: the next only once the last came back in a tick. Orders sent
and not yet seen back in a tick may all land in the tick being collected, so
the bot keeps them within what a player may send in one tick: one that is
behind, catching up on many ticks at once, leaves out the orders (padded or
not) that would go past it, and keeps its digests;
--until-file PATH plays on past --play-seconds until PATH exists;
--go-silent-after-ticks N sends nothing more (no orders, digests, chat, state
requests or answers to pings) from tick N of the command phase on, while it
still reads: it plans to be dropped by the server, so its exit status is 0 once
the server has closed the connection ("closed" event);
--host-launch, for the host of a session with a host: it launches every game as
soon as it can, the first one on joining and each next one with its request to
leave the debriefing (both in one write) and again on seeing the lobby.
"""

import hashlib
import json
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kovan_client as kc  # noqa: E402
import peer_options  # noqa: E402

LOADING, DEPLOYMENT, COMMAND, DEBRIEFING, LOBBY = 51, 52, 53, 101, 0
INNER_CHAT, INNER_DIGEST = 0x65, 0x67
# The most order bytes the server takes from a player for one tick.
MAX_ORDER_BYTES_PER_TICK = 4063


def emit(event, **fields):
    fields["event"] = event
    fields["at"] = time.time()
    sys.stdout.write(json.dumps(fields, sort_keys=True) + "\n")
    sys.stdout.flush()


def chat_payload(text):
    data = text.encode("utf-8")
    return b"\0\0\0\0" + struct.pack("<H", len(data)) + data


def digest_payload(tick, digest):
    return struct.pack("<I", tick) + b"\0\0\0\0" + digest


def main():
    parser = peer_options.client_parser(version="1.0", timeout=50.0)
    parser.add_argument("--play-seconds", type=float, default=4.0)
    parser.add_argument("--chat", default="good luck, have fun")
    parser.add_argument("--desync-at", type=int, default=-1)
    parser.add_argument("--oversize", action="store_true")
    parser.add_argument("--stop-digests", action="store_true")
    parser.add_argument("--record", default="")
    parser.add_argument("--games", type=int, default=1)
    parser.add_argument("--action-bytes", type=int, default=0)
    parser.add_argument("--until-file", default="")
    parser.add_argument("--go-silent-after-ticks", type=int, default=-1)
    parser.add_argument("--host-launch", action="store_true")
    args = parser.parse_args()

    deadline = time.monotonic() + args.timeout
    client = kc.Client(args.host, args.port)
    ticket = hashlib.sha512(b"ticket %d" % args.user).digest() * 2
    client.send(kc.CH_INIT_CONN, kc.encode_init(args.user, ticket, args.version, False, kc.CLIENT_PLAYER, args.password))

    record = open(args.record, "w") if args.record else None
    state = None
    next_chat = 0.0
    result = 1
    games_played = 0
    silent = False

    # What one game saw; begun again for every game.
    def new_game():
        return {"simulation": hashlib.md5(), "current_tick": None, "ticks_by_sender": {}, "in_order": True,
                "own_actions": [], "chats": [], "play_started": None, "asked_end": False, "padded_in_flight": False,
                "order_bytes_in_flight": 0, "last_tick_at": None, "longest_gap": 0.0}
    game = new_game()

    def summary():
        emit("summary", user=args.user, game=games_played + 1,
             ticks=game["ticks_by_sender"], in_order=game["in_order"], own_actions=game["own_actions"], chats=game["chats"],
             longest_gap_ms=round(game["longest_gap"] * 1000))

    def send(channel, body):
        if not silent:
            client.send(channel, body)

    def send_data(inner, payload, target=kc.ALL_USERS):
        send(kc.CH_CLIENT_DATA, kc.encode_client_data(inner, payload, target))

    def close_tick(tick):
        # Every packet of the tick is in: the game state after it is the digest.
        if args.stop_digests and state == COMMAND:
            return
        digest = game["simulation"].copy().digest()
        if tick == args.desync_at:
            digest = bytes(b ^ 0xFF for b in digest)
        send_data(INNER_DIGEST, digest_payload(tick, digest))

    try:
        while time.monotonic() < deadline:
            msg = client.read(max(0.05, deadline - time.monotonic()))
            channel = msg["channel"]
            if channel == kc.CH_INIT_CONN:
                emit("joined", user=args.user, session_id=msg["session_client_id"], state=msg["state"])
                if args.host_launch and msg["state"] == LOBBY:
                    send(kc.CH_PLAYER_COMMAND, kc.encode_command("launch"))
            elif channel == kc.CH_DISCONNECT:
                emit("kicked", user=args.user, reason=msg["reason"])
                break
            elif channel == kc.CH_STATE_CHANGED:
                state = msg["new"]
                emit("state", user=args.user, old=msg["old"], new=state, tick=msg["tick"])
                if state == LOADING:
                    # A new game; the last tick of the one before may still have come after its end.
                    game = new_game()
                    send(kc.CH_STATE_WILL_CHANGE, kc.encode_state_request(DEPLOYMENT))
                elif state == DEPLOYMENT:
                    send(kc.CH_STATE_WILL_CHANGE, kc.encode_state_request(COMMAND))
                elif state == COMMAND:
                    game["play_started"] = time.monotonic()
                    if args.oversize:
                        # Its relay would be longer than a frame: the server drops it alone.
                        send_data(INNER_CHAT, chat_payload("x" * 4081))
                elif state in (DEBRIEFING, LOBBY) and game["play_started"] is not None:
                    summary()
                    games_played += 1
                    game["play_started"] = None
                    if games_played >= args.games:
                        emit("left", user=args.user, state=state)
                        result = 0
                        break
                    if state == DEBRIEFING:
                        # Back to the lobby for the next game (ready there).
                        request = kc.frame(kc.CH_STATE_WILL_CHANGE, kc.encode_state_request(LOBBY))
                        if args.host_launch:
                            request += kc.frame(kc.CH_PLAYER_COMMAND, kc.encode_command("launch"))
                        if not silent:
                            client.send_raw(request)
                elif state == LOBBY and args.host_launch:
                    send(kc.CH_PLAYER_COMMAND, kc.encode_command("launch"))
            elif channel == kc.CH_CLIENT_DATA and msg["inner_channel"] == kc.CH_USER_MESSAGE:
                packet = msg["tick_packet"]
                tick = packet["tick"]
                if game["current_tick"] is not None and tick != game["current_tick"]:
                    close_tick(game["current_tick"])
                    # The longest wait for a new tick while playing: a server held
                    # up shows here.
                    arrived = time.monotonic()
                    if state == COMMAND and game["last_tick_at"] is not None:
                        game["longest_gap"] = max(game["longest_gap"], arrived - game["last_tick_at"])
                    game["last_tick_at"] = arrived
                game["current_tick"] = tick
                if not silent and state == COMMAND and 0 <= args.go_silent_after_ticks <= tick:
                    silent = True
                    client.answer_pings = False
                    emit("silent", user=args.user, tick=tick)
                seen = game["ticks_by_sender"].setdefault(str(msg["sender"]), [])
                if seen and tick != seen[-1] + 1:
                    game["in_order"] = False
                seen.append(tick)
                game["simulation"].update(msg["inner"])
                if record is not None:
                    record.write(msg["inner"].hex() + "\n")
                if msg["sender"] == args.user:
                    game["order_bytes_in_flight"] = max(0, game["order_bytes_in_flight"] - len(packet["actions"]))
                    if b";.." in packet["actions"]:
                        game["padded_in_flight"] = False
                if msg["sender"] == args.user and packet["count"] > 0:
                    game["own_actions"].append([tick, packet["count"], packet["actions"][:64].decode("utf-8", "replace")])
                if msg["sender"] == args.user and state == COMMAND:
                    # This player's orders for the tick being collected.
                    orders = b"move %d %d;" % (args.user, tick)
                    room = MAX_ORDER_BYTES_PER_TICK - game["order_bytes_in_flight"]
                    if args.action_bytes and not game["padded_in_flight"] and max(len(orders), args.action_bytes) <= room:
                        orders += b"." * max(0, args.action_bytes - len(orders))
                        game["padded_in_flight"] = True
                    if len(orders) <= room and not silent:
                        send_data(kc.CH_USER_MESSAGE, orders)
                        game["order_bytes_in_flight"] += len(orders)
                    now = time.monotonic()
                    if now >= next_chat:
                        send_data(INNER_CHAT, chat_payload("%s (tick %d)" % (args.chat, tick)))
                        next_chat = now + 1.0
                    if not game["asked_end"] and now - game["play_started"] >= args.play_seconds and \
                            (not args.until_file or os.path.exists(args.until_file)):
                        send(kc.CH_STATE_WILL_CHANGE, kc.encode_state_request(DEBRIEFING))
                        game["asked_end"] = True
            elif channel == kc.CH_CLIENT_DATA and msg["inner_channel"] == INNER_CHAT and len(msg["inner"]) >= 6:
                (length,) = struct.unpack("<H", msg["inner"][4:6])
                text = msg["inner"][6:6 + length].decode("utf-8", "replace")
                game["chats"].append([msg["sender"], text])
                emit("chat", user=args.user, sender=msg["sender"], text=text)
    except (ConnectionError, TimeoutError, OSError) as e:
        emit("closed", user=args.user, why=str(e))
        if silent and isinstance(e, ConnectionError):
            result = 0
    finally:
        if record is not None:
            record.close()
        client.close()
    if result != 0:
        summary()
    return result


if __name__ == "__main__":
    sys.exit(main())
