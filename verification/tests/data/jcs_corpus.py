"""Writes a corpus of JSON documents and their RFC 8785 canonical form, one case
per line: the input text, a tab, the expected bytes as lower-case hex.

The expected form is built here from first principles: members sorted by
UTF-16 code units, strings escaped as RFC 8785 section 3.2.2.2 says (raw
UTF-8 above U+001F), numbers as ECMAScript prints the nearest double (from
Python's shortest round-trip digits). Inputs write the same numbers in other
notations so the reader's text is what gets converted.

Usage: python3 jcs_corpus.py SEED COUNT
"""
import json
import math
import random
import sys

from python_dumps_corpus import random_key, random_string


def es6_number(x):
    if x == 0:
        return "0"
    assert math.isfinite(x)
    sign = "-" if x < 0 else ""
    mantissa, _, exp = repr(abs(x)).partition("e")
    exp = int(exp) if exp else 0
    whole, _, frac = mantissa.partition(".")
    all_digits = whole + frac
    first = len(all_digits) - len(all_digits.lstrip("0"))
    n = len(whole) - first + exp
    digits = all_digits[first:].rstrip("0")
    k = len(digits)
    if k <= n <= 21:
        body = digits + "0" * (n - k)
    elif 0 < n <= 21:
        body = digits[:n] + "." + digits[n:]
    elif -6 < n <= 0:
        body = "0." + "0" * (-n) + digits
    else:
        body = digits[0] + ("." + digits[1:] if k > 1 else "") + "e" + ("+" if n - 1 >= 0 else "-") + str(abs(n - 1))
    return sign + body


def random_number(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return rng.randint(-(2 ** 70), 2 ** 70)
    if kind == 1:
        return rng.randint(-1000, 1000)
    if kind == 2:
        return rng.uniform(-1, 1) * 10 ** rng.randint(-330, 308)
    if kind == 3:
        return rng.choice([0.0, -0.0, 1e21, 1e20, 1e-6, 1e-7, 5e-324, 1.7976931348623157e308, 0.1, 2.5, 9007199254740993])
    if kind == 4:
        return round(rng.uniform(-1e6, 1e6), rng.randint(0, 6))
    return float(rng.randint(-(2 ** 60), 2 ** 60))


def number_text(rng, x):
    """The number written in one of several equivalent notations."""
    if isinstance(x, int):
        return str(x) if rng.random() < 0.7 else str(x) + ".0"
    choice = rng.randrange(3)
    if choice == 0:
        return repr(x)
    if choice == 1:
        return "%.17e" % x
    return "%.25g" % x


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


def source_text(rng, v):
    if isinstance(v, bool) or v is None:
        return json.dumps(v)
    if isinstance(v, (int, float)):
        return number_text(rng, v)
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=rng.random() < 0.5)
    if isinstance(v, list):
        return "[ " + " , ".join(source_text(rng, e) for e in v) + " ]"
    items = list(v.items())
    rng.shuffle(items)
    return "{" + ",".join(json.dumps(k, ensure_ascii=rng.random() < 0.5) + ":" + source_text(rng, e) for k, e in items) + "}"


def jcs(v):
    if isinstance(v, bool) or v is None:
        return json.dumps(v)
    if isinstance(v, (int, float)):
        return es6_number(float(v))
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    if isinstance(v, list):
        return "[" + ",".join(jcs(e) for e in v) + "]"
    items = sorted(v.items(), key=lambda kv: kv[0].encode("utf-16-be"))
    return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + jcs(e) for k, e in items) + "}"


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    out = sys.stdout.buffer
    for i in range(count):
        value = random_value(rng) if i % 4 else {random_key(rng): random_value(rng) for _ in range(5)}
        out.write(source_text(rng, value).encode("utf-8") + b"\t" + jcs(value).encode("utf-8").hex().encode() + b"\n")


if __name__ == "__main__":
    main()
