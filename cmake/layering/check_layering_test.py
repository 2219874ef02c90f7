#!/usr/bin/env python3
"""Fixture trees for the layering check: a clean tree passes, a wrong include or link fails."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_layering.py")


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def run(src, targets=None):
    cmd = [sys.executable, CHECK, "--src", src]
    if targets:
        cmd += ["--targets", targets]
    return subprocess.run(cmd, capture_output=True, text=True)


class LayeringCheck(unittest.TestCase):
    def make_tree(self, root):
        src = os.path.join(root, "src")
        write(root, "src/core/log.hpp", "#pragma once\n")
        write(root, "src/tone/tone.hpp", '#include "core/log.hpp"\n#include <vector>\n')
        write(root, "src/synth/voice.cpp", '#include "synth/voice.hpp"\n#include "tone/tone.hpp"\n')
        write(root, "src/synth/voice.hpp", "#pragma once\n")
        write(root, "src/sample_loader/loading/store.cpp", '#include "synth/voice.hpp"\n#include "tl/expected.hpp"\n')
        write(root, "src/free_chords/press.cpp", '#include "midi/ports.hpp"\n')
        return src

    def test_clean_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            r = run(self.make_tree(root))
            self.assertEqual(r.returncode, 0, r.stdout)

    def test_include_of_higher_module_fails(self):
        cases = [
            ("src/vfs/pack.cpp", '#include "sample_loader/discovery.hpp"\n', "vfs includes higher module sample_loader"),
            ("src/synth/deep/x.hpp", '  #  include "presets/p.hpp"\n', "synth includes higher module presets"),
            # Within one tier only earlier modules may be included.
            ("src/midi/ports.hpp", '#include "free_chords/press.hpp"\n', "midi includes higher module free_chords"),
        ]
        for rel, text, message in cases:
            with self.subTest(rel=rel), tempfile.TemporaryDirectory() as root:
                src = self.make_tree(root)
                write(root, rel, text)
                r = run(src)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stdout)

    def test_unknown_folder_fails(self):
        with tempfile.TemporaryDirectory() as root:
            src = self.make_tree(root)
            write(root, "src/misc/a.cpp", "")
            r = run(src)
            self.assertEqual(r.returncode, 1)
            self.assertIn("src/misc: folder has no place", r.stdout)

    def test_target_links_checked(self):
        with tempfile.TemporaryDirectory() as root:
            src = self.make_tree(root)
            good = os.path.join(root, "good.txt")
            write(root, "good.txt", "velmora_core core fmt::fmt\nvelmora_synth synth velmora_core velmora_fx\n"
                  "velmora_fx fx velmora_core\n")
            self.assertEqual(run(src, good).returncode, 0)
            write(root, "bad.txt", "velmora_core core\nvelmora_fx fx velmora_core velmora_synth\n"
                  "velmora_synth synth velmora_core\n")
            r = run(src, os.path.join(root, "bad.txt"))
            self.assertEqual(r.returncode, 1)
            self.assertIn("target velmora_fx (fx) links higher module target velmora_synth (synth)", r.stdout)


if __name__ == "__main__":
    unittest.main()
