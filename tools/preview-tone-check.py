#!/usr/bin/python3
"""Checks a preview's ALSA output (raw S16_LE stereo at 48 kHz, as the file
plugin writes it): the tone's frequency and the length of what was played.

The file plugin is not paced, so the device takes samples faster than they
arrive and fills every wait with exact silence: runs of zeros longer than a
few samples are gaps, not audio. The frequency is taken inside each run of
audio (from its first to its last rising zero crossing), so the cuts at the
gaps do not bend it.

  preview-tone-check.py FILE FREQ_HZ LENGTH_S
"""
import struct
import sys

RATE = 48000
GAP = 32  # zero samples in a row that make a gap


def main():
    path, want_freq, want_len = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    data = open(path, "rb").read()
    left = [s for s in struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 4 * 4])][0::2]
    runs, start, zeros = [], None, 0
    for i, s in enumerate(left):
        if s == 0:
            zeros += 1
            if start is not None and zeros >= GAP:
                runs.append((start, i - zeros + 1))
                start = None
        else:
            if start is None:
                start = i
            zeros = 0
    if start is not None:
        runs.append((start, len(left) - zeros))
    played = sum(b - a for a, b in runs)
    cycles, span = 0, 0
    for a, b in runs:
        ups = [i for i in range(a + 1, b) if left[i - 1] < 0 <= left[i]]
        if len(ups) >= 2:
            cycles += len(ups) - 1
            span += ups[-1] - ups[0]
    freq = cycles * RATE / span if span else 0.0
    length = played / RATE
    print("frequency %.2f Hz, length %.3f s over %d runs" % (freq, length, len(runs)))
    ok = abs(freq - want_freq) <= want_freq * 0.01 and abs(length - want_len) <= 0.1
    sys.exit(0 if ok else 1)


main()
