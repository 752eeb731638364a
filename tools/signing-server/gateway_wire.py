"""The gateway messages on the wire, written by hand from the message tables.

Nothing here comes from a .proto file or generated code: the simulator must not share a fault with
the agent's own codec. A message is a plain dict from field name to value (str, bytes, bool, int, a
dict for a sub-message, a list for a repeated field); fields at their default value are left out on
encoding and absent after decoding, as in proto3.
"""

PACKAGE = "ovk.tarvelo.server.agentgw"
TYPE_URL_PREFIX = "type.googleapis.com/"

SIGN_TYPES = {
    0: "SIGN_PLAIN",
    1: "SIGN_SESSION_AUTH",
    2: "SIGN_ACCESS_CONFIRM",
    3: "SIGN_ACCESS_BY_CREDENTIALS_CONFIRM",
}
SIGN_TYPE_NUMBERS = {name: number for number, name in SIGN_TYPES.items()}

# Field kinds: "string", "bytes", "bool", "int64", "enum", or the name of a message.
# Each message: list of (number, name, kind, repeated).
MESSAGES = {
    "Any": [(1, "type_url", "string", False), (2, "value", "bytes", False)],
    "Envelope": [(1, "payload", "Any", False)],
    "Error": [(1, "code", "string", False), (2, "message", "string", False)],
    "AttrCert": [
        (1, "serial", "string", False),
        (2, "valid_since", "int64", False),
        (3, "valid_until", "int64", False),
        (4, "subject", "string", False),
        (5, "data", "bytes", False),
    ],
    "Client": [(1, "id", "string", False), (2, "name", "string", False)],
    "KeyState": [
        (1, "cert_serial", "string", False),
        (2, "access_token", "string", False),
        (3, "clients", "Client", True),
        (4, "attr_certs", "AttrCert", True),
    ],
    # agent -> server
    "Version": [(1, "version", "string", False)],
    "UploadAttrCertCommand": [(1, "attr_cert_bytes", "bytes", False)],
    "GenerateAccessTokenCommand": [],
    "BindKeyByCredentialsCommand": [(1, "email", "string", False), (2, "password", "string", False)],
    "SignAnswer": [(1, "req_id", "string", False), (2, "sign", "bool", False), (3, "signatures", "bytes", True)],
    # server -> agent
    "SessionOpened": [(1, "state", "KeyState", False)],
    "UploadAttrCertResult": [(1, "attr_cert", "AttrCert", False), (2, "error", "Error", False)],
    "AccessTokenReleased": [],
    "GenerateAccessTokenResult": [(1, "token", "string", False), (2, "error", "Error", False)],
    "AccessRefused": [(1, "client_id", "string", False)],
    "AccessConfirmed": [(1, "client", "Client", False)],
    "SignRequest": [
        (1, "req_id", "string", False),
        (2, "sign_type", "enum", False),
        (3, "client_id", "string", False),
        (4, "digests", "bytes", True),
        (5, "description", "string", False),
        (6, "attr_cert_serial", "string", False),
        (7, "signatures", "bytes", True),
    ],
    "SignResult": [(1, "req_id", "string", False), (2, "error", "Error", False)],
    "BindKeyByCredentialsResult": [(1, "client", "Client", False), (2, "error", "Error", False)],
}

AGENT_MESSAGES = {"Version", "UploadAttrCertCommand", "GenerateAccessTokenCommand", "BindKeyByCredentialsCommand",
                  "SignAnswer"}
SERVER_MESSAGES = {"SessionOpened", "UploadAttrCertResult", "AccessTokenReleased", "GenerateAccessTokenResult",
                   "AccessRefused", "AccessConfirmed", "SignRequest", "SignResult", "BindKeyByCredentialsResult"}

# Texts that never appear in the readable form: the account password the agent sends, and the access
# tokens the server hands out (a log of the link holds no secret, whichever way it went).
MASKED_FIELDS = {("BindKeyByCredentialsCommand", "password"), ("KeyState", "access_token"),
                 ("GenerateAccessTokenResult", "token")}

VARINT, I64, LEN, I32 = 0, 1, 2, 5
MAX_VARINT_BYTES = 10


class DecodeError(ValueError):
    pass


