"""The UI protocol on the wire, written by hand from its message tables.

Nothing here comes from a .proto file or generated code: the reference UI client must not share a
fault with the agent's own codec. A message is a plain dict from field name to value (str, bytes,
bool, int, a dict for a sub-message, a list for a repeated field). Scalars at their default value
are left out on encoding and absent after decoding, as in proto3; a sub-message is written whenever
its key is there (also as an empty dict), so a present but empty `key_id` survives both ways.
"""

PACKAGE = "ovk.tarvelo.agent"
TYPE_URL_PREFIX = "type.googleapis.com/"

SIGN_TYPES = {
    0: "SIGN_PLAIN",
    1: "SIGN_SESSION_AUTH",
    2: "SIGN_ACCESS_CONFIRM",
    3: "SIGN_ACCESS_BY_CREDENTIALS_CONFIRM",
}

# Field kinds: "string", "bytes", "bool", "int64", "enum", or the name of a message.
# Each message: list of (number, name, kind, repeated).
_KEY = (1, "key_id", "KeyContainerID", False)
MESSAGES = {
    "Any": [(1, "type_url", "string", False), (2, "value", "bytes", False)],
    "Envelope": [(1, "payload", "Any", False)],
    # shared records
    "KeyContainerID": [(1, "token_serial", "string", False), (2, "container_name", "string", False)],
    "Error": [(1, "code", "string", False), (2, "message", "string", False)],
    "Cert": [(1, "serial", "string", False), (2, "valid_since", "int64", False), (3, "valid_until", "int64", False),
             (4, "subject", "string", False)],
    "AttrCert": [(1, "serial", "string", False), (2, "valid_since", "int64", False),
                 (3, "valid_until", "int64", False), (4, "subject", "string", False)],
    "Client": [(1, "id", "string", False), (2, "name", "string", False)],
    "KeyState": [(1, "id", "KeyContainerID", False), (2, "cert", "Cert", False), (3, "session_open", "bool", False),
                 (4, "access_token", "string", False), (5, "clients", "Client", True),
                 (6, "attr_certs", "AttrCert", True), (7, "auto_sign", "bool", False)],
    "InstanceInfo": [(1, "version", "string", False), (2, "server", "string", False), (3, "installed", "bool", False),
                     (4, "update_mode", "string", False), (5, "latest_version", "string", False)],
    # agent -> UI
    "FullState": [(1, "keys", "KeyState", True), (2, "sign_requests", "SignRequest", True),
                  (3, "instance_info", "InstanceInfo", False)],
    "KeyConnectedEvent": [_KEY, (2, "cert", "Cert", False)],
    "KeyDisconnectedEvent": [_KEY],
    "OpenSessionResult": [_KEY, (2, "state", "KeyState", False), (3, "error", "Error", False)],
    "CloseSessionResult": [_KEY, (2, "error", "Error", False)],
    "ImportCertificateResult": [_KEY, (2, "error", "Error", False), (3, "cert", "Cert", False)],
    "UploadAttrCertResult": [_KEY, (2, "attr_cert", "AttrCert", False), (3, "error", "Error", False)],
    "GenerateAccessTokenResult": [_KEY, (2, "token", "string", False), (3, "error", "Error", False)],
    "AccessTokenReleased": [_KEY],
    "AccessConfirmedEvent": [_KEY, (2, "client", "Client", False)],
    "AccessRefusedEvent": [_KEY, (2, "client_id", "string", False)],
    "SignRequest": [(1, "req_id", "string", False), (2, "key_id", "KeyContainerID", False),
                    (3, "sign_type", "enum", False), (4, "client_id", "string", False),
                    (5, "digests", "bytes", True), (6, "description", "string", False),
                    (7, "attr_cert_serial", "string", False), (8, "signatures", "bytes", True)],
    "SignResult": [(1, "req_id", "string", False), (2, "error", "Error", False)],
    "UpdateFoundEvent": [(1, "version", "string", False)],
    "BindKeyByCredentialsResult": [_KEY, (2, "error", "Error", False)],
    # UI -> agent
    "OpenSessionCommand": [_KEY, (2, "auto_sign", "bool", False)],
    "CloseSessionCommand": [_KEY],
    "ImportCertificateCommand": [_KEY, (2, "password", "string", False), (3, "cert_bytes", "bytes", False)],
    "UploadAttrCertCommand": [_KEY, (2, "attr_cert_bytes", "bytes", False)],
    "GenerateAccessTokenCommand": [_KEY],
    "BindKeyByCredentialsCommand": [_KEY, (2, "email", "string", False), (3, "password", "string", False)],
    "SignAnswer": [(1, "req_id", "string", False), (2, "sign", "bool", False), (3, "password", "string", False)],
    "RefreshKeysCommand": [],
    "PerformUpdateCommand": [],
}

