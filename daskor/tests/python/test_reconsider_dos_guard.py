"""ReconsiderDosGuard from Python: the verdict texts, the order of the three
checks, what a refusal leaves behind and what record_outcome gives back."""

import json
import threading

import pytest

import daskor

WEEK = 604_800_000
T0 = 10 * WEEK  # well past the first window


def admitted(text):
    return text == '{"admitted":true}'


def rejection(text):
    verdict = json.loads(text)
    assert verdict["admitted"] is False and list(verdict) == ["admitted", "rejection"]
    return verdict["rejection"]


def test_construction_and_repr():
    guard = daskor.ReconsiderDosGuard()
    assert repr(guard) == "ReconsiderDosGuard()"
    with pytest.raises(TypeError):
        daskor.ReconsiderDosGuard(1)


def test_event_limit_refuses_the_eleventh_and_leaves_the_budget_alone():
    guard = daskor.ReconsiderDosGuard()
    for i in range(10):
        assert admitted(guard.admit_filing("e", f"r{i}", f"t{i}", T0))
    text = guard.admit_filing("e", "late", "t", T0)
    assert text == '{"admitted":false,"rejection":{"EventRateLimited":{"event_id":"e","active":10,"limit":10}}}'
    # The refused requester's budget is untouched: 30 further filings pass.
    for i in range(30):
        assert admitted(guard.admit_filing(f"other{i}", "late", f"t{i}", T0))
    assert "ActorBudgetExhausted" in rejection(guard.admit_filing("x", "late", "tx", T0))


def test_released_slots_admit_again():
    guard = daskor.ReconsiderDosGuard()
    for i in range(10):
        guard.admit_filing("e", f"r{i}", f"t{i}", T0)
    assert guard.record_outcome("e", "r0", "rejected") is None
    assert admitted(guard.admit_filing("e", "new", "tn", T0))
    for i in range(11):
        guard.record_outcome("e", f"r{i}", "withdrawn")
    # The event has no entry now: ten more fit.
    for i in range(10):
        assert admitted(guard.admit_filing("e", f"again{i}", f"u{i}", T0))
    assert "EventRateLimited" in rejection(guard.admit_filing("e", "z", "tz", T0))


def test_actor_budget_over_the_rolling_window():
    guard = daskor.ReconsiderDosGuard()
    for i in range(30):
        assert admitted(guard.admit_filing(f"e{i}", "r", f"t{i}", T0 + i))
    text = guard.admit_filing("e-late", "r", "t-late", T0 + 100)
    assert text == ('{"admitted":false,"rejection":{"ActorBudgetExhausted":{"requester_id":"r","used":30,'
                    '"budget":30,"window_ms":604800000}}}')
    # A time exactly at the cutoff still counts; one millisecond later the oldest has left.
    assert "ActorBudgetExhausted" in rejection(guard.admit_filing("e-late", "r", "t-late", T0 + WEEK))
    assert admitted(guard.admit_filing("e-late", "r", "t-late", T0 + WEEK + 1))


def test_nothing_expires_before_the_first_week():
    guard = daskor.ReconsiderDosGuard()
    for i in range(30):
        assert admitted(guard.admit_filing(f"e{i}", "r", f"t{i}", i))
    assert "ActorBudgetExhausted" in rejection(guard.admit_filing("e", "r", "t", WEEK - 1))


def test_harassment_cluster_on_a_third_event_costs_nothing():
    guard = daskor.ReconsiderDosGuard()
    assert admitted(guard.admit_filing("e1", "r", "target", T0))
    assert admitted(guard.admit_filing("e2", "r", "target", T0))
    text = guard.admit_filing("e3", "r", "target", T0)
    assert text == ('{"admitted":false,"rejection":{"HarassmentClusterDetected":{"requester_id":"r",'
                    '"target_id":"target","cluster_score":2.0,"threshold":2.0}}}')
    # No budget and no event slot were taken by the refusal: 28 more filings of r pass.
    for i in range(28):
        assert admitted(guard.admit_filing(f"x{i}", "r", f"other{i}", T0))
    assert "ActorBudgetExhausted" in rejection(guard.admit_filing("y", "r", "other-y", T0))


