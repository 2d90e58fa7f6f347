"""Two deployments in two processes, each with its own engine and Wendril object,
talking HTTPS on loopback with development pairs of their own federation keys
and mutual TLS, after each was given the other's key record."""

import contextlib
import hashlib

import pytest

from peers import engine_support, started_pair, wait_listening


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    with started_pair(tmp_path_factory.mktemp("nodes"), ("node-a", "node-b"), "start") as (a, b, ports):
        # Both listen before any test sends.
        for port in ports:
            wait_listening(port)
        yield a, b


def test_a_durable_text_is_acknowledged_and_delivered(pair):
    a, b = pair
    assert a.run("""
h = node.w.send_durable_inline_text("node-b", "durable hello")
[h.await_ack(30000), h.is_acknowledged(), len(h.body_sha256())]
""") == [True, True, 64]
    assert b.run("""
wait_for(lambda: ["node-a", "durable hello"] in node.texts)
""")


def test_inline_texts_go_both_ways(pair):
    a, b = pair
    digest = a.run('node.w.send_inline_text("node-b", "from a")')
    assert len(digest) == 64 and int(digest, 16) >= 0
    assert b.run('node.w.send_inline_text("node-a", "from b")')
    assert b.run('wait_for(lambda: ["node-a", "from a"] in node.texts)')
    assert a.run('wait_for(lambda: ["node-b", "from b"] in node.texts)')
    # The asyncio subscriber saw the same texts' routing facts.
    assert b.run("""
wait_for(lambda: any(i["message_type"] == "InlineText" and i["signing_key_id"] == "node-a" for i in node.feed))
""")
    item = b.run('[i for i in node.feed if i["signing_key_id"] == "node-a"][0]')
    assert list(item) == ["message_type", "signing_key_id", "destination_key_id", "body_sha256_prefix",
                          "transport_id", "received_at_ms"]
    assert item["destination_key_id"] == "node-b" and item["transport_id"] == "http"
    assert len(item["body_sha256_prefix"]) == 16


def test_an_ephemeral_text_whose_handler_raises_is_answered_with_its_digest_and_not_sent_again(pair):
    a, b = pair
    # The receiver answers an ephemeral text once it took it, before its handlers ran, and its sender keeps no
    # copy: a handler that raises loses it.
    b.run("""
calls = []
def refusing(sender, text):
    calls.append(text)
    if text == "raised on":
        raise ValueError("this handler does not take it")
raising = node.w.register_inline_text_handler(refusing)
True
""")
    digest = a.run('node.w.send_inline_text("node-b", "raised on")')
    assert len(digest) == 64 and int(digest, 16) >= 0
    # One sender's texts reach a handler in their order: a durable text sent after it, acknowledged once every
    # handler returned for it, comes after the one hand-over of the first.
    assert a.run('node.w.send_durable_inline_text("node-b", "after it").await_ack(30000)')
    assert b.run('wait_for(lambda: "after it" in calls) and calls') == ["raised on", "after it"]
    assert b.run("raising.unsubscribe()") is None


def test_sends_from_many_python_threads_at_once_all_complete(pair):
    a, b = pair
    # Each thread's sends wait on the runtime with the lock let go: the others' go on meanwhile, and every send
    # gets its answer (a digest, an acknowledgement) in the thread that made it.
    assert a.run("""
answers, failures = {}, []
def sender(t):
    try:
        digests = [node.w.send_inline_text("node-b", f"thread {t} text {i}") for i in range(10)]
        handle = node.w.send_durable_inline_text("node-b", f"thread {t} durable")
        answers[t] = (len(set(digests)), handle.await_ack(60000))
    except Exception as e:
        failures.append(f"{t}: {e!r}")
threads = [threading.Thread(target=sender, args=(t,)) for t in range(8)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(120)
[failures, sorted(answers.items()), any(thread.is_alive() for thread in threads)]
""") == [[], [[t, [10, True]] for t in range(8)], False]
    expected = [["node-a", f"thread {t} text {i}"] for t in range(8) for i in range(10)] + \
        [["node-a", f"thread {t} durable"] for t in range(8)]
    assert b.run(f"wait_for(lambda: all(text in node.texts for text in {expected!r}))")


