"""Errors by kind on the readings that issue reports quote (standard library only)."""
import unittest

from error_kinds import line_errors


class LineErrorsTest(unittest.TestCase):
    def test_each_kind_is_counted_on_its_own(self):
        cases = [
            # truth, reading, the counts expected to be non-zero
            ("chúng tôi đi dạo", "chúng tôi dạo", {"dropped_words": 1}),
            ("và cà chua", "và chua", {"dropped_words": 1}),
            ("số 3822 nhé", "số 38222 nhé", {"doubled_chars": 1}),
            ("tăng 18% nữa", "tăng tăng tăng 18% nữa", {"repeated_words": 2}),
            ("quý 3", "quý quý quý quý 3", {"repeated_words": 3}),
            ("a b", "a x b", {"inserted_words": 1}),
            ("và cà chua", "và cá chua", {"tone_confusions": 1}),
            ("thư viện", "thu viện", {"mark_confusions": 1}),
            ("đi", "di", {"mark_confusions": 1}),
            ("Hôm nay  trời đẹp", " Hôm nay trời đẹp ", {}),
            # A lost space is not a lost word: every character of both words is read.
            ("54 hạt. ngủn", "54hạt. ngủn", {"merged_words": 1}),
            ("lạt cũn lổ nưng. Ùa kiềm", "lạt cũn lổ nưng._Ùa kiềm", {"merged_words": 1}),
            ("số 482,12 nhé", "số 482, 12 nhé", {"split_words": 1}),
            # A short word dropped beside a long one is still dropped.
            ("cột v xá ẵm", "cột v ẵm", {"dropped_words": 1}),
        ]
        kinds = ("dropped_words", "merged_words", "inserted_words", "split_words",
                 "repeated_words", "doubled_chars", "tone_confusions", "mark_confusions")
        for truth, read, expected in cases:
            with self.subTest(truth=truth, read=read):
                counts = line_errors(truth, read)
                self.assertEqual({k: counts[k] for k in kinds if counts[k]}, expected)

    def test_character_errors_are_counted_on_normalised_spaces(self):
        counts = line_errors("Hôm nay  trời", "Hom nay trời")
        self.assertEqual(counts["chars"], len("Hôm nay trời"))
        self.assertEqual(counts["char_errors"], 1)


if __name__ == "__main__":
    unittest.main()
