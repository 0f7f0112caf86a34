#!/usr/bin/env python3
"""A small IVR on the software board's control API, with Debian's python3-websockets.

Every call is answered and asked "tecle um para ouvir o seu saldo, ou dois para deixar um
recado"; 1 speaks the balance, 2 records a message after the beep; nothing, or another key,
is asked once more. Then it thanks the caller and hangs up.

    softboard-serve --control 127.0.0.1:8088 &        # board.ini's [control] gives the token_file
    python3 examples/ivr.py --token-file ~/.config/fxo-console/token
"""
import argparse
import asyncio
import itertools
import json
import os
import sys

try:
    import websockets
except ImportError:
    sys.exit("ivr.py: falta o módulo websockets do Python (no Debian, o pacote python3-websockets)")


class CallEnded(Exception):
    """The caller hung up while the IVR waited for something."""


class Board:
    """One connection to the control API: commands answered by their id, events by their call."""

    def __init__(self, ws):
        self.ws = ws
        self.ids = itertools.count(1)
        self.replies = {}
        self.calls = {}                 # call id -> the queue of its events
        self.rings = asyncio.Queue()

    async def read(self):
        async for text in self.ws:
            message = json.loads(text)
            if "event" not in message:
                self.replies.pop(message.get("id"), asyncio.Future()).set_result(message)
                continue
            if message["event"] == "ring":
                self.calls[message["call"]] = asyncio.Queue()
                await self.rings.put(message)
            if message["call"] in self.calls:
                self.calls[message["call"]].put_nowait(message)

    async def do(self, op, **fields):
        """Sends a command and returns its answer; a refusal raises, with the board's code and text."""
        number = next(self.ids)
        self.replies[number] = asyncio.get_running_loop().create_future()
        await self.ws.send(json.dumps({"id": number, "op": op, **fields}))
        reply = await self.replies[number]
        if not reply["ok"]:
            raise RuntimeError(f"{op}: {reply['code']} {reply['text']}")
        return reply

    async def wait(self, call, event):
        """The call's next event of the kind; CallEnded if the call ends first."""
        while True:
            message = await self.calls[call].get()
            if message["event"] == event:
                return message
            if message["event"] == "ended":
                raise CallEnded()


def prompt(folder, name):
    return {"kind": "file", "value": os.path.join(folder, name + ".wav")}


async def serve_call(board, ring, prompts):
    port, call = ring["port"], ring["call"]
    say = lambda text: print(f"porta {port}: {text}", flush=True)
    say(f"chamada de {ring['from']}")
    try:
        await board.do("answer", port=port)
        asked = await board.do("collect", port=port, max_digits=1, first_timeout_ms=5000, tries=2,
                               pattern="[12]", prompt=[prompt(prompts, "menu")],
                               invalid_prompt=[prompt(prompts, "invalido")])
        choice = (await board.wait(call, "collected"))["digits"]
        say(f"escolheu {choice or 'nada'}")
        if choice == "1":
            await board.do("play", port=port, items=[prompt(prompts, "saldo"),
                                                      {"kind": "money", "value": "1234,56"}])
            await board.wait(call, "played")
            say("saldo falado")
        elif choice == "2":
            await board.do("play", port=port, items=[prompt(prompts, "recado")])
            await board.wait(call, "played")
            await board.do("record", port=port, file=f"recado-{call}.wav", max_seconds=30,
                           silence_seconds=3, beep=True)
            recorded = await board.wait(call, "recorded")
            say(f"recado gravado em {recorded['path']} ({recorded['seconds']} s, {recorded['reason']})")
        await board.do("play", port=port, items=[prompt(prompts, "obrigado")])
        await board.wait(call, "played")
        await board.do("hangup", port=port)
        say("desligou")
    except CallEnded:
        say("o chamador desligou")
        await board.do("hangup", port=port)
    finally:
        board.calls.pop(call, None)


async def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Uma URA pequena sobre a API de controle da placa.")
    parser.add_argument("--url", default="ws://127.0.0.1:8088/", help="o endereço da API (ws:// ou wss://)")
    parser.add_argument("--token-file", required=True, help="o arquivo com o token da API ([control] token_file)")
    parser.add_argument("--prompts", default=os.path.join(here, "..", "build", "share", "fxo-console", "examples"),
                        help="a pasta dos prompts da URA (menu.wav, saldo.wav, ...), feitos pelo build")
    parser.add_argument("--calls", type=int, default=0, help="termina depois de tantas chamadas (0: nunca)")
    args = parser.parse_args()
    with open(args.token_file, encoding="utf-8") as f:
        token = f.readline().strip()
    prompts = os.path.abspath(args.prompts)

    async with websockets.connect(args.url, extra_headers={"Authorization": f"Bearer {token}"}) as ws:
        board = Board(ws)
        reader = asyncio.create_task(board.read())
        print("URA pronta", flush=True)
        served = []
        while not args.calls or len(served) < args.calls:
            served.append(asyncio.create_task(serve_call(board, await board.rings.get(), prompts)))
        await asyncio.gather(*served)
        reader.cancel()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except (OSError, websockets.exceptions.WebSocketException) as e:
        print(f"ivr.py: {e}", file=sys.stderr)
        sys.exit(1)
