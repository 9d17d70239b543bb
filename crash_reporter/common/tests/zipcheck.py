#!/usr/bin/env python3
"""Reads a ZIP archive with Python's zipfile and prints what it holds as JSON.

usage: zipcheck.py ARCHIVE PASSWORD
Prints {"entries": [...]} with each entry's name, flags, method, date, CRC and contents (base64),
or {"error": "..."} when an entry cannot be read (a wrong password among others).
"""
import base64
import json
import sys
import zipfile


def main():
    path, password = sys.argv[1], sys.argv[2].encode("utf-8")
    try:
        with zipfile.ZipFile(path) as archive:
            entries = []
            for info in archive.infolist():
                data = archive.read(info, pwd=password)
                entries.append({
                    "name": info.filename,
                    "flags": info.flag_bits,
                    "method": info.compress_type,
                    "date": list(info.date_time),
                    "crc": info.CRC,
                    "data": base64.b64encode(data).decode("ascii"),
                })
        print(json.dumps({"entries": entries}))
    except Exception as error:  # any failure to read is the answer
        print(json.dumps({"error": str(error)}))


main()