def test_harassment_window_lets_old_events_go():
    guard = daskor.ReconsiderDosGuard()
    guard.admit_filing("e1", "r", "target", T0)
    guard.admit_filing("e2", "r", "target", T0)
    assert admitted(guard.admit_filing("e3", "r", "target", T0 + WEEK + 1))


def test_successful_outcome_gives_back_the_newest_budget_time():
    guard = daskor.ReconsiderDosGuard()
    for i in range(30):
        guard.admit_filing(f"e{i}", "r", f"t{i}", T0)
    guard.record_outcome("e0", "r", "rejected")
    guard.record_outcome("e1", "r", "withdrawn")
    assert "ActorBudgetExhausted" in rejection(guard.admit_filing("n", "r", "tn", T0))
    guard.record_outcome("e2", "r", "successful")
    assert admitted(guard.admit_filing("n", "r", "tn", T0))


def test_outcomes_for_unknown_filings_are_accepted():
    guard = daskor.ReconsiderDosGuard()
    assert guard.record_outcome("never", "nobody", "successful") is None
    assert guard.record_outcome("never", "nobody", "rejected") is None


@pytest.mark.parametrize("outcome, shown", [("Successful", '"Successful"'), ("", '""'), ("withdrawn\n", '"withdrawn\\n"'),
                                            ("rejected ", '"rejected "')])
def test_other_outcome_strings_are_refused_and_change_nothing(outcome, shown):
    guard = daskor.ReconsiderDosGuard()
    for i in range(10):
        guard.admit_filing("e", f"r{i}", f"t{i}", T0)
    with pytest.raises(ValueError) as info:
        guard.record_outcome("e", "r0", outcome)
    assert info.value.args == (f"outcome must be 'successful', 'rejected', or 'withdrawn', got {shown}",)
    assert "EventRateLimited" in rejection(guard.admit_filing("e", "z", "tz", T0))


ARGUMENT_ERRORS = [
    (lambda g: g.admit_filing(1, "r", "t", T0), TypeError, "argument 'event_id': "),
    (lambda g: g.admit_filing("e", "r", None, T0), TypeError, "argument 'target_id': "),
    (lambda g: g.admit_filing("e", "r", "t", -1), OverflowError, None),
    (lambda g: g.admit_filing("e", "r", "t", 2 ** 64), OverflowError, None),
    (lambda g: g.admit_filing("e", "r", "t", "0"), TypeError, "argument 'now_ms': "),
    (lambda g: g.record_outcome("e", "r", b"successful"), TypeError, "argument 'outcome': "),
]


@pytest.mark.parametrize("call, error, prefix", ARGUMENT_ERRORS)
def test_argument_errors(call, error, prefix):
    guard = daskor.ReconsiderDosGuard()
    with pytest.raises(error) as info:
        call(guard)
    if prefix:
        assert str(info.value).startswith(prefix)
    assert admitted(guard.admit_filing("e", "r", "t", T0))


def test_keywords_and_the_largest_time():
    guard = daskor.ReconsiderDosGuard()
    assert admitted(guard.admit_filing(event_id="e", requester_id="r", target_id="t", now_ms=2 ** 64 - 1))
    assert guard.record_outcome(event_id="e", requester_id="r", outcome="successful") is None


def test_threads_share_one_guard_atomically():
    guard = daskor.ReconsiderDosGuard()
    verdicts = []

    def file(n):
        for i in range(50):
            verdicts.append(guard.admit_filing("shared", f"r{n}-{i}", f"t{n}-{i}", T0))

    threads = [threading.Thread(target=file, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sum(admitted(v) for v in verdicts) == 10