def _fields(name):
    return {number: (fname, kind, repeated) for number, fname, kind, repeated in MESSAGES[name]}


def _wire_type(kind):
    if kind in ("bool", "int64", "enum"):
        return VARINT
    return LEN


# ---- encoding ----

def encode_varint(n):
    if n < 0:
        n += 1 << 64  # negative int64 and enum values take ten bytes, as two's complement
    if n >= 1 << 64:
        raise ValueError("varint out of range")
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _key(number, wire):
    return encode_varint(number << 3 | wire)


def _encode_one(kind, value):
    if kind == "string":
        data = value.encode("utf-8")
        return encode_varint(len(data)) + data
    if kind == "bytes":
        data = bytes(value)
        return encode_varint(len(data)) + data
    if kind == "bool":
        return encode_varint(1 if value else 0)
    if kind in ("int64", "enum"):
        return encode_varint(int(value))
    data = encode(kind, value)
    return encode_varint(len(data)) + data


def _is_default(kind, value):
    if kind in ("string", "bytes"):
        return len(value) == 0
    if kind == "bool":
        return not value
    if kind in ("int64", "enum"):
        return int(value) == 0
    return value is None


def encode(name, msg):
    """Encodes msg (a dict) as message `name`, fields in number order."""
    known = {fname for _, fname, _, _ in MESSAGES[name]}
    extra = set(msg) - known
    if extra:
        raise ValueError("%s has no field %s" % (name, ", ".join(sorted(extra))))
    out = bytearray()
    for number, fname, kind, repeated in MESSAGES[name]:
        if fname not in msg:
            continue
        value = msg[fname]
        if repeated:
            # Repeated bytes and messages are never packed; no repeated number field exists here.
            for item in value:
                out += _key(number, _wire_type(kind)) + _encode_one(kind, item)
        elif not _is_default(kind, value):
            out += _key(number, _wire_type(kind)) + _encode_one(kind, value)
    return bytes(out)


def encode_envelope(name, msg, type_url=None):
    any_msg = {"type_url": type_url if type_url is not None else TYPE_URL_PREFIX + PACKAGE + "." + name,
               "value": encode(name, msg)}
    return encode("Envelope", {"payload": any_msg})


# ---- decoding ----

def decode_varint(data, pos):
    result = 0
    for i in range(MAX_VARINT_BYTES):
        if pos >= len(data):
            raise DecodeError("truncated varint")
        b = data[pos]
        pos += 1
        result |= (b & 0x7F) << (7 * i)
        if not b & 0x80:
            if result >= 1 << 64:
                raise DecodeError("varint too long")
            return result, pos
    raise DecodeError("varint too long")


def raw_fields(data):
    """Splits data into (number, wire type, value) triples: int for VARINT/I64/I32, bytes for LEN."""
    data = bytes(data)
    pos = 0
    out = []
    while pos < len(data):
        key, pos = decode_varint(data, pos)
        number, wire = key >> 3, key & 7
        if number == 0 or number > (1 << 29) - 1:
            raise DecodeError("invalid field number %d" % number)
        if wire == VARINT:
            value, pos = decode_varint(data, pos)
        elif wire == I64:
            if pos + 8 > len(data):
                raise DecodeError("truncated fixed64")
            value = int.from_bytes(data[pos:pos + 8], "little")
            pos += 8
        elif wire == I32:
            if pos + 4 > len(data):
                raise DecodeError("truncated fixed32")
            value = int.from_bytes(data[pos:pos + 4], "little")
            pos += 4
        elif wire == LEN:
            length, pos = decode_varint(data, pos)
            if length > len(data) - pos:  # bounded by what is there before anything is taken
                raise DecodeError("length %d beyond the end" % length)
            value = data[pos:pos + length]
            pos += length
        else:
            raise DecodeError("unsupported wire type %d" % wire)
        out.append((number, wire, value))
    return out


def _signed64(n):
    return n - (1 << 64) if n >= 1 << 63 else n


def _signed32(n):
    n &= 0xFFFFFFFF
    return n - (1 << 32) if n >= 1 << 31 else n


