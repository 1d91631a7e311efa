"""The installed layout as a desktop finds it: `cmake --install` into a fresh prefix gives the program (and a
link to it in bin), a desktop entry named after the windows' app id that desktop-file-validate accepts and
GLib loads, and the icon it names in the hicolor theme at every size it is installed in.
Usage: test_installed_layout.py BUILD_DIR"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

APP_ID = "app.corvane.tessel"
BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else "build"


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is no PNG"
    return struct.unpack(">II", head[16:24])


class InstalledLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A blank and a dollar in the prefix: the entry's Exec line must quote them.
        cls.root = tempfile.mkdtemp(prefix="tessel-install-")
        cls.prefix = os.path.join(cls.root, "opt", "corvane $tessel")
        done = subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(f"cmake --install failed:\n{done.stdout}{done.stderr}")
        cls.entry = os.path.join(cls.prefix, "share", "applications", APP_ID + ".desktop")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_the_program_and_its_link_in_bin(self):
        program = os.path.join(self.prefix, "lib", "corvane-tessel", "corvane-tessel")
        self.assertTrue(os.access(program, os.X_OK), program)
        link = os.path.join(self.prefix, "bin", "corvane-tessel")
        self.assertEqual(os.path.realpath(link), os.path.realpath(program))

    def test_the_desktop_entry_validates_and_glib_loads_it_by_the_app_id(self):
        done = subprocess.run(["desktop-file-validate", self.entry], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
        # As a dock looks up a window's app id: the entry of that name in the data folders.
        os.environ["XDG_DATA_DIRS"] = os.path.join(self.prefix, "share")
        os.environ["XDG_DATA_HOME"] = os.path.join(self.root, "no-user-data")
        info = Gio.DesktopAppInfo.new(APP_ID + ".desktop")
        self.assertIsNotNone(info, "GLib doesn't load the installed entry")
        self.assertEqual(info.get_name(), "Corvane Tessel")
        # GLib loads an entry only when it finds its program; its command line splits back into that program.
        self.assertEqual(GLib.shell_parse_argv(info.get_commandline())[1],
                         [os.path.join(self.prefix, "lib", "corvane-tessel", "corvane-tessel")])
        self.assertEqual(info.get_icon().to_string(), APP_ID)
        self.assertEqual(info.get_startup_wm_class(), APP_ID)

    def test_the_icon_is_in_the_hicolor_theme_at_its_real_sizes(self):
        hicolor = os.path.join(self.prefix, "share", "icons", "hicolor")
        sizes = sorted(int(d.split("x")[0]) for d in os.listdir(hicolor))
        self.assertEqual(sizes, [16, 24, 32, 48, 64, 128, 256])
        for size in sizes:
            with self.subTest(size=size):
                self.assertEqual(png_size(os.path.join(hicolor, f"{size}x{size}", "apps", APP_ID + ".png")),
                                 (size, size))


if __name__ == "__main__":
    unittest.main()
