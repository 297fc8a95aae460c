#!/usr/bin/env python3
"""Where a seek's first READ waits, from a capture taken at the server.

Usage: seek_queue.py CAPTURE.pcap PORT OFFSET...

CAPTURE is a full-size capture (tshark -i TAP -f "tcp port PORT" -w ...)
taken on the server's side of a signed (not encrypted) SMB2 session; the
OFFSETs are the file offsets the reader sought to. The script walks the
NetBIOS framing of both directions itself (tshark decodes only part of a
stream of 64 KiB replies) and prints, per seek: when its READ reached the
server, the READs sent before it whose replies had not left the server then
(count and bytes), how long before the seek the last of them had arrived,
and how long after its arrival the seek's reply left the server.
"""
import bisect
import struct
import subprocess
import sys


def segments(pcap, filt):
    out = subprocess.run(
        ['tshark', '-r', pcap, '-o', 'tcp.desegment_tcp_streams:FALSE', '-Y', filt, '-T', 'fields',
         '-e', 'frame.time_relative', '-e', 'tcp.seq', '-e', 'tcp.payload', '-e', 'tcp.stream'],
        capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        p = line.split('\t')
        if len(p) == 4 and p[2]:
            yield float(p[0]), int(p[1]), bytes.fromhex(p[2]), int(p[3])


def messages(pcap, filt):
    """(first byte time, last byte time, MessageId, command, is reply, READ offset, length)."""
    streams = {}
    for t, seq, pl, s in segments(pcap, filt):
        streams.setdefault(s, {}).setdefault(seq, (t, pl))
    out = []
    for segs in streams.values():
        buf, marks, nxt = bytearray(), [], 1
        for seq in sorted(segs):
            t, pl = segs[seq]
            if seq < nxt:
                pl, seq = pl[nxt - seq:], nxt
            if seq > nxt:
                break  # a gap in the capture: stop this stream there
            marks.append((nxt, t))
            buf += pl
            nxt += len(pl)
        starts = [m[0] for m in marks]
        pos = 0
        while pos + 68 <= len(buf):
            n = struct.unpack('>I', buf[pos:pos + 4])[0] & 0xFFFFFF
            h = buf[pos + 4:pos + 68]
            if h[:4] != b'\xfeSMB':
                break
            cmd = struct.unpack('<H', h[12:14])[0]
            mid = struct.unpack('<Q', h[24:32])[0]
            reply = struct.unpack('<I', h[16:20])[0] & 1
            off = -1
            if cmd == 8 and not reply and pos + 84 <= len(buf):
                off = struct.unpack('<Q', buf[pos + 76:pos + 84])[0]
            t0 = marks[bisect.bisect_right(starts, pos + 1) - 1][1]
            t1 = marks[bisect.bisect_right(starts, pos + 4 + n) - 1][1]
            out.append((t0, t1, mid, cmd, reply, off, 4 + n))
            pos += 4 + n
    return out


def main():
    pcap, port, offsets = sys.argv[1], int(sys.argv[2]), [int(x) for x in sys.argv[3:]]
    req = {m[2]: m for m in messages(pcap, 'tcp.dstport==%d && tcp.len>0' % port) if m[3] == 8}
    rsp = {m[2]: m for m in messages(pcap, 'tcp.srcport==%d && tcp.len>0' % port) if m[3] == 8}
    print('%10s %9s %6s %9s %12s %12s' % ('offset', 'arrived', 'stale', 'bytes', 'last stale', 'reply after'))
    for off in offsets:
        mids = [m for m, r in req.items() if r[5] == off]
        if not mids:
            continue
        mid = min(mids)
        at = req[mid][0]
        stale = [m for m in rsp if m < mid and rsp[m][0] > at]
        before = [req[m][0] for m in req if m < mid]
        last = (at - max(before)) * 1e3 if before else float('nan')
        after = (rsp[mid][0] - at) * 1e3 if mid in rsp else float('nan')
        print('%10d %9.4f %6d %9d %9.2f ms %9.2f ms' % (off, at, len(stale), sum(rsp[m][6] for m in stale),
                                                       last, after))


if __name__ == '__main__':
    main()
