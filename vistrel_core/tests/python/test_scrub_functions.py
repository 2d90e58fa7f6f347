"""scrub_trace, scrub_traces_batch and ner_is_configured of vistrel_core."""

import json

import pytest

import vistrel_core

NER_TEXT = "NER model not configured \u2014 full_traces cannot be scrubbed without it"
STATS_KEYS = [
    "entities_redacted",
    "regex_redactions",
    "fields_modified",
    "walker_max_depth",
    "ner_ran",
    "ner_cache_hits",
    "ner_cache_misses",
]


@pytest.fixture(autouse=True)
def no_probes(monkeypatch):
    monkeypatch.delenv("VISTREL_LEAK_PROBES", raising=False)


def nested(depth, leaf='"x"'):
    return "[" * depth + leaf + "]" * depth


def test_generic_sorts_keys_and_changes_nothing():
    out = vistrel_core.scrub_trace('{"b": {"z": 1, "a": "mail a@b.io"}, "a": [1999, "é"]}', "generic")
    assert list(out) == ["trace", "level", "stats"]
    assert out["trace"] == '{"a":[1999,"é"],"b":{"a":"mail a@b.io","z":1}}'
    assert out["level"] == "generic"
    assert list(out["stats"]) == STATS_KEYS
    assert all(v == 0 for k, v in out["stats"].items() if k != "ner_ran")
    assert out["stats"]["ner_ran"] is False


def test_detailed_redacts_values_not_keys():
    trace = {"a@b.io": "write a@b.io", "born": "born 1999", "blank": "   ", "n": 1999,
             "deep": [{"ip": "10.0.0.1"}]}
    out = vistrel_core.scrub_trace(json.dumps(trace), "detailed")
    assert json.loads(out["trace"]) == {
        "a@b.io": "write [EMAIL]", "born": "born [YEAR]", "blank": "   ", "n": 1999,
        "deep": [{"ip": "[IP_ADDRESS]"}]}
    stats = out["stats"]
    assert stats["regex_redactions"] == 3
    assert stats["fields_modified"] == 3
    assert stats["walker_max_depth"] == 3
    assert type(stats["walker_max_depth"]) is int


def test_any_json_value_is_a_trace():
    out = vistrel_core.scrub_trace('["call 555-123-4567"]', "detailed")
    assert out["trace"] == '["call [PHONE]"]'


@pytest.mark.parametrize("text", ['{"a":1} x', "", "{", nested(128, "1")])
def test_invalid_json(text):
    with pytest.raises(ValueError, match=r"^invalid trace JSON: "):
        vistrel_core.scrub_trace(text, "generic")


def test_deepest_json_accepted_fails_the_walk_cleanly():
    with pytest.raises(RuntimeError) as err:
        vistrel_core.scrub_trace(nested(126), "detailed")
    assert str(err.value) == "scrub failed: walker recursion exceeded depth limit (31)"
    assert vistrel_core.scrub_trace(nested(30), "detailed")["stats"]["walker_max_depth"] == 30


@pytest.mark.parametrize("level, shown", [("Detailed", '"Detailed"'), ('a"b\\', '"a\\"b\\\\"')])
def test_invalid_level(level, shown):
    with pytest.raises(ValueError) as err:
        vistrel_core.scrub_trace("{}", level)
    assert str(err.value) == (
        f"invalid trace_level {shown}; expected one of: generic, detailed, full_traces")


def test_json_is_checked_before_the_level():
    with pytest.raises(ValueError, match="^invalid trace JSON: "):
        vistrel_core.scrub_trace("nope", "bad level")


def test_full_traces_is_refused():
    with pytest.raises(RuntimeError) as err:
        vistrel_core.scrub_trace("{}", "full_traces")
    assert str(err.value) == "scrub failed: " + NER_TEXT
    assert vistrel_core.ner_is_configured() is False


def test_leak_probe_and_year_checks(monkeypatch):
    monkeypatch.setenv("VISTREL_LEAK_PROBES", "Canary-Probe\n\n  \n")
    with pytest.raises(RuntimeError) as err:
        vistrel_core.scrub_trace('{"a": "xx CANARY-PROBE yy"}', "detailed")
    assert str(err.value) == "scrub failed: operator probe matched in scrubbed output (VISTREL_LEAK_PROBES)"
    # Names are never searched.
    assert vistrel_core.scrub_trace('{"canary-probe": "x"}', "detailed")["trace"] == '{"canary-probe":"x"}'


@pytest.mark.parametrize("bad", [123, None, b"{}"])
def test_argument_types(bad):
    with pytest.raises(TypeError, match="trace_json"):
        vistrel_core.scrub_trace(bad, "generic")
    with pytest.raises(TypeError, match="level"):
        vistrel_core.scrub_trace("{}", bad)


def test_batch_shares_the_pass_counters():
    out = vistrel_core.scrub_traces_batch(['{"a": "a@b.io"}', '["c@d.io"]'], "detailed")
    assert [r["trace"] for r in out] == ['{"a":"[EMAIL]"}', '["[EMAIL]"]']
    assert out[0]["stats"] == out[1]["stats"]
    assert out[0]["stats"]["regex_redactions"] == 2
    assert out[0]["stats"]["fields_modified"] == 2
    assert all(r["level"] == "detailed" for r in out)


def test_batch_accepts_any_sequence():
    out = vistrel_core.scrub_traces_batch(('{"b":1,"a":2}',), "generic")
    assert out == [{"trace": '{"a":2,"b":1}', "level": "generic",
                    "stats": dict.fromkeys(STATS_KEYS, 0) | {"ner_ran": False}}]


def test_empty_batch():
    assert vistrel_core.scrub_traces_batch([], "full_traces") == []
    with pytest.raises(ValueError, match="^invalid trace_level"):
        vistrel_core.scrub_traces_batch([], "nope")


def test_batch_parses_every_text_before_the_level():
    with pytest.raises(ValueError, match=r"^invalid trace JSON at index 1: "):
        vistrel_core.scrub_traces_batch(["{}", "{", "[]"], "nope")


def test_batch_fails_whole():
    with pytest.raises(RuntimeError) as err:
        vistrel_core.scrub_traces_batch(['"a@b.io"', nested(31)], "detailed")
    assert str(err.value) == "batch scrub failed: walker recursion exceeded depth limit (31)"
    with pytest.raises(RuntimeError) as err:
        vistrel_core.scrub_traces_batch(["{}"], "full_traces")
    assert str(err.value) == "batch scrub failed: " + NER_TEXT


@pytest.mark.parametrize("bad", ["{}", ["{}", 1], None])
def test_batch_argument_types(bad):
    with pytest.raises(TypeError, match="traces_json"):
        vistrel_core.scrub_traces_batch(bad, "generic")