def decode(name, data):
    """Decodes message `name`. Unknown fields (and known numbers on a foreign wire type, which protobuf
    also keeps as unknown) are skipped and listed under "_unknown" by number."""
    fields = _fields(name)
    msg = {}
    sub_parts = {}
    unknown = []
    for number, wire, value in raw_fields(data):
        spec = fields.get(number)
        if spec is None or wire != _wire_type(spec[1]):
            unknown.append(number)
            continue
        fname, kind, repeated = spec
        if kind == "string":
            try:
                item = value.decode("utf-8")
            except UnicodeDecodeError:
                raise DecodeError("%s.%s is not valid UTF-8" % (name, fname)) from None
        elif kind == "bytes":
            item = bytes(value)
        elif kind == "bool":
            item = value != 0
        elif kind == "int64":
            item = _signed64(value)
        elif kind == "enum":
            item = _signed32(value)
        elif repeated:
            item = decode(kind, value)
        else:
            # A sub-message seen twice is merged, which is what parsing the parts joined gives.
            sub_parts.setdefault(fname, []).append(value)
            continue
        if repeated:
            msg.setdefault(fname, []).append(item)
        elif _is_default(kind, item):
            msg.pop(fname, None)  # proto3 cannot tell a default written out from one left out
        else:
            msg[fname] = item
    kinds = {fname: kind for _, fname, kind, _ in MESSAGES[name]}
    for fname, parts in sub_parts.items():
        msg[fname] = decode(kinds[fname], b"".join(parts))
    if unknown:
        msg["_unknown"] = unknown
    return msg


def type_name(type_url):
    """The message name a type URL names, or None when it is not one of this package's."""
    last = type_url.rsplit("/", 1)[-1]
    if "/" not in type_url or not last.startswith(PACKAGE + "."):
        return None
    name = last[len(PACKAGE) + 1:]
    return name if name in MESSAGES else None


def decode_envelope(data):
    """Returns (name, message, type_url). Raises DecodeError for anything that is not one envelope of a
    known gateway message."""
    env = decode("Envelope", data)
    if "payload" not in env:
        raise DecodeError("envelope without payload")
    any_msg = env["payload"]
    url = any_msg.get("type_url", "")
    name = type_name(url)
    if name is None or name in ("Any", "Envelope", "Error", "AttrCert", "Client"):
        raise DecodeError("unknown message type: %s" % url)
    return name, decode(name, any_msg.get("value", b"")), url


# ---- readable form ----

def bytes_text(b, limit=32):
    if len(b) <= limit:
        return "0x" + b.hex() if b else "0x"
    return "0x%s...(%d bytes)" % (b[:limit].hex(), len(b))


def _value_text(msg_name, fname, kind, value):
    if (msg_name, fname) in MASKED_FIELDS:
        return '"***"'
    if kind == "string":
        return '"%s"' % value.encode("unicode_escape").decode("ascii").replace('"', '\\"')
    if kind == "bytes":
        return bytes_text(value)
    if kind == "bool":
        return "true" if value else "false"
    if kind == "enum":
        return SIGN_TYPES.get(value, str(value))
    if kind == "int64":
        return str(value)
    return text(kind, value)


def text(name, msg):
    """One-line readable form: Name{field=value ...}."""
    parts = []
    for _, fname, kind, repeated in MESSAGES[name]:
        if fname not in msg:
            continue
        if repeated:
            items = [_value_text(name, fname, kind, item) for item in msg[fname]]
            parts.append("%s=[%s]" % (fname, ", ".join(items)))
        else:
            parts.append("%s=%s" % (fname, _value_text(name, fname, kind, msg[fname])))
    if msg.get("_unknown"):
        parts.append("unknown_fields=%s" % msg["_unknown"])
    return "%s{%s}" % (name, " ".join(parts))


def masked(name, msg):
    """A copy of msg with the secret fields masked, for anything that leaves the process."""
    out = {}
    for _, fname, kind, repeated in MESSAGES[name]:
        if fname not in msg:
            continue
        value = msg[fname]
        if (name, fname) in MASKED_FIELDS:
            out[fname] = "***"
        elif kind in MESSAGES:
            out[fname] = [masked(kind, v) for v in value] if repeated else masked(kind, value)
        else:
            out[fname] = value
    if "_unknown" in msg:
        out["_unknown"] = msg["_unknown"]
    return out
