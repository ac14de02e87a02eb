#!/usr/bin/env python3
"""Lists a zip archive with Python's own reader, for the project archive tests: one JSON object with
the first bad entry (CRC) and, per entry in archive order, its name, compression method, UTF-8
name flag, system and mode, size and (for small entries) its text."""
import json
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as archive:
    entries = []
    for info in archive.infolist():
        data = archive.read(info)
        entries.append({
            "name": info.filename,
            "method": info.compress_type,
            "utf8": bool(info.flag_bits & 0x800),
            "system": info.create_system,
            "mode": info.external_attr >> 16,
            "size": info.file_size,
            "text": data.decode("utf-8", "replace") if len(data) <= 4096 else None,
        })
    print(json.dumps({"bad": archive.testzip(), "entries": entries}))
