"""Where the lumo package looks for weights without --weights."""
import os
import pathlib
import tempfile
import unittest
from unittest import mock

import lumo


class WeightsLookupTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = pathlib.Path(tmp.name)
        # A checkout: the marker file the package recognises it by, and its weights/.
        self.checkout = self.tmp / "checkout"
        (self.checkout / "python").mkdir(parents=True)
        (self.checkout / "python" / "lumo_core.cpp").write_text("")
        (self.checkout / "weights").mkdir()
        # An installed copy: site-packages holds no checkout around the package.
        self.site_packages = self.tmp / "venv" / "lib" / "site-packages"
        self.site_packages.mkdir(parents=True)
        self.home = self.tmp / "home"
        self.data_home = self.tmp / "data"

    def lookup(self, package_root, env):
        """default_weights_dir() for a package whose checkout root is package_root."""
        with mock.patch.object(lumo, "_CHECKOUT", package_root), \
                mock.patch.dict(os.environ, env, clear=True), \
                mock.patch.object(pathlib.Path, "home", return_value=self.home):
            return lumo.default_weights_dir()

    def test_lookup_order(self):
        env_weights = str(self.tmp / "absent_env_weights")
        data_weights = self.data_home / "lumo" / "weights"
        home_weights = self.home / ".local" / "share" / "lumo" / "weights"
        cases = [
            # $LUMO_WEIGHTS wins even when missing: an explicit choice is not passed over.
            ("environment over checkout", self.checkout,
             {"LUMO_WEIGHTS": env_weights}, pathlib.Path(env_weights)),
            ("checkout's weights/", self.checkout, {}, self.checkout / "weights"),
            ("empty LUMO_WEIGHTS is unset", self.checkout, {"LUMO_WEIGHTS": ""},
             self.checkout / "weights"),
            ("installed copy: XDG data home", self.site_packages,
             {"XDG_DATA_HOME": str(self.data_home)}, data_weights),
            ("installed copy: ~/.local/share", self.site_packages, {}, home_weights),
            ("relative XDG_DATA_HOME is ignored", self.site_packages,
             {"XDG_DATA_HOME": "relative/data"}, home_weights),
        ]
        for name, root, env, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.lookup(root, env), expected)

    def test_checkout_without_weights_falls_back_to_user_directory(self):
        (self.checkout / "weights").rmdir()
        self.assertEqual(self.lookup(self.checkout, {"XDG_DATA_HOME": str(self.data_home)}),
                         self.data_home / "lumo" / "weights")


if __name__ == "__main__":
    unittest.main()
