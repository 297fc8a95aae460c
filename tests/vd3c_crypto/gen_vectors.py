#!/usr/bin/env python3
"""Regenerates the expected values in tests/vd3c_crypto/*.inc with
implementations independent of the library: Python's hashlib and hmac
(SHA-256, SHA-512, MD5, HMACs), `openssl dgst -md4` with OpenSSL's legacy
provider (MD4), and the cryptography package's AESCCM, which runs OpenSSL's
AES-CCM (CCM, 11-byte nonce, 16-byte tag), for 128- and 256-bit keys.

Run from this folder: python3 gen_vectors.py
"""
import hashlib
import hmac
import subprocess

from cryptography.hazmat.primitives.ciphers.aead import AESCCM


def pat(n, mul=31, add=7):
    return bytes((k * mul + add) & 255 for k in range(n))


def md4(b):
    out = subprocess.run(['openssl', 'dgst', '-md4', '-provider', 'legacy', '-provider',
                          'default', '-r'], input=b, capture_output=True, check=True).stdout
    return out.split()[0].decode()


with open('padding_vectors.inc', 'w') as f:
    for n in (0, 1, 55, 56, 57, 63, 64, 65, 111, 112, 113, 127, 128, 129):
        m = pat(n)
        f.write(f'        {{{n}, "{hashlib.sha256(m).hexdigest()}", '
                f'"{hashlib.sha512(m).hexdigest()}", "{hashlib.md5(m).hexdigest()}", '
                f'"{md4(m)}"}},\n')

with open('hmac_key_vectors.inc', 'w') as f:
    msg = b"keyed message"
    for kl in (63, 64, 65, 127, 128, 129):
        k = pat(kl, 13, 1)
        f.write(f'        {{{kl}, "{hmac.new(k, msg, hashlib.sha256).hexdigest()}", '
                f'"{hmac.new(k, msg, hashlib.sha512).hexdigest()}", '
                f'"{hmac.new(k, msg, hashlib.md5).hexdigest()}"}},\n')


def ccm_vectors(name, key):
    nonce = bytes(range(0x10, 0x1b))
    with open(name, 'w') as f:
        for alen, plen in ((32, 24), (0, 24), (32, 0), (20, 37), (0, 0)):
            aad = bytes(range(alen))
            pt = bytes(range(0x20, 0x20 + plen))
            ct = AESCCM(key, tag_length=16).encrypt(nonce, pt, aad if alen else None)
            f.write(f'    {{{alen}, {plen}, "{ct[:-16].hex()}", "{ct[-16:].hex()}"}},\n')


ccm_vectors('ccm_vectors.inc', bytes(range(0x40, 0x50)))
ccm_vectors('ccm256_vectors.inc', bytes(range(0x40, 0x60)))