AGENT_MESSAGES = {"FullState", "KeyConnectedEvent", "KeyDisconnectedEvent", "OpenSessionResult", "CloseSessionResult",
                  "ImportCertificateResult", "UploadAttrCertResult", "GenerateAccessTokenResult",
                  "AccessTokenReleased", "AccessConfirmedEvent", "AccessRefusedEvent", "SignRequest", "SignResult",
                  "UpdateFoundEvent", "BindKeyByCredentialsResult"}
UI_MESSAGES = {"OpenSessionCommand", "CloseSessionCommand", "ImportCertificateCommand", "UploadAttrCertCommand",
               "GenerateAccessTokenCommand", "BindKeyByCredentialsCommand", "SignAnswer", "RefreshKeysCommand",
               "PerformUpdateCommand"}
TOP_LEVEL = AGENT_MESSAGES | UI_MESSAGES

# Secrets never shown in the readable form: passwords, and access tokens (shown only on request).
MASKED_FIELDS = {("ImportCertificateCommand", "password"), ("BindKeyByCredentialsCommand", "password"),
                 ("SignAnswer", "password"), ("KeyState", "access_token"), ("GenerateAccessTokenResult", "token")}

VARINT, I64, LEN, START_GROUP, END_GROUP, I32 = 0, 1, 2, 3, 4, 5
MAX_VARINT_BYTES = 10
# Groups (a proto2 form no field here uses) may still arrive as unknown fields and are skipped; their
# nesting is bounded as protobuf bounds it, so that a hostile message cannot make skipping deep.
MAX_GROUP_DEPTH = 100


class DecodeError(ValueError):
    pass


def _wire_type(kind):
    return VARINT if kind in ("bool", "int64", "enum") else LEN


def _is_default(kind, value):
    if kind in ("string", "bytes"):
        return len(value) == 0
    if kind in ("bool", "int64", "enum"):
        return not value
    return value is None


# ---- encoding ----

def encode_varint(n):
    if n < 0:
        n += 1 << 64  # negative int64 and enum values: ten bytes of two's complement
    if not 0 <= n < 1 << 64:
        raise ValueError("varint out of range")
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def _encode_value(kind, value):
    if kind == "string":
        data = value.encode("utf-8")
    elif kind == "bytes":
        data = bytes(value)
    elif kind == "bool":
        return encode_varint(1 if value else 0)
    elif kind in ("int64", "enum"):
        return encode_varint(int(value))
    else:
        data = encode(kind, value)
    return encode_varint(len(data)) + data


def encode(name, msg):
    """Encodes msg (a dict) as message `name`, fields in number order."""
    fields = MESSAGES[name]
    extra = set(msg) - {fname for _, fname, _, _ in fields}
    if extra:
        raise ValueError("%s has no field %s" % (name, ", ".join(sorted(extra))))
    out = bytearray()
    for number, fname, kind, repeated in fields:
        if fname not in msg:
            continue
        key = encode_varint(number << 3 | _wire_type(kind))
        if repeated:  # only bytes and messages repeat here: never packed
            for item in msg[fname]:
                out += key + _encode_value(kind, item)
        elif not _is_default(kind, msg[fname]):
            out += key + _encode_value(kind, msg[fname])
    return bytes(out)


def encode_envelope(name, msg, type_url=None):
    url = TYPE_URL_PREFIX + PACKAGE + "." + name if type_url is None else type_url
    return encode("Envelope", {"payload": {"type_url": url, "value": encode(name, msg)}})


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


def _field_key(data, pos):
    key, pos = decode_varint(data, pos)
    number, wire = key >> 3, key & 7
    if number == 0 or number >= 1 << 29:
        raise DecodeError("invalid field number %d" % number)
    return number, wire, pos


def _skip_group(data, pos, number):
    """Steps over the rest of a group that began with field `number`, groups nested in it
    included, up to its matching end; gives the position after that end."""
    open_groups = [number]
    while open_groups:
        if pos >= len(data):
            raise DecodeError("group %d without its end" % open_groups[-1])
        inner, wire, pos = _field_key(data, pos)
        if wire == START_GROUP:
            if len(open_groups) >= MAX_GROUP_DEPTH:
                raise DecodeError("groups nested more than %d deep" % MAX_GROUP_DEPTH)
            open_groups.append(inner)
        elif wire == END_GROUP:
            started = open_groups.pop()
            if inner != started:
                raise DecodeError("end of group %d inside group %d" % (inner, started))
        else:
            _, pos = _scalar_value(data, pos, wire)
    return pos


