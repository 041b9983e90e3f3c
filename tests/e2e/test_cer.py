import unittest

from pages import character_error_rate, edit_distance


class CharacterErrorRateTest(unittest.TestCase):
    def test_edit_distance(self):
        cases = [("", "", 0), ("abc", "abc", 0), ("abc", "", 3), ("", "ab", 2),
                 ("kitten", "sitting", 3), ("abc", "acb", 2)]
        for a, b, expected in cases:
            with self.subTest(a=a, b=b):
                self.assertEqual(edit_distance(a, b), expected)

    def test_whitespace_differences_are_not_errors(self):
        self.assertEqual(character_error_rate("one two\nthree\n", "  one  two three"), 0.0)

    def test_rate_is_relative_to_truth_length(self):
        self.assertAlmostEqual(character_error_rate("abcd efgh", "abcd efgX"), 1 / 9)


if __name__ == "__main__":
    unittest.main()
