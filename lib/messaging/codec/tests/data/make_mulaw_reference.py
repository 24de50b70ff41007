#!/usr/bin/python3
# Writes the mu-law reference tables the codec's tests compare against, from
# Python's audioop (run once with a Python that still has it, 3.12 or older):
#   mulaw_expand.txt    256 lines: code, 16-bit linear value (14-bit value x 4)
#   mulaw_compress.txt  16384 lines: 14-bit value from -8192 to 8191, its code
import audioop
import os
import struct
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
here = os.path.dirname(os.path.abspath(__file__))

with open(os.path.join(here, "mulaw_expand.txt"), "w") as out:
    for code in range(256):
        (value,) = struct.unpack("<h", audioop.ulaw2lin(bytes([code]), 2))
        out.write("%d %d\n" % (code, value))

with open(os.path.join(here, "mulaw_compress.txt"), "w") as out:
    for value in range(-8192, 8192):
        code = audioop.lin2ulaw(struct.pack("<h", value * 4), 2)[0]
        out.write("%d %d\n" % (value, code))
