"""The consumer registry and the change feed, seen from Python."""

import json
import re

import pytest

import daskor
import engine_support


@pytest.fixture
def engine():
    handle = daskor.Engine("sqlite::memory:", "k")
    yield handle
    handle.close(force=True)


def test_consumers_round_trip(engine):
    assert engine.register_consumer("node", ("halvick", "vistrel", "halvick")) is None
    engine.register_consumer("capture")
    listed = engine.list_consumers()
    assert " " not in listed
    consumers = json.loads(listed)
    assert list(consumers) == ["capture", "node"]
    assert list(consumers["node"]) == ["registered_at", "substrates"]
    assert consumers["node"]["substrates"] == ["halvick", "vistrel"]
    assert consumers["capture"]["substrates"] == []
    stamp = consumers["node"]["registered_at"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", stamp), stamp
    assert engine.consumer_count == 2
    assert engine.deregister_consumer("capture") is True
    assert engine.deregister_consumer("capture") is False
    assert engine.deregister_consumer("") is False


def test_names_are_counted_in_bytes(engine):
    engine.register_consumer("é" * 128)  # 256 bytes
    with pytest.raises(ValueError, match=r"^consumer name too long \(258 bytes, max 256\)$"):
        engine.register_consumer("é" * 129)


def test_substrate_owner_is_the_smallest_name(engine):
    assert engine.substrate_owner("halvick") is None
    engine.register_consumer("b-node", ["halvick"])
    engine.register_consumer("a-node", ["halvick"])
    assert engine.substrate_owner("halvick") == "a-node"
    assert engine.substrate_owner("no such family") is None


def test_publish_reaches_subscribers_in_order_and_survives_a_raising_one(engine):
    heard = []

    def failing(substrate, event):
        heard.append(("failing", substrate, event))
        raise KeyError("subscriber broke")

    first = engine.subscribe("brakkel", failing)
    second = engine.subscribe("brakkel", lambda s, e: heard.append(("second", s, e)))
    engine.subscribe("vistrel", lambda s, e: heard.append(("other", s, e)))
    assert isinstance(first, int) and second > first
    assert engine.publish_change("brakkel", "not json at all") == 2
    assert heard == [("failing", "brakkel", "not json at all"), ("second", "brakkel", "not json at all")]
    assert engine.publish_change("halvick", "{}") == 0


def test_raising_subscriber_is_logged():
    child = engine_support.run_python("""
        import daskor
        e = daskor.Engine("sqlite::memory:", "k")
        def broken(s, j):
            raise ValueError("subscriber broke")
        e.subscribe("brakkel", broken)
        print(e.publish_change("brakkel", "{}"))
    """, env={"VISTREL_LOG": "daskor::ffi::python=warn"})
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "1"
    [line] = [l for l in child.stderr.splitlines() if "change-feed" in l]
    assert "WARN daskor::ffi::python: change-feed subscriber callback raised; continuing" in line
    assert "substrate=brakkel" in line and 'error="subscriber broke"' in line


def test_subscribers_may_use_the_feed_while_called(engine):
    heard = []

    def resubscribing(substrate, event):
        heard.append(event)
        engine.subscribe("vistrel", lambda s, e: heard.append("inner " + e))

    engine.subscribe("vistrel", resubscribing)
    assert engine.publish_change("vistrel", "e1") == 1
    assert engine.publish_change("vistrel", "e2") == 2
    assert heard == ["e1", "e2", "inner e2"]


def test_a_subscriber_publishing_from_its_callback_is_stopped_at_a_small_depth(engine):
    # Unbounded, each level would add C stack frames until the process died.
    levels = []
    refusals = []

    def republishing(substrate, event):
        levels.append(event)
        try:
            engine.publish_change(substrate, str(len(levels)))
        except RuntimeError as e:
            refusals.append(str(e))
            raise

    engine.subscribe("vistrel", republishing)
    assert engine.publish_change("vistrel", "0") == 1
    assert levels == [str(i) for i in range(8)]
    assert refusals == ["change-feed publish nested 8 deep — a subscriber publishes from its own callback; "
                        "refusing to go deeper"]
    assert engine.publish_change("vistrel", "again") == 1


def test_list_subscriptions_orders_ids_as_text(engine):
    ids = [engine.subscribe("halvick", print) for _ in range(12)]
    for subscription in ids:
        if subscription not in (2, 9, 10):
            engine.unsubscribe(subscription)
    assert engine.list_subscriptions() == '{"10":"halvick","2":"halvick","9":"halvick"}'


def test_unsubscribe_releases_the_callback(engine):
    import gc
    import weakref

    class Callback:
        def __call__(self, s, e):
            pass

    callback = Callback()
    watch = weakref.ref(callback)
    subscription = engine.subscribe("vistrel", callback)
    del callback
    gc.collect()
    assert watch() is not None
    assert engine.unsubscribe(subscription) is True
    assert engine.unsubscribe(subscription) is False
    gc.collect()
    assert watch() is None
    assert engine.subscription_count == 0


def test_after_close_only_the_unchecked_methods_work(engine):
    subscription = engine.subscribe("halvick", print)
    engine.close()
    assert engine.list_subscriptions() == f'{{"{subscription}":"halvick"}}'
    assert engine.unsubscribe(subscription) is True
    for call in (lambda: engine.subscribe("halvick", print), lambda: engine.publish_change("halvick", "{}"),
                 lambda: engine.register_consumer("x")):
        with pytest.raises(daskor.EngineClosed):
            call()


def test_callbacks_held_at_exit_are_released_cleanly():
    child = engine_support.run_python("""
        import daskor
        e = daskor.Engine("sqlite::memory:", "k")
        for i in range(5):
            e.subscribe("vistrel", lambda s, j: None)
        print("done")
    """)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "done"
