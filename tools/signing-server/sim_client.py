#!/usr/bin/python3
"""A small agent-side client of the gateway protocol, for the simulator's own tests.

As a program: connects, sends Version, answers every sign request (signing with --key, or refusing
without one), prints each message received, and ends after --answers plain answers have their
SignResult, or when the server closes.
"""
import argparse
import asyncio
import ssl
import sys

import websockets
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed

import gateway_wire as gw


def sign_digest(key, digest):
    """DER ECDSA over the digest as it stands (what NONEwithECDSA makes for a 32-byte digest)."""
    return key.sign(digest, ec.ECDSA(Prehashed(hashes.SHA256())))


def standin_blob(cert_der, der_sig):
    """The stand-in crypto service's signature form: length, certificate, signature."""
    return len(cert_der).to_bytes(4, "big") + cert_der + der_sig


class GatewayClient:
    def __init__(self, ws):
        self.ws = ws

    @classmethod
    async def connect(cls, url, cafile=None):
        ctx = None
        if url.startswith("wss:"):
            ctx = ssl.create_default_context(cafile=cafile)
        return cls(await websockets.connect(url, ssl=ctx, compression=None, max_size=1 << 20))

    async def send(self, name, msg):
        await self.ws.send(gw.encode_envelope(name, msg))

    async def recv(self, timeout=10):
        data = await asyncio.wait_for(self.ws.recv(), timeout)
        name, msg, _ = gw.decode_envelope(data)
        return name, msg

    async def expect(self, name, timeout=10):
        got, msg = await self.recv(timeout)
        if got != name:
            raise AssertionError("expected %s, got %s" % (name, gw.text(got, msg)))
        return msg

    async def close(self):
        await self.ws.close()


async def run(args):
    key = None
    cert_der = None
    if args.key:
        with open(args.key, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), None)
    if args.cert:
        from cryptography import x509
        with open(args.cert, "rb") as f:
            cert_der = x509.load_pem_x509_certificate(f.read()).public_bytes(serialization.Encoding.DER)
    client = await GatewayClient.connect(args.url, args.ca)
    await client.send("Version", {"version": args.version})
    plain_answered = set()
    results = 0
    opened = False
    try:
        while not opened or results < args.answers:
            name, msg = await client.recv(timeout=args.timeout)
            print("recv " + gw.text(name, msg), flush=True)
            if name == "SignRequest":
                answer = {"req_id": msg.get("req_id", "")}
                if key is not None:
                    sigs = [sign_digest(key, d) for d in msg.get("digests", [])]
                    if cert_der is not None:
                        sigs = [standin_blob(cert_der, s) for s in sigs]
                    answer.update(sign=True, signatures=sigs)
                if msg.get("sign_type", 0) != 1:
                    plain_answered.add(answer["req_id"])
                await client.send("SignAnswer", answer)
            elif name == "SignResult" and msg.get("req_id", "") in plain_answered:
                results += 1
            elif name == "SessionOpened":
                opened = True
    except websockets.exceptions.ConnectionClosed as e:
        print("closed by the server (code %s)" % e.code, flush=True)
        return 0
    except asyncio.TimeoutError:
        print("timed out", flush=True)
        return 1
    await client.close()
    print("done", flush=True)
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("url")
    p.add_argument("--key", help="EC private key (PEM) to sign with; without it every request is refused")
    p.add_argument("--cert", help="certificate (PEM): sign in the stand-in crypto service's form")
    p.add_argument("--ca", help="CA file for wss")
    p.add_argument("--version", default="0.0.0-sim-client")
    p.add_argument("--answers", type=int, default=0, help="after the opening, plain answers to wait results for")
    p.add_argument("--timeout", type=float, default=30)
    return asyncio.run(run(p.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