def test_short_authentication_strings_agree(pair):
    a, b = pair
    forms = 'node.w.peer_sas(PEER), node.w.peer_sas(PEER, 23), node.w.peer_sas_digits(PEER), node.w.peer_sas_digits(PEER, 19)'
    on_a = a.run(f'PEER = "node-b"\n[{forms}]')
    on_b = b.run(f'PEER = "node-a"\n[{forms}]')
    assert on_a == on_b
    assert len(on_a[0]) == 5 and len(on_a[1]) == 23 and len(on_a[2]) == 6 and len(on_a[3]) == 19


def test_reachability_and_metrics_after_the_exchange(pair):
    a, _ = pair
    a.run('node.w.send_inline_text("node-b", "counted")')
    reach = a.run('node.w.peer_reachability("node-b")')
    assert list(reach) == ["http"]
    assert 0.0 < reach["http"]["ratio"] <= 1.0 and reach["http"]["last_ok_ts"] > 0
    assert a.run('node.w.peer_reachability("never-contacted")') == {}
    metrics = a.run("node.w.metrics_snapshot()")
    assert list(metrics) == ["envelopes_sent_total", "envelopes_received_total", "send_failures_total",
                             "verify_failures_total", "durable_queue_depth", "transport_bytes_in_total",
                             "transport_bytes_out_total", "peer_reachability_ratio",
                             "unaddressed_acknowledgements_total", "late_attestations_total"]
    assert metrics["envelopes_sent_total"]["InlineText"] >= 2
    assert metrics["envelopes_received_total"]["InlineText"] >= 1
    assert metrics["transport_bytes_out_total"]["http"] > 0
    # The rows of this node still on their way, as its queue holds them.
    live = sum(len(a.run(f'node.engine.list_outbound(1000, "{status}", sender_key_id="node-a")'))
               for status in ("pending", "sending", "awaiting_ack"))
    assert metrics["durable_queue_depth"] == {"durable": live}
    assert 0.0 < metrics["peer_reachability_ratio"]["node-b:http"] <= 1.0


def test_content_fetches_answered_from_the_peers_blobs(pair):
    a, b = pair
    held = hashlib.sha256(b"held content").hexdigest()
    b.run(f"""
import base64, json
node.engine.store_blob_local_json(json.dumps({{"sha256": "{held}", "body": {{"inline": base64.b64encode(b"held content").decode()}}, "media_type": None}}))
True
""")
    assert a.run(f'r = node.w.fetch_content("node-b", "{held.upper()}", 20000)\n[r["kind"], r["bytes"].decode()]') == \
        ["bytes", "held content"]
    assert a.run(f'node.w.fetch_content("node-b", "{"ab" * 32}", 20000)') == {"kind": "content_miss",
                                                                                "reason": "NotHeld"}


def test_a_slow_subscriber_holds_its_feed_and_its_sender_hears_the_rest_refused_for_now(pair):
    a, b = pair
    # A callback held up by an event: texts pile up to the feed's bound of 1,024.
    b.run("""
gate = threading.Event()
seen = []
slow = node.w.register_inline_text_handler(lambda s, t: (gate.wait(60), seen.append(t)))
True
""")
    sent, refused = a.run("""
sent, refused = [], []
for i in range(1100):
    try:
        node.w.send_inline_text("node-b", f"burst {i}")
        sent.append(i)
    except RuntimeError as e:
        refused.append(str(e))
[sent, refused]
""")
    # Each text the sender heard taken is in the feed (or in the callback's hands); no other.
    assert 1024 <= len(sent) <= 1025 and len(sent) + len(refused) == 1100
    assert all("refused by the receiver: consumer_full: HTTP 503 Service Unavailable: " in r for r in refused)
    b.run("gate.set()\nTrue")
    assert b.run(f'wait_for(lambda: len(seen) == {len(sent)}) and seen') == [f"burst {i}" for i in sent]
    assert b.run("slow.dropped") == 0
    assert b.run("slow.unsubscribe()") is None


