#!/usr/bin/env python3
"""Builds the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/).

Real traffic comes from frame dumps (VDSMB3C_DUMP / VDSMB3C_RDUMP files:
NBSS-framed frames appended one after the other) of Samba interop runs and of
fake-server runs; the frames are split, sorted by command and cut down to
small seeds in each target's input format. The rest are hand-made documents.

  tests/fuzz/make_seeds.py --req REQ.bin [--req ...] --rep REP.bin [--rep ...] OUTDIR
"""
import argparse
import hashlib
import json
import os
import struct


def frames(path):
    data = open(path, 'rb').read()
    pos = 0
    while pos + 4 <= len(data):
        n = (data[pos + 1] << 16) | (data[pos + 2] << 8) | data[pos + 3]
        yield data[pos + 4:pos + 4 + n]
        pos += 4 + n


class Out:
    def __init__(self, root, cap_per_target=40, max_bytes=12000):
        self.root, self.cap, self.max = root, cap_per_target, max_bytes
        self.count = {}

    def add(self, target, blob):
        if len(blob) > self.max:
            return
        if self.count.get(target, 0) >= (80 if target == 'client' else self.cap):
            return
        d = os.path.join(self.root, target)
        os.makedirs(d, exist_ok=True)
        name = hashlib.sha1(blob).hexdigest()[:16]
        p = os.path.join(d, name)
        if not os.path.exists(p):
            open(p, 'wb').write(blob)
            self.count[target] = self.count.get(target, 0) + 1


def cmd_of(m):
    return struct.unpack_from('<H', m, 12)[0] if len(m) >= 64 and m[:4] == b'\xfeSMB' else None


def status_of(m):
    return struct.unpack_from('<I', m, 8)[0]


def sec_buffer(m, req):
    b = m[64:]
    if req:  # SESSION_SETUP request: offset at 12, length at 14
        if len(b) < 16:
            return b''
        off, ln = struct.unpack_from('<HH', b, 12)
    else:
        if len(b) < 8:
            return b''
        off, ln = struct.unpack_from('<HH', b, 4)
    return m[off:off + ln]


def ntlm_msgs(buf, kind):
    out, i = [], buf.find(b'NTLMSSP\0')
    while i >= 0:
        if buf[i + 8:i + 12] == struct.pack('<I', kind):
            out.append(buf[i:])
        i = buf.find(b'NTLMSSP\0', i + 1)
    return out


