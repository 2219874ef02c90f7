#!/usr/bin/python3
"""Reads a saved take with mido and prints what a sequencer would see, one fact per line:
tempo, time signature, key signature, then every note as "on|off <note> <velocity> <tick>"."""
import sys

import mido

midi = mido.MidiFile(sys.argv[1])
print(f"type {midi.type} tracks {len(midi.tracks)} ticks {midi.ticks_per_beat}")
tick = 0
for msg in midi.tracks[0]:
    tick += msg.time
    if msg.type == "set_tempo":
        print(f"tempo {msg.tempo} bpm {mido.tempo2bpm(msg.tempo):g}")
    elif msg.type == "time_signature":
        print(f"time {msg.numerator}/{msg.denominator}")
    elif msg.type == "key_signature":
        print(f"key {msg.key}")
    elif msg.type == "note_on" and msg.velocity > 0:
        print(f"on {msg.note} {msg.velocity} {tick} ch{msg.channel}")
    elif msg.type in ("note_off", "note_on"):
        print(f"off {msg.note} {tick}")
    elif msg.type == "end_of_track":
        print(f"end {tick}")