def test_a_second_init_for_the_engine_shares_its_transport_or_is_refused(pair):
    a, _ = pair
    assert a.run("""
again = wendril.init_wendril_runtime(node.engine, **node.settings)
extra = again.register_inline_text_handler(lambda s, t: None)
shared = node.w.inline_text_subscriber_count()
extra.unsubscribe()
[again is not node.w, shared - node.w.inline_text_subscriber_count(), again.engine() is node.engine]
""") == [True, 1, True]
    with pytest.raises(AssertionError, match="ValueError: init_wendril_runtime: this engine already runs"):
        a.run('wendril.init_wendril_runtime(node.engine, **dict(node.settings, agent_mode="server"))')


def test_a_callback_may_unsubscribe_its_own_handler(pair):
    a, b = pair
    before = b.run("""
done = threading.Event()
box = {}
def once(sender, text):
    box["handle"].unsubscribe()   # from the drainer thread itself
    done.set()
box["handle"] = node.w.register_inline_text_handler(once)
node.w.inline_text_subscriber_count()
""")
    a.run('node.w.send_inline_text("node-b", "unsubscribe yourself")')
    assert b.run("done.wait(20)")
    assert b.run("node.w.inline_text_subscriber_count()") == before - 1


def test_network_events_reach_an_asyncio_subscriber_with_every_key(pair):
    a, _ = pair
    event = a.run("""
async def first_event():
    subscription = node.w.subscribe_resource_events()
    step = subscription.__anext__()
    node.w.send_durable_inline_text("node-b", "gauge")
    return await asyncio.wait_for(step, 20)
asyncio.run(first_event())
""")
    assert list(event) == ["at", "kind", "severity", "message", "peer_key_id", "transport_id", "aspect",
                           "identity_hash", "app_data", "rssi_dbm", "snr_db", "link_id", "destination_hash", "hops",
                           "resource_kind", "measurement", "unit", "lagged_count"]
    assert event["kind"] == "ResourcePressure" and event["resource_kind"] == "durable_queue_depth"
    assert event["unit"] == "count" and event["measurement"] >= 1.0 and event["peer_key_id"] is None
    assert event["at"].endswith("+00:00")


SEND = """
try:
    node.w.send_inline_text({peer!r}, {text!r})
    outcome = "sent"
except RuntimeError as e:
    outcome = str(e)
outcome
"""


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_https_connections_under_a_replaced_key_row_close_at_once(tmp_path, backend):
    if backend == "postgres" and not engine_support.PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    database = engine_support.pg_clone() if backend == "postgres" else contextlib.nullcontext()
    with database as dsn, started_pair(tmp_path, ("node-e", "node-f"), "start", dsns=(dsn, None)) as (a, b, ports):
        for port in ports:
            wait_listening(port)
        # Each holds a connection the other judged: e's to f's listener, f's to e's.
        assert a.run(SEND.format(peer="node-f", text="e before")) == "sent"
        assert b.run(SEND.format(peer="node-e", text="f before")) == "sent"
        # node-f's row on node-e replaced by another key's record under its key id: f's keys no longer verify there.
        a.run("""
import json
record = json.loads(node.engine.lookup_public_key("node-e"))
record.update(key_id="node-f", identity_ref="ref-node-f", scrub_key_id="node-f", registration_envelope={},
              original_content_hash="00" * 32, scrub_signature_classical="")
for member in ("pubkey_ml_dsa_65_base64", "scrub_signature_pqc", "pqc_completed_at"):
    record.pop(member, None)
node.engine.put_public_key(json.dumps({"record": record}), replace=True)
""")
        # e's kept-alive connection to f is not reused: its new handshake finds f's certificate not the row's key.
        refused = a.run(SEND.format(peer="node-f", text="e after"))
        assert "tls handshake: server cert CN=node-f SPKI does not match federation_keys.pubkey_ed25519_base64" \
            in refused, refused
        # f's connection to e's listener was closed: f connects again and its certificate is refused, and f told
        # why, before any envelope is read (over the old connection its text would have been read and refused by
        # its signature).
        cut = b.run(SEND.format(peer="node-e", text="f after"))
        assert "signature verification failed: crypto: client cert CN=node-f SPKI does not match " \
            "federation_keys.pubkey_ed25519_base64" in cut, cut
        assert not b.run('["node-e", "e after"] in node.texts')
        assert not a.run('["node-f", "f after"] in node.texts')