def rec(data):
    return struct.pack('<H', len(data) & 0xFFFF) + data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--req', action='append', default=[])
    ap.add_argument('--fake-req', action='append', default=[])
    ap.add_argument('--rep', action='append', default=[])
    ap.add_argument('out')
    a = ap.parse_args()
    o = Out(a.out)
    seen_cmd = {}

    for path in a.rep:
        for m in frames(path):
            if m[:4] == b'\xfdSMB':
                if len(m) < 3000:
                    o.add('transform', bytes([0, 0]) + m)
                    o.add('transform', bytes([1, 0]) + m)
                o.add('nbss', bytes([7]) + struct.pack('>I', len(m))[0:0] + b'\0' +
                      len(m).to_bytes(3, 'big') + m)
                continue
            c = cmd_of(m)
            if c is None:
                continue
            seen_cmd[c] = seen_cmd.get(c, 0) + 1
            if seen_cmd[c] <= 3:
                o.add('nbss', bytes([seen_cmd[c] * 37 & 0xFF]) + b'\0' + len(m).to_bytes(3, 'big') + m)
                o.add('nbss', bytes([0x81]) + b'\0\0\0\0' + b'\0' + len(m).to_bytes(3, 'big') + m)
            if c == 1:
                sb = sec_buffer(m, False)
                if sb:
                    o.add('spnego', sb)
                    for t2 in ntlm_msgs(sb, 2):
                        o.add('ntlm_challenge', t2)
            elif c == 14 and status_of(m) == 0 and len(m) > 72:
                o.add('dirwalk', bytes([4]) + m[64:])
                off, ln = struct.unpack_from('<HI', m, 66)
                o.add('dirwalk', bytes([0]) + m[off:off + ln])
                o.add('dirwalk', bytes([8 | 1]) + m[off:off + ln])
            elif c == 11 and status_of(m) == 0 and len(m) >= 64 + 48:
                off, cnt = struct.unpack_from('<II', m, 64 + 32)
                d = m[off:off + cnt]
                if d[:3] == b'\x05\x00\x02':
                    o.add('srvsvc', rec(d))
                    # the same answer split into a first fragment and a READ
                    if len(d) > 40:
                        o.add('srvsvc', rec(d[:40]) + rec(d[40:]))

    for path in a.req + a.fake_req:
        for m in frames(path):
            c = cmd_of(m)
            if c == 1:
                sb = sec_buffer(m, True)
                if sb:
                    o.add('spnego', sb)
                    for t3 in ntlm_msgs(sb, 3):
                        o.add('ntlm_verify', bytes([0]) + t3)
                        o.add('ntlm_verify', bytes([1]) + t3)

    # Fake-server sessions: each connection of the fake runs from its
    # NEGOTIATE on, and the requests after a logon with the live ids patched in.
    for path in a.fake_req + a.req:
        conn = []
        conns = []
        for m in frames(path):
            c = cmd_of(m)
            if m[:4] == b'\xfdSMB':
                c = -1
            if c == 0 and conn:
                conns.append(conn)
                conn = []
            if c is not None:
                conn.append((c, m))
        if conn:
            conns.append(conn)
        for k, conn in enumerate(conns[:30]):
            seed = bytes([0]) + b''.join(bytes([0]) + rec(m) for c, m in conn[:24])
            o.add('fake_server', seed)
            after = [(c, m) for c, m in conn if c not in (0, 1, -1)][:20]
            if after:
                mode = 1 + k % 4
                ctl = 1 | 2 | 16 | (4 if mode >= 2 else 0) | (8 if mode == 3 else 0)
                o.add('fake_server', bytes([mode]) + b''.join(bytes([ctl]) + rec(m) for c, m in after))

    # Whole client: option byte, operations byte, read offset and length,
    # then rewrite records (none: every reply as the fake server sent it).
    for opt in [0, 1, 0x11, 0x41, 1 | (2 << 1), 1 | (3 << 1), 1 | (4 << 1), 1 | (5 << 1), 0x21,
                0 | (1 << 1), 0x51, 1 | (6 << 1), 0x80, 0x91, 0x81 | (4 << 1)]:
        for ops in [0xFF & ~0x80, 0xBF, 0x0F]:
            o.add('client', bytes([opt, ops]) + struct.pack('<IH', 1000, 4095))
            if opt & 0x80:
                o.add('client', bytes([opt, ops]) + struct.pack('<IH', 70000, 0x1F00 | 3))
    # ... and a few with rewrites: an interim reply before each, a cut, a flip.
    base = bytes([1, 0x3F]) + struct.pack('<IH', 65536, 30000)
    o.add('client', base + bytes([0x10]) * 40)
    o.add('client', base + bytes([0] * 6 + [2, 0x50, 0]))
    o.add('client', base + bytes([0] * 4 + [1, 0, 0x44, 0, 0xFF]))
    o.add('client', bytes([0x11, 0x3F]) + struct.pack('<IH', 5, 100) + bytes([0x10]) * 30)

    for doc in [
        {"HostName": "fake", "Port": 445, "UserName": "alice", "Password": "wonderland"},
        {"HostName": "fake", "Port": "445", "DomainName": "WG", "UserName": "", "Password": ""},
        {"HostName": "127.0.0.1", "Port": 1, "UserName": "alice", "Password": "x"},
        {"HostName": "fake", "Port": 0, "TimeoutMs": 100},
        {"HostName": "fake", "UserName": "alice", "Password": "wrong"},
    ]:
        o.add('settings', json.dumps(doc).encode())
    o.add('settings', b'{"HostName":"fake","Port":70000}')
    o.add('settings', b'[1,2,3]')

    trees = [json.loads(open(p).read()) for p in a.__dict__.get('trees', [])]
    here = os.path.dirname(os.path.abspath(__file__))
    for p in [os.path.join(here, '..', '..', 'examples', 'demo-tree.json')]:
        if os.path.exists(p):
            o.add('fake_load', open(p, 'rb').read())
    o.add('fake_load', json.dumps({
        "users": [{"name": "alice", "pass": "wonderland"}], "guest": True, "dialect_3": 302,
        "shares": [{"name": "m", "encrypt": True, "root": [
            {"name": "a", "children": [{"name": "b.txt", "text": "hi"}]},
            {"name": "c.bin", "size": 5000, "mtime": 1}, {"name": "g", "generate": 3, "prefix": "t"},
            {"name": "d", "deny": True, "children": []}]}]}).encode())
    o.add('fake_load', b'{"guest":true,"shares":[{"name":"x","root":[{"name":"f","text":"t"}]}]}')

    for e in [{"path": "media/Movies/film.mkv", "folder": False},
              {"path": "film.mkv", "locator": "smb2://fake/media/Movies/film.mkv"},
              {"path": "media/Movies", "folder": True},
              {"path": "secure/s.bin"}]:
        o.add('handler_entry', bytes([0x80]) + json.dumps(e).encode())
    o.add('handler_entry', bytes([0x81]) + b'media/Movies')
    o.add('handler_entry', bytes([0x21]) + b'/')

    for s in [b'media/Movies\0film.mkv', b'*.mkv\0Film.MKV', b'a?c*\0abcdef', b'\\\\srv\\share\\x\0',
              b'smbrpc://[::1]:445/frame\0x', b'smbrpc://host:65535/frame\0', b'../a/./b//c\0d',
              '\u00e9t\u00e9/\u00fc.txt\0x'.encode()]:
        o.add('paths', s)
    for s in [b'aGVsbG8gd29ybGQ=', b'\xff\xfe\x00\xd8\x00\xdc', 'h\u00e9llo \U0001F600'.encode(),
              'h\u00e9llo'.encode('utf-16-le'), b'a-b_c==\0B']:
        o.add('text', s)

    for t in sorted(o.count):
        print(t, o.count[t])


if __name__ == '__main__':
    main()
