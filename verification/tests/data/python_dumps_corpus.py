"""Writes a corpus of JSON documents and the bytes Python's json.dumps gives for
them in the engine's canonical form, one case per line: the input text, a tab,
the expected text. The input is written unsorted, with blanks and (for half of
the cases) raw UTF-8, so the reader and the writer are both exercised.

Usage: python3 python_dumps_corpus.py SEED COUNT
"""
import json
import random
import sys


def random_char(rng):
    kind = rng.random()
    if kind < 0.45:
        return chr(rng.randint(0x20, 0x7E))
    if kind < 0.55:
        return chr(rng.choice([0x00, 0x01, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1F, 0x22, 0x5C, 0x2F, 0x7F]))
    if kind < 0.7:
        return chr(rng.randint(0x80, 0x7FF))
    if kind < 0.85:
        cp = rng.choice([rng.randint(0x800, 0xD7FF), rng.randint(0xE000, 0xFFFF)])
        return chr(cp)
    return chr(rng.randint(0x10000, 0x10FFFF))


def random_string(rng, max_len=12):
    return "".join(random_char(rng) for _ in range(rng.randint(0, max_len)))


def random_number(rng):
    kind = rng.randrange(9)
    if kind == 0:
        return rng.randint(-1000, 1000)
    if kind == 1:
        return rng.randint(-(2 ** 200), 2 ** 200)
    if kind == 2:
        return rng.choice([2 ** 53, 2 ** 53 + 1, 2 ** 64 - 1, 2 ** 64, -(2 ** 63), 0])
    if kind == 3:
        return rng.uniform(-1e6, 1e6)
    if kind == 4:
        return rng.choice([0.0, -0.0, 0.1, 1e16, 1e-5, 1e-7, 5e-324, 1.7976931348623157e308,
                           1e21, 1e22, 123456789.0, 2.5, -1.5e-300, 1e100])
    if kind == 5:
        return rng.uniform(-1, 1) * 10 ** rng.randint(-320, 308)
    if kind == 6:
        return float(rng.randint(-(2 ** 60), 2 ** 60))
    if kind == 7:
        return rng.random() * 1e-6
    return rng.randint(0, 9)


def random_key(rng):
    # Keys that mix ASCII, BMP above U+E000 and supplementary characters, where
    # code-point order and UTF-16 order part ways.
    if rng.random() < 0.3:
        return rng.choice(["a", "ab", "B", "", "\ufb33", "\U0001F600", "\u20ac", "\ue000",
                           "\U00010000", "a\U0001F600", "a\uffff", "\x7f", "\u00e9"])
    return random_string(rng, 6)


def random_value(rng, depth=0):
    kind = rng.randrange(8 if depth < 5 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return random_number(rng)
    if kind in (3, 4):
        return random_string(rng)
    if kind in (5, 6):
        return {random_key(rng): random_value(rng, depth + 1) for _ in range(rng.randint(0, 6))}
    return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))]


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    out = sys.stdout.buffer
    for i in range(count):
        value = random_value(rng) if i % 4 else {random_key(rng): random_value(rng) for _ in range(4)}
        source = json.dumps(value, ensure_ascii=bool(i % 2), separators=(", ", " : "))
        expected = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
        out.write(source.encode("utf-8") + b"\t" + expected.encode("ascii") + b"\n")


if __name__ == "__main__":
    main()