def _scalar_value(data, pos, wire):
    if wire == VARINT:
        return decode_varint(data, pos)
    if wire in (I64, I32):
        size = 8 if wire == I64 else 4
        if pos + size > len(data):
            raise DecodeError("truncated fixed field")
        return int.from_bytes(data[pos:pos + size], "little"), pos + size
    if wire == LEN:
        length, pos = decode_varint(data, pos)
        if length > len(data) - pos:  # checked before anything is taken on its word
            raise DecodeError("length %d beyond the end" % length)
        return data[pos:pos + length], pos + length
    if wire == END_GROUP:
        raise DecodeError("end of a group that never began")
    raise DecodeError("unsupported wire type %d" % wire)


def raw_fields(data):
    """Splits data into (number, wire type, value): an int for VARINT, I64 and I32, bytes for LEN,
    None for a group (skipped whole)."""
    data = bytes(data)
    pos = 0
    out = []
    while pos < len(data):
        number, wire, pos = _field_key(data, pos)
        if wire == START_GROUP:
            value, pos = None, _skip_group(data, pos, number)
        else:
            value, pos = _scalar_value(data, pos, wire)
        out.append((number, wire, value))
    return out


def _signed(n, bits):
    n &= (1 << bits) - 1
    return n - (1 << bits) if n >= 1 << (bits - 1) else n


def decode(name, data):
    """Decodes message `name`. Unknown fields (groups included), and known numbers on another wire
    type, are skipped (listed under "_unknown" by number)."""
    fields = {number: (fname, kind, repeated) for number, fname, kind, repeated in MESSAGES[name]}
    msg, parts, unknown = {}, {}, []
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
            item = _signed(value, 64)
        elif kind == "enum":
            item = _signed(value, 32)
        elif repeated:
            item = decode(kind, value)
        else:
            # A sub-message seen more than once is merged: the same as parsing its parts joined.
            parts.setdefault(fname, []).append(value)
            continue
        if repeated:
            msg.setdefault(fname, []).append(item)
        elif _is_default(kind, item):
            msg.pop(fname, None)  # a default written out cannot be told from one left out
        else:
            msg[fname] = item
    kinds = {fname: kind for _, fname, kind, _ in MESSAGES[name]}
    for fname, chunks in parts.items():
        msg[fname] = decode(kinds[fname], b"".join(chunks))
    if unknown:
        msg["_unknown"] = unknown
    return msg


def type_name(type_url):
    """The top-level message a type URL names: some prefix, a slash, then the full name. None for
    anything else (no slash, a bare name, a shared record, an unknown name)."""
    if "/" not in type_url:
        return None
    last = type_url.rsplit("/", 1)[1]
    if not last.startswith(PACKAGE + "."):
        return None
    name = last[len(PACKAGE) + 1:]
    return name if name in TOP_LEVEL else None


def decode_envelope(data):
    """Returns (name, message). An envelope without payload gives (None, None); anything that is
    not one known top-level message raises DecodeError."""
    env = decode("Envelope", data)
    if "payload" not in env:
        return None, None
    url = env["payload"].get("type_url", "")
    name = type_name(url)
    if name is None:
        raise DecodeError("unknown message type: %s" % url)
    return name, decode(name, env["payload"].get("value", b""))


# ---- readable form ----

def printable(s):
    """s as a terminal can show it safely: every character that a terminal would act on or that
    would not be seen (C0 and C1 controls, DEL, format and separator characters other than the
    space, unassigned code points) is written as a Python-style escape. Letters of every script
    stay as they are."""
    if s.isprintable():
        return s
    return "".join(c if c.isprintable() else _escape(c) for c in s)


def _escape(c):
    n = ord(c)
    if n < 0x100:
        return "\\x%02x" % n
    return "\\u%04x" % n if n < 0x10000 else "\\U%08x" % n


def bytes_text(b, limit=24):
    if len(b) <= limit:
        return "0x" + b.hex()
    return "0x%s...(%d bytes)" % (b[:limit].hex(), len(b))


def _value_text(msg_name, fname, kind, value):
    if (msg_name, fname) in MASKED_FIELDS:
        return '"***"'
    if kind == "string":
        return '"%s"' % printable(value.replace("\\", "\\\\").replace('"', '\\"'))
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
    """One-line readable form, Name{field=value ...}, secrets masked."""
    items = []
    for _, fname, kind, repeated in MESSAGES[name]:
        if fname not in msg:
            continue
        if repeated:
            values = ", ".join(_value_text(name, fname, kind, v) for v in msg[fname])
            items.append("%s=[%s]" % (fname, values))
        else:
            items.append("%s=%s" % (fname, _value_text(name, fname, kind, msg[fname])))
    if msg.get("_unknown"):
        items.append("unknown_fields=%s" % msg["_unknown"])
    return "%s{%s}" % (name, " ".join(items))
