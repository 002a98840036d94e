"""The part of the expecttest package that torch.testing._internal needs, which Debian does not
package: its TestCase base class and the ACCEPT flag. No test here records expected output."""
import unittest

ACCEPT = False


class TestCase(unittest.TestCase):
    pass
