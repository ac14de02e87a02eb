#!/usr/bin/env python3
"""Content signing for the web application's incremental update.

A bundle whose Info.json names a "ContentSigningKey" (the Base64 of an Ed25519 public key) takes a
file map only together with a detached signature over the map's exact bytes, served at the map's
address with ".sig" appended, as the Base64 of the 64-byte signature.

  content_signing.py keygen SECRET_KEY_FILE      makes a key pair: writes the secret key (Base64 of
                                                 the 32-byte seed) to the file, readable by its owner
                                                 only, and prints the public key for Info.json
  content_signing.py public SECRET_KEY_FILE      prints the public key of a secret key
  content_signing.py sign SECRET_KEY_FILE MAP    writes MAP.sig (use "-o FILE" for another name)

The secret key file may also hold libsodium's 64-byte form (seed and public key), as
crypto_sign_keypair writes it. Keep it away from the bundle and the repository.
"""

import argparse
import base64
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def load_secret_key(path):
    with open(path, "rb") as handle:
        text = b"".join(line.strip() for line in handle if not line.lstrip().startswith(b"#"))
    raw = base64.b64decode(text, validate=True)
    if len(raw) not in (32, 64):
        raise ValueError("%s holds no Ed25519 secret key (Base64 of 32 or 64 bytes)" % path)
    return Ed25519PrivateKey.from_private_bytes(raw[:32])


def public_key_text(secret):
    raw = secret.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


def sign_bytes(secret, data):
    """The Base64 text of the detached signature over `data`."""
    return base64.b64encode(secret.sign(data)).decode()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    keygen = commands.add_parser("keygen")
    keygen.add_argument("secret_key_file")
    public = commands.add_parser("public")
    public.add_argument("secret_key_file")
    sign = commands.add_parser("sign")
    sign.add_argument("secret_key_file")
    sign.add_argument("map")
    sign.add_argument("-o", "--output")
    arguments = parser.parse_args()

    if arguments.command == "keygen":
        secret = Ed25519PrivateKey.generate()
        seed = secret.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                    serialization.NoEncryption())
        descriptor = os.open(arguments.secret_key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(descriptor, "w") as handle:
            handle.write(base64.b64encode(seed).decode() + "\n")
        print(public_key_text(secret))
    elif arguments.command == "public":
        print(public_key_text(load_secret_key(arguments.secret_key_file)))
    else:
        secret = load_secret_key(arguments.secret_key_file)
        with open(arguments.map, "rb") as handle:
            data = handle.read()
        with open(arguments.output or arguments.map + ".sig", "w") as handle:
            handle.write(sign_bytes(secret, data) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
