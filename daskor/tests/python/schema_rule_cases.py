"""Statements against the migrated schema and the outcome each must have.

Each case runs on a fresh copy of a database migrated to the newest version
(or to `upto`): the `setup` statements must all succeed, then the statements
of `run` go in one transaction whose outcome must match `expect`:

- "ok": accepted (deferred references included: they are checked before the
  outcome is judged);
- "check", "unique", "fk", "notnull", "type": refused by that kind of rule;
  "check:NAME" and "unique:NAME" also require the PostgreSQL message to name
  the constraint;
- "raise:TEXT": refused by a trigger whose message contains TEXT.

`expect` may be a dict keyed by dialect ("pg", "sqlite") where the dialects
differ; a dialect missing from the dict does not run the case. `value` is a
query whose single text result must equal the expected string after an
accepted run; a dict keyed by dialect gives per-dialect queries.

Statements name tables in their PostgreSQL form in braces ("{vistrel.tasks}"),
which becomes the dialect's table name; "{bytes:N}" and "{bytes:N:hh}" become
an N-byte literal (of byte hh, default ab); "{arr:a,b}" an array of strings.
"""

from dataclasses import dataclass, field

T0 = "2024-05-01T10:00:00.000Z"
T1 = "2024-05-01T11:00:00.000Z"


def U(n):
    """A fixed version-4 UUID, distinct per n."""
    return f"00000000-0000-4000-8000-{n:012d}"


@dataclass
class Case:
    name: str
    run: object  # one statement or a list run in one transaction
    expect: object = "ok"
    setup: list = field(default_factory=list)
    value: object = None  # (query, expected) or {"pg": (...), "sqlite": (...)}
    upto: int = None

    @property
    def statements(self):
        return [self.run] if isinstance(self.run, str) else list(self.run)


# --- Rows reused as setup -------------------------------------------------

def key(key_id, signer=None, identity_type="agent", evidence=None, extra=""):
    cols = ("key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
            "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
            "scrub_timestamp, daskor_row_hash, attestation_evidence")
    ev = "NULL" if evidence is None else f"'{evidence}'"
    return (f"INSERT INTO {{vistrel.federation_keys}} ({cols}{extra and ', ' + extra[0]}) VALUES ('{key_id}', 'pk', "
            f"'hybrid', '{identity_type}', 'ref-{key_id}', '{T0}', '{{}}', {{bytes:32}}, 'sig', "
            f"'{signer or key_id}', '{T0}', 'h', {ev}{extra and ', ' + extra[1]})")


def bare_peer_key(key_id, envelope, **cols):
    """A key row as add_peer_record writes it for a peer it does not hold: signed by nobody."""
    base = dict(key_id=q(key_id), pubkey_ed25519_base64=q("pk"), algorithm=q("hybrid"), identity_type=q("partner"),
                identity_ref=q(key_id), valid_from=q(T0), registration_envelope=q(envelope),
                original_content_hash="{bytes:32:00}", scrub_signature_classical=q(""), scrub_key_id=q(key_id),
                scrub_timestamp=q(T0), daskor_row_hash=q("h"))
    base.update(cols)
    return row("vistrel.federation_keys", **base)


def attestation(n, attesting="k1", attested="k2", signature="sig", **cols):
    names = ["attestation_id", "attesting_key_id", "attested_key_id", "attestation_type", "asserted_at",
             "attestation_envelope", "original_content_hash", "scrub_signature_classical", "scrub_key_id",
             "scrub_timestamp", "daskor_row_hash"]
    values = [f"'{U(n)}'", f"'{attesting}'", f"'{attested}'", "'vouches'", f"'{T0}'", "'{}'", "{bytes:32}",
              f"'{signature}'", f"'{attesting}'", f"'{T0}'", "'h'"]
    for k, v in cols.items():
        names.append(k)
        values.append(v)
    return f"INSERT INTO {{vistrel.federation_attestations}} ({', '.join(names)}) VALUES ({', '.join(values)})"


def revocation(n, revoked="k2", revoking="k1", **cols):
    names = ["revocation_id", "revoked_key_id", "revoking_key_id", "revoked_at", "effective_at",
             "revocation_envelope", "original_content_hash", "scrub_signature_classical", "scrub_key_id",
             "scrub_timestamp", "daskor_row_hash"]
    values = [f"'{U(n)}'", f"'{revoked}'", f"'{revoking}'", f"'{T0}'", f"'{T0}'", "'{}'", "{bytes:32}",
              "'sig'", f"'{revoking}'", f"'{T0}'", "'h'"]
    for k, v in cols.items():
        names.append(k)
        values.append(v)
    return f"INSERT INTO {{vistrel.federation_revocations}} ({', '.join(names)}) VALUES ({', '.join(values)})"


def row(table, **cols):
    """A plain insert; values are SQL literals or placeholders."""
    return f"INSERT INTO {{{table}}} ({', '.join(cols)}) VALUES ({', '.join(cols.values())})"


def q(text):
    return "'" + text.replace("'", "''") + "'"


def trace_event(**cols):
    base = dict(trace_id=q("tr"), thought_id=q("th"), event_type=q("THOUGHT_START"), ts=q(T0),
                agent_id_hash=q("agent-a"), trace_level=q("generic"), payload=q("{}"))
    base.update(cols)
    return row("vistrel.trace_events", **base)


def outbound(n, **cols):
    base = dict(queue_id=q(U(n)), sender_key_id=q("k1"), destination_key_id=q("k2"), message_type=q("m"),
                wendril_schema_version=q("1"), envelope_bytes="{bytes:4}", body_sha256="{bytes:32}",
                body_size_bytes="10", status=q("pending"), enqueued_at=q(T0), next_attempt_after=q(T0),
                max_attempts="3", ttl_seconds="60", requires_ack="FALSE")
    base.update(cols)
    return row("vistrel.wendril_outbound_queue", **base)


def detection(n, **cols):
    base = dict(detection_id=q(U(n)), trace_id=q("tr"), body_sha256="{bytes:32}", detector=q("d"),
                severity=q("info"), cohort_cell=q("{}"), conformity_variant=q("numeric"),
                conformity_payload=q("{}"), vistrel_core_version=q("1"), orvel_calibration_version="1",
                canonical_bytes="{bytes:10}", ed25519_sig="{bytes:64}", ml_dsa_65_sig="{bytes:3309}",
                signing_key_id=q("k"), ts=q(T0))
    base.update(cols)
    return row("vistrel_derived.detection_events", **base)


def bundle(version, **cols):
    base = dict(orvel_calibration_version=str(version), projection_version=q("p1"), calibrated_at=q(T0),
                calibration_corpus_sha256=q("c"), calibration_corpus_n="10", sample_size_gate="5",
                manifold_threshold_global="0.5", projection_metadata=q("{}"), cohort_centroids=q("{}"),
                is_current="FALSE", canonical_bytes="{bytes:10}", ed25519_sig="{bytes:64}",
                ml_dsa_65_sig="{bytes:3309}", signing_key_id=q("k"), inserted_at=q(T0))
    base.update(cols)
    return row("vistrel_derived.calibration_bundles", **base)


def secret(n, **cols):
    base = dict(secret_uuid=q(U(n)), encrypted_value="{bytes:16}", encryption_key_ref=q("mk"),
                salt="{bytes:32}", nonce="{bytes:12}", description=q("d"), sensitivity_level=q("high"),
                detected_pattern=q("p"))
    base.update(cols)
    return row("vistrel_secrets.secrets", **base)


def pseudonym(hash_byte, name):
    # Unqualified on PostgreSQL too: the table is found through the search path.
    return row("vistrel_pseudonyms", original_hash=f"{{bytes:32:{hash_byte}}}", pseudonym=q(name),
               **{"class": q("user")})


def master_key(ref, activated=None, deactivated=None, **cols):
    base = dict(key_ref=q(ref), key_kind=q("software"),
                activated_at=q(activated) if activated else "NULL",
                deactivated_at=q(deactivated) if deactivated else "NULL")
    base.update(cols)
    return row("vistrel_secrets.master_key_meta", **base)


ENVELOPE = dict(signature=q("s"), signing_key_id=q("k"), daskor_row_hash=q("h"))


def contribution(n, subject_kind="note", contribution_type="proposal", **cols):
    base = dict(contribution_id=q(U(n)), contribution_type=q(contribution_type), domain=q("d"),
                language=q("en"), subject_kind=q(subject_kind), author_id=q("a"), payload=q("{}"),
                submitted_at=q(T0), **ENVELOPE)
    base.update(cols)
    return row("halvick.contributions", **base)


def moderation(n):
    return row("halvick.moderation_events", moderation_id=q(U(n)), target_contributor=q("t"),
               accuser_id=q("a"), payload=q("{}"), filed_at=q(T0), **ENVELOPE)


def slashing(n, moderation_n):
    return row("halvick.slashing_attestations", slashing_id=q(U(n)), moderation_id=q(U(moderation_n)),
               adjudicator_id=q("j"), payload=q("{}"), attested_at=q(T0), **ENVELOPE)


def audit(n, tenant="t1", seq=1, **cols):
    base = dict(entry_id=q(U(n)), sequence_number=str(seq), tenant_id=q(tenant), actor_id=q("a"),
                action_type=q("system_event"), subject_kind=q("task"), subject_id=q("s"), payload=q("{}"),
                prev_hash="{bytes:32:00}", entry_hash="{bytes:32}", recorded_at=q(T0), signature=q("s"),
                signing_key_id=q("k"), daskor_row_hash=q("h"))
    base.update(cols)
    return row("vistrel.audit_log", **base)


def archive(n, **cols):
    base = dict(archive_id=q(U(n)), tenant_id=q("t1"), from_ts=q(T0), to_ts=q(T1), rows_archived="3",
                chain_anchor="{bytes:32}", archive_bytes="{bytes:8}")
    base.update(cols)
    return row("vistrel.audit_archives", **base)


def incident(n, **cols):
    base = dict(incident_id=q(U(n)), tenant_id=q("t1"), severity=q("error"), category=q("c"), title=q("t"),
                state=q("open"), first_seen_at=q(T0), last_seen_at=q(T0), daskor_row_hash=q("h"))
    base.update(cols)
    return row("vistrel.incident_records", **base)


def node(node_id, scope="LOCAL", **cols):
    base = dict(node_id=q(node_id), scope=q(scope), node_type=q("config"), attributes=q("{}"),
                updated_by=q("me"))
    base.update(cols)
    return row("brakkel.nodes", **base)


def lock(start=T0, end=T1, tenant="t1"):
    return row("brakkel.consolidation_locks", period_start=q(start), period_end=q(end), tenant_id=q(tenant),
               locked_by=q("w"))


def task(task_id, parent=None, occurrence=None, context=None, **cols):
    base = dict(task_id=q(task_id), channel_id=q("c"), description=q("d"), status=q("pending"),
                created_at=q(T0), updated_at=q(T0))
    if parent:
        base["parent_task_id"] = q(parent)
    if occurrence:
        base["agent_occurrence_id"] = q(occurrence)
    if context:
        base["context_json"] = q(context)
    base.update(cols)
    return row("vistrel.tasks", **base)


def thought(thought_id, task_id="t1", parent=None, **cols):
    base = dict(thought_id=q(thought_id), source_task_id=q(task_id), status=q("pending"), created_at=q(T0),
                updated_at=q(T0), content=q("c"))
    if parent:
        base["parent_thought_id"] = q(parent)
    base.update(cols)
    return row("vistrel.thoughts", **base)


def scheduled(sid, origin, **cols):
    base = dict(id=q(sid), name=q("n"), goal_description=q("g"), status=q("PENDING"), trigger_prompt=q("p"),
                origin_thought_id=q(origin), created_at=q(T0))
    base.update(cols)
    return row("vistrel.scheduled_tasks", **base)


def ticket(tid, **cols):
    base = dict(ticket_id=q(tid), sop=q("s"), ticket_type=q("t"), status=q("pending"), email=q("e@x"),
                submitted_at=q(T0), last_updated=q(T0))
    base.update(cols)
    return row("vistrel.tickets", **base)


def continuity(cid, node_id="n1", **cols):
    base = dict(id=q(cid), agent_id=q("a"), shutdown_timestamp=q(T0), is_terminal="FALSE",
                shutdown_reason=q("r"), initiated_by=q("i"), final_thoughts=q("f"),
                preservation_node_id=q(node_id))
    base.update(cols)
    return row("vistrel.continuity_awareness", **base)


def wa_cert(wa_id, kid, **cols):
    base = dict(wa_id=q(wa_id), name=q("n"), role=q("authority"), pubkey=q("p"), jwt_kid=q(kid),
                scopes=q("[]"), created=q(T0))
    base.update(cols)
    return row("vistrel.wa_cert", **base)


def blob(n, kind="inline", bytes_inline="{bytes:4}", external_ref="NULL", sha=None, **cols):
    base = dict(sha256=sha or f"{{bytes:32:{n:02x}}}", storage_kind=q(kind), bytes_inline=bytes_inline,
                external_ref=external_ref, size_bytes="4")
    base.update(cols)
    return row("vistrel.federation_blobs", **base)


def goal(n, scope_kind="federation", cohort="NULL", dimension="justice", declared_by="k1"):
    return row("vistrel.goals", goal_id=q(U(n)), declared_by_key_id=q(declared_by), declared_at=q(T0),
               goal_text=q("g"), goal_text_canonical=q("g"), scope_kind=q(scope_kind), scope_cohort_id=cohort,
               meta_dimension=q(dimension), meta_rationale=q("r"), daskor_row_hash=q("h"))


def trust_grant(n, grantee="k2", granter="k1", tenant="t1", chain=1, scope="s", **cols):
    base = dict(grant_id=q(U(n)), grantee_key=q(grantee), granter_key=q(granter), purpose=q("technical"),
                scope=q(scope), chain_event_id=str(chain), chain_event_hash="{bytes:32}", tenant_id=q(tenant))
    base.update(cols)
    return row("vistrel.federation_trust_grants", **base)


def occurrence(identity="k1", occ="k2", device="phone"):
    return row("vistrel.federation_identity_occurrences", identity_key_id=q(identity), occurrence_key_id=q(occ),
               device_class=q(device), asserted_at=q(T0), daskor_row_hash=q("h"))


def family(family_key="k1", members="[]", **cols):
    base = dict(family_key_id=q(family_key), family_name=q("f"), members=q(members), founded_at=q(T0),
                consensus_protocol=q("majority"), daskor_row_hash=q("h"))
    base.update(cols)
    return row("vistrel.federation_families", **base)


def community(ckey, protocol):
    return row("vistrel.federation_communities", community_key_id=q(ckey), community_name=q("c"),
               members=q("[]"), founded_at=q(T0), consensus_protocol=q(protocol), daskor_row_hash=q("h"))


KEYS = [key("k1"), key("k2")]
QUEUE_SETUP = KEYS
TASKS = [task("t1")]

ACCORD_MSG = "federation_keys_accord_holder_requires_attestation: identity_type=accord_holder rows MUST carry attestation_evidence"
TIER_MSG = "federation_attestations: tier=federation requires a non-empty scrub_signature_classical"
COHORT_MSG = "trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation"
ANNOUNCE_MSG = "halvick_contributions: announcement_priority/authority_class constitutional asymmetry violation (FSD §4.5)"
TAKEDOWN_MSG = "halvick_contributions: takedown_notice subject_kind requires media_content_sha256 + takedown_legal_basis"
KEY_GRANT_MSG = "halvick_contributions: key_grant subject_kind requires key_grant_recipient_key_id + exactly one addressing mode"
KEY_GRANT_V54_MSG = "halvick_contributions: key_grant subject_kind requires media_content_sha256 + key_grant_recipient_key_id"
CONSENT_MISSING_MSG = "consent_record subject_kind requires consent_record_subject_key_id + consent_record_stance"
CONSENT_STRAY_MSG = "consent_record columns must be NULL when subject_kind <> consent_record"
HEX64 = "a" * 64

GROUPS = {}

GROUPS["trace events"] = [
    Case("the same event delivered twice by one agent", [trace_event(), trace_event()], "unique"),
    Case("two agents reusing the same identifiers", [trace_event(), trace_event(agent_id_hash=q("agent-b"))]),
    Case("events without an agent never conflict",
         [trace_event(agent_id_hash="NULL"), trace_event(agent_id_hash="NULL")]),
    Case("verification source defaults to the engine", trace_event(),
         value=("SELECT verification_source FROM {vistrel.trace_events}", "daskor")),
    Case("a verification source outside the two", trace_event(verification_source=q("peer")), "check"),
    Case("cohort scope defaults to federation", trace_event(),
         value=("SELECT cohort_scope || '/' || COALESCE(cohort_target_id, 'none') FROM {vistrel.trace_events}",
                "federation/none")),
    Case("cohort scope 'global' is not a scope", trace_event(cohort_scope=q("global")),
         {"pg": "check:trace_events_cohort_scope_closed_set", "sqlite": "raise:" + COHORT_MSG}),
    Case("cohort scope changed to one outside the set", "UPDATE {vistrel.trace_events} SET cohort_scope = 'global'",
         {"pg": "check:trace_events_cohort_scope_closed_set", "sqlite": "raise:" + COHORT_MSG},
         setup=[trace_event()]),
    Case("cohort scope self with its target", trace_event(cohort_scope=q("self"), cohort_target_id=q("me"))),
    Case("an event without payload", trace_event(payload="NULL"), "notnull"),
    Case("agent keys are unique by key id",
         [row("vistrel.accord_public_keys", key_id=q("a"), public_key_base64=q("x")),
          row("vistrel.accord_public_keys", key_id=q("a"), public_key_base64=q("y"))], "unique"),
    Case("an agent key's registration time is filled",
         row("vistrel.accord_public_keys", key_id=q("a"), public_key_base64=q("x")),
         value=("SELECT CASE WHEN created_at IS NOT NULL THEN 'set' END FROM {vistrel.accord_public_keys}", "set")),
]

GROUPS["derived records"] = [
    Case("a detection event as written", detection(1)),
    Case("an unknown severity", detection(1, severity=q("fatal")), "check:detection_events_severity_known"),
    Case("an unknown conformity variant", detection(1, conformity_variant=q("maybe")),
         "check:detection_events_conformity_variant_known"),
    Case("a body hash of 31 bytes", detection(1, body_sha256="{bytes:31}"),
         "check:detection_events_body_sha256_correct_length"),
    Case("an Ed25519 signature of 63 bytes", detection(1, ed25519_sig="{bytes:63}"),
         "check:detection_events_ed25519_sig_correct_length"),
    Case("an ML-DSA-65 signature of the draft size", detection(1, ml_dsa_65_sig="{bytes:3293}"),
         "check:detection_events_ml_dsa_65_sig_correct_length"),
    Case("empty canonical bytes", detection(1, canonical_bytes="{bytes:0}"),
         "check:detection_events_canonical_bytes_bounded"),
    Case("a repeated detection id", [detection(1), detection(1)], "unique"),
    Case("a detection event without its time",
         row("vistrel_derived.detection_events", detection_id=q(U(1)), trace_id=q("tr"), body_sha256="{bytes:32}",
             detector=q("d"), severity=q("info"), cohort_cell=q("{}"), conformity_variant=q("numeric"),
             conformity_payload=q("{}"), vistrel_core_version=q("1"), orvel_calibration_version="1",
             canonical_bytes="{bytes:10}", ed25519_sig="{bytes:64}", ml_dsa_65_sig="{bytes:3309}",
             signing_key_id=q("k")),
         {"pg": "ok", "sqlite": "notnull"}),
    Case("two current calibration bundles", [bundle(1, is_current="TRUE"), bundle(2, is_current="TRUE")],
         "unique:calibration_bundles_one_current"),
    Case("a new current bundle after clearing the old one",
         ["UPDATE {vistrel_derived.calibration_bundles} SET is_current = FALSE WHERE is_current = TRUE",
          bundle(2, is_current="TRUE")], setup=[bundle(1, is_current="TRUE")]),
    Case("a corpus of no samples", bundle(1, calibration_corpus_n="0"), "check:calibration_bundles_corpus_n_positive"),
    Case("a sample gate of zero", bundle(1, sample_size_gate="0"), "check:calibration_bundles_sample_size_gate_positive"),
    Case("a zero manifold threshold", bundle(1, manifold_threshold_global="0.0"),
         "check:calibration_bundles_manifold_threshold_positive"),
    Case("a bundle's ML-DSA-65 signature of the draft size", bundle(1, ml_dsa_65_sig="{bytes:3293}"),
         "check:calibration_bundles_ml_dsa_65_sig_correct_length"),
    Case("a current flag that is not a boolean", bundle(1, is_current="2"), {"sqlite": "check"}),
    Case("a bundle without its storage time",
         row("vistrel_derived.calibration_bundles", orvel_calibration_version="1", projection_version=q("p"),
             calibrated_at=q(T0), calibration_corpus_sha256=q("c"), calibration_corpus_n="1", sample_size_gate="1",
             manifold_threshold_global="1.0", projection_metadata=q("{}"), cohort_centroids=q("{}"),
             canonical_bytes="{bytes:1}", ed25519_sig="{bytes:64}", ml_dsa_65_sig="{bytes:3309}",
             signing_key_id=q("k")),
         {"pg": "ok", "sqlite": "notnull"}),
]

GROUPS["outbound queue"] = [
    Case("a pending envelope as enqueued", outbound(1), setup=QUEUE_SETUP),
    Case("a destination without a directory key", outbound(1, destination_key_id=q("nobody")),
         "fk:destination_key_must_exist", setup=QUEUE_SETUP),
    Case("a sender without a directory key", outbound(1, sender_key_id=q("nobody")),
         "fk:sender_key_must_exist", setup=QUEUE_SETUP),
    Case("an unknown state", outbound(1, status=q("queued")), "check:status_must_be_known", setup=QUEUE_SETUP),
    Case("an acknowledged send without a time-out", outbound(1, requires_ack="TRUE"),
         "check:ack_timeout_required_when_requires_ack", setup=QUEUE_SETUP),
    Case("an acknowledged send with a zero time-out", outbound(1, requires_ack="TRUE", ack_timeout_seconds="0"),
         "check:ack_timeout_required_when_requires_ack", setup=QUEUE_SETUP),
    Case("an acknowledged send with a time-out", outbound(1, requires_ack="TRUE", ack_timeout_seconds="30"),
         setup=QUEUE_SETUP),
    Case("delivered without its time", outbound(1, status=q("delivered")),
         "check:delivered_implies_delivered_at", setup=QUEUE_SETUP),
    Case("a delivery time on a pending row", outbound(1, delivered_at=q(T1)),
         "check:delivered_implies_delivered_at", setup=QUEUE_SETUP),
    Case("delivered with its time", outbound(1, status=q("delivered"), delivered_at=q(T1)), setup=QUEUE_SETUP),
    Case("failed, refused for good by its receiver",
         outbound(1, status=q("failed"), last_error_class=q("pqc_pending_strict_reject")), setup=QUEUE_SETUP),
    Case("abandoned without a reason", outbound(1, status=q("abandoned"), abandoned_at=q(T1)),
         "check:abandoned_implies_abandoned_at", setup=QUEUE_SETUP),
    Case("abandoned for an unknown reason",
         outbound(1, status=q("abandoned"), abandoned_at=q(T1), abandoned_reason=q("bored")),
         "check:abandoned_reason_must_be_known", setup=QUEUE_SETUP),
    Case("replayed to pending but still marked abandoned", "UPDATE {vistrel.wendril_outbound_queue} SET status = 'pending'",
         "check:abandoned_implies_abandoned_at",
         setup=QUEUE_SETUP + [outbound(1, status=q("abandoned"), abandoned_at=q(T1), abandoned_reason=q("ttl_expired"))]),
    Case("replayed to pending with the abandonment cleared",
         "UPDATE {vistrel.wendril_outbound_queue} SET status = 'pending', abandoned_at = NULL, abandoned_reason = NULL",
         setup=QUEUE_SETUP + [outbound(1, status=q("abandoned"), abandoned_at=q(T1), abandoned_reason=q("ttl_expired"))]),
    Case("an acknowledgement on a send that needs none",
         outbound(1, ack_envelope_bytes="{bytes:4}", ack_received_at=q(T1)),
         "check:ack_received_implies_requires_ack", setup=QUEUE_SETUP),
    Case("an acknowledgement envelope without its time",
         outbound(1, requires_ack="TRUE", ack_timeout_seconds="30", ack_envelope_bytes="{bytes:4}"),
         "check:ack_envelope_implies_ack_received", setup=QUEUE_SETUP),
    Case("an empty body", outbound(1, body_size_bytes="0"), "check:body_size_bounded", setup=QUEUE_SETUP),
    Case("a body one byte over 8 MiB", outbound(1, body_size_bytes="8388609"), "check:body_size_bounded",
         setup=QUEUE_SETUP),
    Case("bodies of 1 byte and of 8 MiB", [outbound(1, body_size_bytes="1"), outbound(2, body_size_bytes="8388608")],
         setup=QUEUE_SETUP),
    Case("a body hash of 31 bytes", outbound(1, body_sha256="{bytes:31}"), "check:body_sha256_correct_length",
         setup=QUEUE_SETUP),
    Case("no attempts allowed", outbound(1, max_attempts="0"), "check:max_attempts_positive", setup=QUEUE_SETUP),
    Case("no lifetime", outbound(1, ttl_seconds="0"), "check:ttl_seconds_positive", setup=QUEUE_SETUP),
    Case("a key with queued envelopes cannot go", "DELETE FROM {vistrel.federation_keys} WHERE key_id = 'k2'", "fk",
         setup=QUEUE_SETUP + [outbound(1)]),
    Case("enqueue time and attempts are filled",
         row("vistrel.wendril_outbound_queue", queue_id=q(U(1)), sender_key_id=q("k1"), destination_key_id=q("k2"),
             message_type=q("m"), wendril_schema_version=q("1"), envelope_bytes="{bytes:4}",
             body_sha256="{bytes:32}", body_size_bytes="10", status=q("pending"), next_attempt_after=q(T0),
             max_attempts="3", ttl_seconds="60", requires_ack="FALSE"),
         setup=QUEUE_SETUP,
         value=("SELECT CASE WHEN enqueued_at IS NOT NULL THEN 'set' END || '/' || attempt_count "
                "FROM {vistrel.wendril_outbound_queue}", "set/0")),
]

GROUPS["secrets service"] = [
    Case("a second active master key",
         [master_key("a", activated=T0), master_key("b", activated=T1)], "unique:master_key_one_active"),
    Case("an active key beside a staged and two retired ones",
         [master_key("old1", activated=T0, deactivated=T0), master_key("old2", activated=T0, deactivated=T1),
          master_key("staged"), master_key("live", activated=T1)]),
    Case("activating a staged key while another is active",
         "UPDATE {vistrel_secrets.master_key_meta} SET activated_at = '2024-05-02T00:00:00Z' WHERE key_ref = 'b'",
         "unique:master_key_one_active", setup=[master_key("a", activated=T0), master_key("b")]),
    Case("rotation into an unknown key", master_key("a", rotated_to=q("nowhere")), "fk"),
    Case("an unknown key kind", master_key("a", key_kind=q("cloud")), "check"),
    Case("secrets stored without a claim", [secret(1), secret(2)]),
    Case("the same claim twice", [secret(1, content_hmac="{bytes:32}"), secret(2, content_hmac="{bytes:32}")],
         "unique:secrets_content_hmac_key"),
    Case("an unknown sensitivity", secret(1, sensitivity_level=q("extreme")), "check"),
    Case("a secret's defaults",
         secret(1),
         value={"pg": ("SELECT access_count || '/' || cardinality(auto_decapsulate_for_actions) || '/' || "
                       "manual_access_only || '/' || record_schema_version FROM {vistrel_secrets.secrets}",
                       "0/0/false/1.0"),
                "sqlite": ("SELECT access_count || '/' || auto_decapsulate_for_actions || '/' || "
                           "manual_access_only || '/' || record_schema_version FROM {vistrel_secrets.secrets}",
                           "0/[]/0/1.0")}),
    Case("an unknown operation in the access log",
         row("vistrel_secrets.access_log", accessor=q("a"), operation=q("peek"), success="TRUE"), "check"),
    Case("an access log row's time is filled",
         row("vistrel_secrets.access_log", accessor=q("a"), operation=q("recall"), success="TRUE"),
         value=("SELECT CASE WHEN created_at IS NOT NULL THEN 'set' END FROM {vistrel_secrets.access_log}", "set")),
    Case("the same pseudonym for two identifiers", [pseudonym("01", "p"), pseudonym("02", "p")], "unique"),
    Case("two pseudonyms for one identifier", [pseudonym("01", "p"), pseudonym("01", "r")], "unique"),
]

GROUPS["node consensus"] = [
    Case("a contribution of an unknown type", contribution(1, contribution_type="rumour"), "check"),
    Case("expertise at the ceiling",
         row("halvick.expertise_ledger", contributor_id=q("c"), domain=q("d"), language=q("en"), expertise="1.0")),
    Case("expertise above one",
         row("halvick.expertise_ledger", contributor_id=q("c"), domain=q("d"), language=q("en"), expertise="1.01"),
         "check"),
    Case("negative expertise",
         row("halvick.expertise_ledger", contributor_id=q("c"), domain=q("d"), language=q("en"), expertise="-0.01"),
         "check"),
    Case("a vote on something other than a contribution",
         row("halvick.votes", vote_id=q(U(1)), voter_id=q("v"), domain=q("d"), language=q("en"), payload=q("{}"),
             cast_at=q(T0), **ENVELOPE)),
    Case("a vote on an absent contribution",
         row("halvick.votes", vote_id=q(U(1)), contribution_id=q(U(9)), voter_id=q("v"), domain=q("d"),
             language=q("en"), payload=q("{}"), cast_at=q(T0), **ENVELOPE), "fk"),
    Case("a credit row naming an absent contribution",
         row("halvick.credits_ledger", contributor_id=q("c"), domain=q("d"), language=q("en"), subject=q("s"),
             last_update_contribution=q(U(9))), "fk"),
    Case("a slashing for an absent moderation event", slashing(2, 1), "fk"),
    Case("a moderation event with slashings cannot go",
         "DELETE FROM {halvick.moderation_events}", "fk", setup=[moderation(1), slashing(2, 1)]),
    Case("a reconsideration of an absent slashing",
         row("halvick.reconsideration_requests", request_id=q(U(3)), slashing_id=q(U(2)), requester_id=q("r"),
             payload=q("{}"), requested_at=q(T0), **ENVELOPE), "fk"),
    Case("a promotion of reconsideration requests",
         row("halvick.promotion_attestations", attestation_id=q(U(1)), target_kind=q("reconsideration_request"),
             target_ids="{arr:" + U(2) + "}", attested_by=q("c"), aggregate_evidence=q("{}"), attested_at=q(T0),
             **ENVELOPE), "check"),
    Case("a promotion of votes",
         row("halvick.promotion_attestations", attestation_id=q(U(1)), target_kind=q("vote"),
             target_ids="{arr:" + U(2) + "}", attested_by=q("c"), aggregate_evidence=q("{}"), attested_at=q(T0),
             **ENVELOPE)),
]

GROUPS["graph and telemetry"] = [
    Case("one node id in two scopes", [node("n", "LOCAL"), node("n", "COMMUNITY")]),
    Case("one node id twice in a scope", [node("n"), node("n")], "unique"),
    Case("an unknown scope", node("n", "GLOBAL"), "check"),
    Case("version zero", node("n", version="0"), "check"),
    Case("a node's consolidation tier defaults to basic", node("n"),
         value=("SELECT consolidation_level || '/' || version FROM {brakkel.nodes}", "basic/1")),
    Case("an unknown consolidation tier", node("n", consolidation_level=q("hourly")), {"pg": "check", "sqlite": "ok"}),
    Case("an edge to nodes that do not exist",
         row("brakkel.edges", edge_id=q(U(1)), source_node_id=q("nowhere"), target_node_id=q("else"),
             scope=q("LOCAL"), relationship=q("SUMMARIZES")),
         value=("SELECT attributes FROM {brakkel.edges}", "{}")),
    Case("an edge in an unknown scope",
         row("brakkel.edges", edge_id=q(U(1)), source_node_id=q("a"), target_node_id=q("b"), scope=q("X"),
             relationship=q("r")), "check"),
    Case("a lock whose period is empty", lock(T0, T0), "check"),
    Case("a second lock on a period and tenant", [lock(), lock()], "unique"),
    Case("the same period locked by two tenants", [lock(tenant="a"), lock(tenant="b")]),
    Case("a period whose end lies later as an instant, earlier as text",
         lock("2024-05-01T11:00:00+01:00", "2024-05-01T10:30:00Z")),
    Case("a period whose end lies earlier as an instant, later as text",
         lock("2024-05-01T10:30:00Z", "2024-05-01T11:00:00+01:00"), "check"),
    Case("a period bound that is not a time", lock("soon", T1), {"sqlite": "check", "pg": "type"}),
    Case("telemetry labels default to an empty object",
         row("brakkel.telemetry_metrics", metric_id=q(U(1)), metric_name=q("m"), tenant_id=q("t"), value="1.5",
             observed_at=q(T0), expires_at=q(T1)),
         value=("SELECT labels FROM {brakkel.telemetry_metrics}", "{}")),
]

GROUPS["audit log"] = [
    Case("two entries at one position of a chain", [audit(1, seq=1), audit(2, seq=1)], "unique"),
    Case("one position in two chains", [audit(1, tenant="a"), audit(2, tenant="b")]),
    Case("position zero", audit(1, seq=0), "check"),
    Case("an action outside the vocabulary", audit(1, action_type=q("made_up")),
         {"pg": "check:audit_log_action_type_check", "sqlite": "ok"}),
    Case("the trust transitions", [audit(1, action_type=q("trust_granted")), audit(2, seq=2, action_type=q("trust_revoked"))]),
    Case("entries written without a claim", [audit(1, seq=1), audit(2, seq=2)]),
    Case("the same claimed envelope twice",
         [audit(1, seq=1, content_hash="{bytes:32:01}"), audit(2, seq=2, content_hash="{bytes:32:01}")],
         "unique:audit_log_content_hash_key"),
    Case("an archive as written", archive(1)),
    Case("an archive anchor of 31 bytes", archive(1, chain_anchor="{bytes:31}"), "check"),
    Case("an archive of an empty range", archive(1, to_ts=q(T0)), "check"),
    Case("an archive of a negative count", archive(1, rows_archived="-1"), "check"),
    Case("an archive range ordered as instants, not as text",
         archive(1, from_ts=q("2024-05-01T11:00:00+01:00"), to_ts=q("2024-05-01T10:30:00Z"))),
    Case("an archive bound that is not a time", archive(1, from_ts=q("whenever")), {"sqlite": "check", "pg": "type"}),
]

GROUPS["incidents"] = [
    Case("the wider severity and the recurring state", incident(1, severity=q("medium"), state=q("recurring"))),
    Case("severity medium before the forensic extension", incident(1, severity=q("medium")), "check", upto=21),
    Case("state recurring before the forensic extension", incident(1, state=q("recurring")), "check", upto=21),
    Case("an unknown severity", incident(1, severity=q("dire")), "check:incident_records_severity_check"),
    Case("an unknown state", incident(1, state=q("reopened")), "check:incident_records_state_check"),
    Case("no occurrence", incident(1, occurrences="0"), "check"),
    Case("an incident's defaults", incident(1),
         value=("SELECT CAST(correlation_keys AS TEXT) || '/' || occurrences FROM {vistrel.incident_records}", "[]/1")),
    Case("forensic detail", incident(1, filename=q("a.py"), line_number="12", source_component=q("x"))),
]

GROUPS["key directory"] = [
    Case("a self-signed bootstrap key", key("root")),
    Case("a key signed by a key that is not there", key("k1", signer="ghost"), "fk:scrub_key_must_exist"),
    Case("a key signed by a key written later in the transaction", [key("k1", signer="k2"), key("k2")]),
    Case("an algorithm other than hybrid",
         key("k1").replace("'hybrid'", "'ed25519'"), "check"),
    Case("the defaults of a key written with its registration columns", key("k1"),
         value=("SELECT consent_role || '/' || trust_type || '/' || trust_relationship || '/' || "
                "COALESCE(trusted_by, 'none') || '/' || CASE WHEN trusted_at IS NOT NULL THEN 'set' END "
                "FROM {vistrel.federation_keys}", "unregistered/temporary/direct/none/set")),
    Case("an accord holder without evidence", key("k1", identity_type="accord_holder"),
         {"pg": "check:federation_keys_accord_holder_requires_attestation", "sqlite": "raise:" + ACCORD_MSG}),
    Case("an accord holder with evidence", key("k1", identity_type="accord_holder", evidence='{"nonce_captured_at": "x"}')),
    Case("an agent key with evidence", key("k1", evidence="{}")),
    Case("an accord holder dropping its evidence",
         "UPDATE {vistrel.federation_keys} SET attestation_evidence = NULL",
         {"pg": "check:federation_keys_accord_holder_requires_attestation", "sqlite": "raise:" + ACCORD_MSG},
         setup=[key("k1", identity_type="accord_holder", evidence="{}")]),
    Case("a key without evidence turned accord holder",
         "UPDATE {vistrel.federation_keys} SET identity_type = 'accord_holder'",
         {"pg": "check:federation_keys_accord_holder_requires_attestation", "sqlite": "raise:" + ACCORD_MSG},
         setup=[key("k1")]),
    Case("an unknown consent role", "UPDATE {vistrel.federation_keys} SET consent_role = 'boss'",
         {"pg": "check", "sqlite": "ok"}, setup=[key("k1")]),
    Case("trust granted by the key itself", "UPDATE {vistrel.federation_keys} SET trusted_by = key_id",
         {"pg": "check:federation_keys_no_self_trust", "sqlite": "ok"}, setup=[key("k1")]),
    Case("registry trust without domains",
         "UPDATE {vistrel.federation_keys} SET trust_relationship = 'registry', trusted_by = 'k2' WHERE key_id = 'k1'",
         {"pg": "check:federation_keys_registry_requires_domains", "sqlite": "ok"}, setup=KEYS),
    Case("registry trust with an empty domain list",
         "UPDATE {vistrel.federation_keys} SET trust_relationship = 'registry', trust_domains = {arr:} WHERE key_id = 'k1'",
         {"pg": "check:federation_keys_registry_requires_domains", "sqlite": "ok"}, setup=KEYS),
    Case("registry trust with a domain",
         "UPDATE {vistrel.federation_keys} SET trust_relationship = 'registry', trust_domains = {arr:example.org} "
         "WHERE key_id = 'k1'", setup=KEYS),
    Case("direct trust without domains",
         "UPDATE {vistrel.federation_keys} SET trusted_by = 'k2' WHERE key_id = 'k1'", setup=KEYS),
    Case("an unknown trust type", "UPDATE {vistrel.federation_keys} SET trust_type = 'blind'",
         {"pg": "check", "sqlite": "ok"}, setup=[key("k1")]),
    Case("an attestation naming keys that exist", attestation(1), setup=KEYS),
    Case("an attestation by an absent key", attestation(1, attesting="ghost"), "fk", setup=KEYS),
    Case("an attestation identifier that is not a UUID",
         attestation(1).replace(f"'{U(1)}'", "'not-a-uuid'"),
         {"pg": "type", "sqlite": "ok"}, setup=KEYS),
    Case("the defaults of an attestation", attestation(1), setup=KEYS,
         value=("SELECT CAST(subject_key_ids AS TEXT) || '/' || cohort_scope || '/' || tier || '/' || "
                "COALESCE(CAST(withdraws_admission_rule AS TEXT), 'none') FROM {vistrel.federation_attestations}",
                "[]/federation/federation/none")),
    Case("subject keys given as an object", attestation(1, subject_key_ids=q("{}")), "check", setup=KEYS),
    Case("subject keys given as a string", attestation(1, subject_key_ids=q('"k1"')), "check", setup=KEYS),
    Case("subject keys given as an array", attestation(1, subject_key_ids=q('["k1", "hash:ab"]')), setup=KEYS),
    Case("admission rule zero", attestation(1, withdraws_admission_rule="0"),
         "check:federation_attestations_withdraws_admission_rule_range", setup=KEYS),
    Case("admission rule five", attestation(1, withdraws_admission_rule="5"), "check", setup=KEYS),
    Case("admission rule four", attestation(1, withdraws_admission_rule="4"), setup=KEYS),
    Case("an attestation scoped 'global'", attestation(1, cohort_scope=q("global")),
         "check:federation_attestations_cohort_scope_closed_set", setup=KEYS),
    Case("a local attestation with its signature deferred", attestation(1, signature="", tier=q("local")),
         setup=KEYS),
    Case("a federation attestation without a signature", attestation(1, signature=""),
         {"pg": "check:federation_attestations_federation_tier_signed", "sqlite": "raise:" + TIER_MSG}, setup=KEYS),
    Case("a deferred-signature row moved to the federation tier",
         "UPDATE {vistrel.federation_attestations} SET tier = 'federation'",
         {"pg": "check:federation_attestations_federation_tier_signed", "sqlite": "raise:" + TIER_MSG},
         setup=KEYS + [attestation(1, signature="", tier=q("local"))]),
    Case("a federation attestation's signature cleared",
         "UPDATE {vistrel.federation_attestations} SET scrub_signature_classical = ''",
         {"pg": "check:federation_attestations_federation_tier_signed", "sqlite": "raise:" + TIER_MSG},
         setup=KEYS + [attestation(1)]),
    Case("promotion of a local row with its signature",
         "UPDATE {vistrel.federation_attestations} SET tier = 'federation', scrub_signature_classical = 'sig', "
         f"promoted_at = '{T1}' WHERE tier = 'local'",
         setup=KEYS + [attestation(1, signature="", tier=q("local"))]),
    Case("an unknown tier", attestation(1, tier=q("global")), "check", setup=KEYS),
    Case("a key that an attestation names cannot go", "DELETE FROM {vistrel.federation_keys} WHERE key_id = 'k2'",
         "fk", setup=KEYS + [attestation(1)]),
    Case("a revocation's region defaults to us", revocation(1), setup=KEYS,
         value=("SELECT observed_region FROM {vistrel.federation_revocations}", "us")),
    Case("a revocation observed in an unknown region", revocation(1, observed_region=q("mars")), "check",
         setup=KEYS),
    Case("a quorum weight of zero",
         row("vistrel.federation_revocation_quorum_state", revocation_id=q(U(1)), quorum_weight="0"), "check",
         setup=KEYS + [revocation(1)]),
    Case("a quorum weight of four",
         row("vistrel.federation_revocation_quorum_state", revocation_id=q(U(1)), quorum_weight="4"), "check",
         setup=KEYS + [revocation(1)]),
    Case("quorum state of an absent revocation",
         row("vistrel.federation_revocation_quorum_state", revocation_id=q(U(7))), "fk", setup=KEYS),
    Case("deleting a revocation takes its quorum state along",
         "DELETE FROM {vistrel.federation_revocations}",
         setup=KEYS + [revocation(1), row("vistrel.federation_revocation_quorum_state", revocation_id=q(U(1)))],
         value=("SELECT CAST(COUNT(*) AS TEXT) FROM {vistrel.federation_revocation_quorum_state}", "0")),
]

GROUPS["trust grants and Merkle tables"] = [
    Case("a grant as projected", trust_grant(1), setup=KEYS),
    Case("a grant of a key to itself", trust_grant(1, grantee="k1"), "check", setup=KEYS),
    Case("a revocation time without a revoking key", trust_grant(1, revoked_at=q(T1)), "check", setup=KEYS),
    Case("an unknown purpose", trust_grant(1, purpose=q("fun")), "check", setup=KEYS),
    Case("the same grant twice", [trust_grant(1, chain=1), trust_grant(2, chain=2)], "unique", setup=KEYS),
    Case("two grants of one chain event of a tenant", [trust_grant(1, scope="a"), trust_grant(2, scope="b")],
         "unique:federation_trust_grants_tenant_chain", setup=KEYS),
    Case("one chain event number in two tenants",
         [trust_grant(1, scope="a", tenant="x"), trust_grant(2, scope="b", tenant="y")], setup=KEYS),
    Case("a grant by an absent key", trust_grant(1, granter="ghost"), "fk", setup=KEYS),
    Case("a leaf hash of 31 bytes",
         row("vistrel.merkle_leaves", tenant_id=q("t"), leaf_index="0", chain_event_id="1",
             leaf_hash="{bytes:31}", canonical_bytes="{bytes:3}", leaf_serialized="{bytes:3}"), "check"),
    Case("one chain event as two leaves",
         [row("vistrel.merkle_leaves", tenant_id=q("t"), leaf_index="0", chain_event_id="1",
              leaf_hash="{bytes:32}", canonical_bytes="{bytes:3}", leaf_serialized="{bytes:3}"),
          row("vistrel.merkle_leaves", tenant_id=q("t"), leaf_index="1", chain_event_id="1",
              leaf_hash="{bytes:32}", canonical_bytes="{bytes:3}", leaf_serialized="{bytes:3}")], "unique"),
    Case("a tree head root of 33 bytes",
         row("vistrel.merkle_sth_log", tenant_id=q("t"), tree_size="1", root_hash="{bytes:33}",
             signer_key_id=q("k"), signature_blob="{bytes:8}"), "check"),
    Case("a tree head without witnesses",
         row("vistrel.merkle_sth_log", tenant_id=q("t"), tree_size="1", root_hash="{bytes:32}",
             signer_key_id=q("k"), signature_blob="{bytes:8}"),
         value=("SELECT witness_signatures FROM {vistrel.merkle_sth_log}", "[]")),
    # The subject is any key id text: detection events are mostly about
    # senders the directory does not know.
    Case("a detection event about an absent key",
         row("vistrel.wendril_detection_events", detection_id=q(U(1)), tenant_id=q("t"),
             detector_kind=q("excessive_recursion"), subject_key_id=q("ghost"), observed_at=q(T0),
             evidence=q("{}"), severity=q("warn"), signature=q("s"), signing_key_id=q("k"), daskor_row_hash=q("h")),
         "ok", setup=KEYS),
    Case("a detection event of an unknown detector",
         row("vistrel.wendril_detection_events", detection_id=q(U(1)), tenant_id=q("t"),
             detector_kind=q("gut_feeling"), subject_key_id=q("k1"), observed_at=q(T0), evidence=q("{}"),
             severity=q("warn"), signature=q("s"), signing_key_id=q("k"), daskor_row_hash=q("h")),
         {"pg": "check", "sqlite": "ok"}, setup=KEYS),
]

GROUPS["agent tasks and thoughts"] = [
    Case("a task with a thought's status", task("t1", status=q("processing")), "check"),
    Case("a thought with a task's status", thought("h1", status=q("active")), "check", setup=TASKS),
    Case("a negative retry count", task("t1", retry_count="-1"), "check"),
    Case("a negative round", thought("h1", round_number="-1"), "check", setup=TASKS),
    Case("a negative depth", thought("h1", thought_depth="-1"), "check", setup=TASKS),
    Case("one correlation id twice in an occurrence",
         [task("a", context='{"correlation_id": "c1"}'), task("b", context='{"correlation_id": "c1"}')],
         "unique:tasks_correlation_id_unique"),
    Case("one correlation id in two occurrences",
         [task("a", context='{"correlation_id": "c1"}'),
          task("b", occurrence="other", context='{"correlation_id": "c1"}')]),
    Case("tasks without a correlation id",
         [task("a"), task("b"), task("c", context='{"x": 1}'), task("d", context='{"x": 1}')]),
    Case("a child task written before its parent", [task("child", parent="parent"), task("parent")],
         {"pg": "ok", "sqlite": "fk"}),
    Case("a child thought written before its parent", [thought("child", parent="parent"), thought("parent")],
         {"pg": "ok", "sqlite": "fk"}, setup=TASKS),
    Case("a thought of an absent task", thought("h1", task_id="ghost"), "fk"),
    Case("deleting a task deletes its thoughts", "DELETE FROM {vistrel.tasks}",
         setup=TASKS + [thought("h1")],
         value=("SELECT CAST(COUNT(*) AS TEXT) FROM {vistrel.thoughts}", "0")),
    Case("a thought with child thoughts cannot go", "DELETE FROM {vistrel.thoughts} WHERE thought_id = 'p'", "fk",
         setup=TASKS + [thought("p"), thought("c", parent="p")]),
    Case("a task with a child task cannot go", "DELETE FROM {vistrel.tasks} WHERE task_id = 't1'", "fk",
         setup=TASKS + [task("t2", parent="t1")]),
    Case("a task's defaults", task("t1"),
         value=("SELECT priority || '/' || retry_count || '/' || agent_occurrence_id || '/' || "
                "CASE WHEN updated_info_available THEN 'yes' ELSE 'no' END FROM {vistrel.tasks}", "0/0/default/no")),
    Case("a thought's defaults", thought("h1"), setup=TASKS,
         value=("SELECT thought_type || '/' || round_number || '/' || agent_occurrence_id FROM {vistrel.thoughts}",
                "standard/0/default")),
]

GROUPS["agent records"] = [
    Case("a scheduled task in lower case", scheduled("s", "h1", status=q("completed")), "check",
         setup=TASKS + [thought("h1")]),
    Case("a scheduled task complete", scheduled("s", "h1", status=q("COMPLETE")), setup=TASKS + [thought("h1")]),
    Case("a scheduled task of an absent thought", scheduled("s", "ghost"), "fk"),
    Case("a negative deferral count", scheduled("s", "h1", deferral_count="-1"), "check",
         setup=TASKS + [thought("h1")]),
    Case("a thought a scheduled task names cannot go", "DELETE FROM {vistrel.thoughts}", "fk",
         setup=TASKS + [thought("h1"), scheduled("s", "h1")]),
    Case("a task whose thought a deferral names cannot go", "DELETE FROM {vistrel.tasks}", "fk",
         setup=TASKS + [thought("h1"), task("t2"),
                  row("vistrel.deferral_reports", message_id=q("m"), task_id=q("t2"), thought_id=q("h1"))]),
    Case("a deferral's time is filled, UTC with milliseconds",
         row("vistrel.deferral_reports", message_id=q("m"), task_id=q("t1"), thought_id=q("h1")),
         setup=TASKS + [thought("h1")],
         value={"sqlite": ("SELECT CASE WHEN created_at GLOB "
                           "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' "
                           "THEN 'rfc3339' END FROM {vistrel.deferral_reports}", "rfc3339"),
                "pg": ("SELECT CASE WHEN created_at IS NOT NULL THEN 'rfc3339' END FROM {vistrel.deferral_reports}",
                       "rfc3339")}),
    Case("a ticket of priority zero", ticket("a", priority="0"), "check"),
    Case("a ticket of priority eleven", ticket("a", priority="11"), "check"),
    Case("a ticket's defaults", ticket("a"),
         value=("SELECT priority || '/' || agent_occurrence_id || '/' || metadata FROM {vistrel.tickets}",
                "5/__shared__/{}")),
    Case("a ticket automated twice over", ticket("a", automated="2"), {"sqlite": "check"}),
    Case("an unknown ticket state", ticket("a", status=q("lost")), "check"),
    Case("a service correlation with its required columns only",
         row("vistrel.service_correlations", correlation_id=q("c"), service_type=q("s"), handler_name=q("h"),
             action_type=q("a")),
         value=("SELECT status || '/' || correlation_type || '/' || retention_policy || '/' || agent_occurrence_id "
                "FROM {vistrel.service_correlations}", "pending/service_interaction/raw/default")),
    Case("an unknown correlation type",
         row("vistrel.service_correlations", correlation_id=q("c"), service_type=q("s"), handler_name=q("h"),
             action_type=q("a"), correlation_type=q("event")), "check"),
    Case("an unknown retention policy",
         row("vistrel.service_correlations", correlation_id=q("c"), service_type=q("s"), handler_name=q("h"),
             action_type=q("a"), retention_policy=q("forever")), "check"),
    Case("a lock without a time-out",
         row("vistrel.maintenance_locks", lock_key=q("k"), lock_timeout_seconds="0"), "check"),
    Case("a lock's default time-out", row("vistrel.maintenance_locks", lock_key=q("k")),
         value=("SELECT CAST(lock_timeout_seconds AS TEXT) FROM {vistrel.maintenance_locks}", "300")),
    Case("a ceremony in an unknown state and two of one agent",
         row("vistrel.creation_ceremonies", ceremony_id=q("c1"), timestamp=q(T0), creator_agent_id=q("a"),
             creator_human_id=q("h"), wise_authority_id=q("w"), new_agent_id=q("n"), new_agent_name=q("n"),
             new_agent_purpose=q("p"), creation_justification=q("j"), ethical_considerations=q("e"),
             ceremony_status=q("active")), "check"),
    Case("two ceremonies for one new agent",
         [row("vistrel.creation_ceremonies", ceremony_id=q(c), timestamp=q(T0), creator_agent_id=q("a"),
              creator_human_id=q("h"), wise_authority_id=q("w"), new_agent_id=q("n"), new_agent_name=q("n"),
              new_agent_purpose=q("p"), creation_justification=q("j"), ethical_considerations=q("e"),
              ceremony_status=q("completed")) for c in ("c1", "c2")]),
    Case("a continuity record naming an absent node", continuity("c"), "fk"),
    Case("a continuity record's default scope", continuity("c"), setup=[node("n1", "IDENTITY")],
         value=("SELECT preservation_scope || '/' || reactivation_count FROM {vistrel.continuity_awareness}",
                "IDENTITY/0")),
    Case("a continuity record in an unknown scope", continuity("c", preservation_scope=q("GLOBAL")), "check",
         setup=[node("n1", "LOCAL")]),
    Case("a continuity record written before its node", [continuity("c"), node("n1", "IDENTITY")],
         {"pg": "ok", "sqlite": "fk"}),
    Case("feedback without a target thought", row("vistrel.feedback_mappings", feedback_id=q("f"))),
    Case("feedback naming an absent thought",
         row("vistrel.feedback_mappings", feedback_id=q("f"), target_thought_id=q("ghost")), "fk"),
    Case("two certificates with one token key", [wa_cert("a", "kid"), wa_cert("b", "kid")], "unique"),
    Case("a certificate of an unknown role", wa_cert("a", "kid", role=q("admin")), "check"),
    Case("a certificate of an unknown token type", wa_cert("a", "kid", token_type=q("jwt")), "check"),
    Case("a certificate's defaults", wa_cert("a", "kid"),
         value=("SELECT token_type || '/' || CASE WHEN auto_minted THEN 'minted' ELSE 'issued' END || '/' || "
                "CASE WHEN active THEN 'active' ELSE 'inactive' END FROM {vistrel.wa_cert}", "standard/issued/active")),
    Case("a certificate under an absent parent", wa_cert("a", "kid", parent_wa_id=q("ghost")), "fk"),
    Case("a token revoked twice",
         [row("vistrel.revoked_service_tokens", token_hash=q("h"), revoked_at=q(T0), revoked_by=q("o"), reason=q("r")),
          row("vistrel.revoked_service_tokens", token_hash=q("h"), revoked_at=q(T1), revoked_by=q("o"), reason=q("r"))],
         "unique"),
    Case("a sequence counter without its time",
         row("vistrel.identity_sequences", identity=q("i"), stream=q("s")), {"pg": "ok", "sqlite": "notnull"}),
    Case("one counter per identity and stream",
         [row("vistrel.identity_sequences", identity=q("i"), stream=q("s"), updated_at=q(T0)),
          row("vistrel.identity_sequences", identity=q("i"), stream=q("s"), updated_at=q(T0))], "unique"),
]

GROUPS["blobs and streams"] = [
    Case("an inline blob", blob(1)),
    Case("a content address of 31 bytes", blob(1, sha="{bytes:31}"), "check"),
    Case("a content address of 33 bytes", blob(1, sha="{bytes:33}"), "check"),
    Case("a blob without a content address", blob(1, sha="NULL"), "notnull"),
    Case("an unknown storage kind", blob(1, kind="floppy"), "check:federation_blobs_storage_kind_check"),
    Case("an inline blob without its bytes", blob(1, bytes_inline="NULL"),
         "check:federation_blobs_storage_kind_columns_match"),
    Case("an s3 blob carrying bytes", blob(1, kind="s3", external_ref=q("s3://b/o")),
         "check:federation_blobs_storage_kind_columns_match"),
    Case("an s3 blob by reference", blob(1, kind="s3", bytes_inline="NULL", external_ref=q("s3://b/o"))),
    Case("a chunk manifest stored inline", blob(1, kind="chunk_dag")),
    Case("a chunk manifest with a reference", blob(1, kind="chunk_dag", external_ref=q("https://x")),
         "check:federation_blobs_storage_kind_columns_match"),
    Case("a chunk manifest before the fourth kind", blob(1, kind="chunk_dag"), "check", upto=60),
    Case("a negative size", blob(1, size_bytes="-1"), "check"),
    Case("a blob's counters and regions", blob(1),
         value={"pg": ("SELECT access_count || '/' || cardinality(regions_held) FROM {vistrel.federation_blobs}",
                       "0/0"),
                "sqlite": ("SELECT access_count || '/' || regions_held || '/' || last_accessed_at "
                           "FROM {vistrel.federation_blobs}", "0/[]/1970-01-01T00:00:00+00:00")}),
    Case("a chunk index row",
         row("vistrel.federation_stream_chunks", stream_id=q("s"), seq="1", chunk_sha="{bytes:32}", size_bytes="4"),
         value=("SELECT epoch || '/' || COALESCE(CAST(sealed_at AS TEXT), 'live') FROM {vistrel.federation_stream_chunks}",
                "0/live")),
    Case("one sequence number twice in a stream",
         [row("vistrel.federation_stream_chunks", stream_id=q("s"), seq="5", chunk_sha="{bytes:32}", size_bytes="4"),
          row("vistrel.federation_stream_chunks", stream_id=q("s"), seq="5", chunk_sha="{bytes:32}", size_bytes="4")],
         "unique"),
    Case("a chunk hash of 31 bytes",
         row("vistrel.federation_stream_chunks", stream_id=q("s"), seq="1", chunk_sha="{bytes:31}", size_bytes="4"),
         "check"),
    Case("a chunk of negative size",
         row("vistrel.federation_stream_chunks", stream_id=q("s"), seq="1", chunk_sha="{bytes:32}", size_bytes="-4"),
         "check"),
    Case("a tree head root of 31 bytes",
         row("vistrel.federation_stream_sth", stream_id=q("s"), tree_size="1", root_hash="{bytes:31}",
             signed_at=q(T0), producer_key_id=q("k"), signature_blob="{bytes:8}"), "check"),
    Case("two tree heads at one size",
         [row("vistrel.federation_stream_sth", stream_id=q("s"), tree_size="1", root_hash="{bytes:32}",
              signed_at=q(T0), producer_key_id=q("k"), signature_blob="{bytes:8}")] * 2, "unique"),
    Case("a receipt root of 31 bytes",
         row("vistrel.federation_stream_delivery_receipts", stream_id=q("s"), subscriber_key_id=q("k"), k="1",
             chunk_root="{bytes:31}", signature_blob="{bytes:8}", received_at=q(T0)), "check"),
    Case("a receipt without its time",
         row("vistrel.federation_stream_delivery_receipts", stream_id=q("s"), subscriber_key_id=q("k"), k="1",
             chunk_root="{bytes:32}", signature_blob="{bytes:8}"), "notnull"),
]

GROUPS["goals, peers and deny rules"] = [
    Case("a cohort goal without its cohort", goal(1, scope_kind="cohort"),
         "check:goals_scope_cohort_discriminant", setup=KEYS),
    Case("a federation goal naming a cohort", goal(1, cohort=q("c")), "check:goals_scope_cohort_discriminant",
         setup=KEYS),
    Case("a cohort goal with its cohort", goal(1, scope_kind="cohort", cohort=q("c")), setup=KEYS),
    Case("a dimension spelled with a capital", goal(1, dimension="Justice"), "check", setup=KEYS),
    Case("an unknown scope kind", goal(1, scope_kind="galaxy"), "check", setup=KEYS),
    Case("a goal of an absent key", goal(1, declared_by="ghost"), "fk", setup=KEYS),
    Case("a key with goals cannot go", "DELETE FROM {vistrel.federation_keys} WHERE key_id = 'k2'", "fk",
         setup=KEYS + [goal(1, declared_by="k2")]),
    Case("a peer's defaults",
         row("vistrel.federation_peer_metadata", key_id=q("k1"), daskor_row_hash=q("h")), setup=KEYS,
         value=("SELECT trust FROM {vistrel.federation_peer_metadata}", "untrusted")),
    Case("an unknown trust class",
         row("vistrel.federation_peer_metadata", key_id=q("k1"), trust=q("friend"), daskor_row_hash=q("h")),
         "check", setup=KEYS),
    Case("a peer without a directory key",
         row("vistrel.federation_peer_metadata", key_id=q("ghost"), daskor_row_hash=q("h")), "fk", setup=KEYS),
    Case("removing a peer's key removes its metadata", "DELETE FROM {vistrel.federation_keys} WHERE key_id = 'k2'",
         setup=KEYS + [row("vistrel.federation_peer_metadata", key_id=q("k2"), daskor_row_hash=q("h"))],
         value=("SELECT CAST(COUNT(*) AS TEXT) FROM {vistrel.federation_peer_metadata}", "0")),
    Case("a deny rule's counters",
         row("vistrel.blackhole_rules", identity_hash="{bytes:16}", daskor_row_hash=q("h")),
         value=("SELECT hits || '/' || CASE WHEN added_at IS NOT NULL THEN 'set' END || '/' || "
                "COALESCE(CAST(until AS TEXT), 'permanent') FROM {vistrel.blackhole_rules}", "0/set/permanent")),
    Case("one deny rule per identity",
         [row("vistrel.blackhole_rules", identity_hash="{bytes:16}", daskor_row_hash=q("h"))] * 2, "unique"),
]

GROUPS["groups and locations"] = [
    Case("an occurrence on a tablet", occurrence(device="tablet"), "check", setup=KEYS),
    Case("an occurrence on a phone", occurrence(), setup=KEYS),
    Case("the same binding twice", [occurrence(), occurrence()], "unique", setup=KEYS),
    Case("an occurrence of an absent key", occurrence(occ="ghost"), "fk", setup=KEYS),
    Case("a key with occurrences cannot go", "DELETE FROM {vistrel.federation_keys} WHERE key_id = 'k2'", "fk",
         setup=KEYS + [occurrence()]),
    Case("a family roster that is an object", family(members="{}"), "check", setup=KEYS),
    Case("an empty family roster", family(members="[]"), setup=KEYS),
    Case("a family roster's default", row("vistrel.federation_families", family_key_id=q("k1"), family_name=q("f"),
                                          founded_at=q(T0), consensus_protocol=q("majority"), daskor_row_hash=q("h")),
         setup=KEYS, value=("SELECT members FROM {vistrel.federation_families}", "[]")),
    Case("a family roster that is not JSON", family(members="[oops"), {"sqlite": "check", "pg": "type"},
         setup=KEYS),
    Case("an entrenchment flag of two", family(consensus_protocol_entrenched="2"), {"sqlite": "check"},
         setup=KEYS),
    Case("a family of an absent key", family(family_key="ghost"), "fk", setup=KEYS),
    Case("a community quorum with digits", community("c", "quorum:2/3")),
    Case("a community quorum with letters", community("c", "quorum:a/b"),
         {"pg": "check:federation_communities_consensus_protocol_form", "sqlite": "ok"}),
    Case("a community decision rule outside the forms", community("c", "whim"), "check"),
    Case("a weighted rule without its rubric", community("c", "weighted:"), "check"),
    Case("a location at resolution 16",
         row("vistrel.federation_location_proofs", subject_key_id=q("k1"), cell_id=q("8f"), cell_resolution="16",
             asserted_at=q(T0), daskor_row_hash=q("h")), "check", setup=KEYS),
    Case("a location at resolution 9",
         row("vistrel.federation_location_proofs", subject_key_id=q("k1"), cell_id=q("89"), cell_resolution="9",
             asserted_at=q(T0), daskor_row_hash=q("h")), setup=KEYS),
    Case("a location of an absent key",
         row("vistrel.federation_location_proofs", subject_key_id=q("ghost"), cell_id=q("85"), cell_resolution="5",
             asserted_at=q(T0), daskor_row_hash=q("h")), "fk", setup=KEYS),
    Case("an occurrence revoked twice",
         [row("vistrel.federation_identity_occurrence_revocations", identity_key_id=q("k1"),
              occurrence_key_id=q("k2"), revoked_at=q(T0), effective_at=q(T0), daskor_row_hash=q("h"))] * 2,
         "unique", setup=KEYS),
    Case("a witness set that is an object",
         row("vistrel.federation_family_membership_revocations", family_key_id=q("k1"),
             removed_identity_key_id=q("k2"), removed_at=q(T0), effective_at=q(T0), witness_set=q("{}"),
             daskor_row_hash=q("h")), "check", setup=KEYS),
    Case("a witness set's default",
         row("vistrel.federation_community_membership_revocations", community_key_id=q("k1"),
             removed_identity_key_id=q("k2"), removed_at=q(T0), effective_at=q(T0), daskor_row_hash=q("h")),
         setup=KEYS, value=("SELECT witness_set FROM {vistrel.federation_community_membership_revocations}", "[]")),
    Case("deleting a key deletes its canonical binding", "DELETE FROM {vistrel.federation_keys} WHERE key_id = 'k2'",
         setup=KEYS + [row("vistrel.identity_canonical_binding", canonical_hash=q("ab"), federation_key_id=q("k2"),
                           bound_at=q(T0))],
         value=("SELECT CAST(COUNT(*) AS TEXT) FROM {vistrel.identity_canonical_binding}", "0")),
    Case("a binding keeps going when its attestation goes", "DELETE FROM {vistrel.federation_attestations}",
         setup=KEYS + [attestation(1), row("vistrel.identity_canonical_binding", canonical_hash=q("ab"),
                                           federation_key_id=q("k2"), bound_at=q(T0),
                                           binding_attestation_id=q(U(1)))],
         value=("SELECT canonical_hash || '/' || COALESCE(CAST(binding_attestation_id AS TEXT), 'none') "
                "FROM {vistrel.identity_canonical_binding}", "ab/none")),
]

GROUPS["content encryption keys"] = [
    Case("the content master row",
         row("vistrel.federation_content_master", id="0", key_kind=q("software"), master_key_b64=q("wrapped"),
             descriptor=q("d"))),
    Case("a second content master row",
         row("vistrel.federation_content_master", id="1", key_kind=q("software"), descriptor=q("d")), "check"),
    Case("a content master row without an identifier",
         row("vistrel.federation_content_master", key_kind=q("software"), descriptor=q("d")),
         {"pg": "notnull", "sqlite": "check"}),
    Case("a content master of an unknown kind",
         row("vistrel.federation_content_master", id="0", key_kind=q("cloud"), descriptor=q("d")), "check"),
    Case("the content master minted twice",
         [row("vistrel.federation_content_master", id="0", key_kind=q("software"), descriptor=q("d"))] * 2, "unique"),
    Case("a second content key pair row",
         row("vistrel.federation_content_kem_identity", id="1", key_kind=q("software"),
             content_x25519_pubkey_b64=q("a"), content_ml_kem_768_pubkey_b64=q("b"),
             content_x25519_privkey_sealed_b64=q("c"), content_ml_kem_768_privkey_sealed_b64=q("d")), "check"),
    Case("a grant under an unknown wrap",
         row("vistrel.federation_blob_key_grants", at_rest_sha256="{bytes:32}", recipient_key_id=q("__daskor_self__"),
             wrap_algorithm=q("rot13"), wrapped_dek=q("w"), cohort_scope=q("self")), "check"),
    Case("a grant addressed by 16 bytes",
         row("vistrel.federation_blob_key_grants", at_rest_sha256="{bytes:16}", recipient_key_id=q("r"),
             wrap_algorithm=q("aes256_gcm_content_master"), wrapped_dek=q("w"), cohort_scope=q("self")), "check"),
    Case("a grant to a recipient outside the directory",
         row("vistrel.federation_blob_key_grants", at_rest_sha256="{bytes:32}", recipient_key_id=q("gone"),
             wrap_algorithm=q("x25519_mlkem768_aes256_gcm_hkdf_sha256"), wrapped_dek=q("w"),
             cohort_scope=q("family"))),
]

GROUPS["contribution kinds"] = [
    Case("an accord carrier signed by a root authority",
         contribution(1, "federation_announcement", announcement_priority=q("accord_carrier"),
                      announcement_authority_class=q("root_wa")),
         {"pg": "check:contributions_accord_carrier_humanity_accord_only", "sqlite": "raise:" + ANNOUNCE_MSG}),
    Case("an accord carrier signed by the humanity accord",
         contribution(1, "federation_announcement", announcement_priority=q("accord_carrier"),
                      announcement_authority_class=q("humanity_accord"))),
    Case("the humanity accord signing an urgent announcement",
         contribution(1, "federation_announcement", announcement_priority=q("urgent"),
                      announcement_authority_class=q("humanity_accord")),
         {"pg": "check:contributions_humanity_accord_accord_carrier_only", "sqlite": "raise:" + ANNOUNCE_MSG}),
    Case("an announcement without its authority class",
         contribution(1, "federation_announcement", announcement_priority=q("urgent")),
         {"pg": "check:contributions_announcement_columns_match_subject_kind", "sqlite": "raise:" + ANNOUNCE_MSG}),
    Case("another kind carrying an announcement priority",
         contribution(1, "note", announcement_priority=q("advisory"), announcement_authority_class=q("root_wa")),
         {"pg": "check:contributions_announcement_columns_match_subject_kind", "sqlite": "raise:" + ANNOUNCE_MSG}),
    Case("an announcement priority changed to break the pairing",
         "UPDATE {halvick.contributions} SET announcement_authority_class = 'wa_quorum'",
         {"pg": "check:contributions_accord_carrier_humanity_accord_only", "sqlite": "raise:" + ANNOUNCE_MSG},
         setup=[contribution(1, "federation_announcement", announcement_priority=q("accord_carrier"),
                             announcement_authority_class=q("humanity_accord"))]),
    Case("an unknown announcement priority",
         contribution(1, "federation_announcement", announcement_priority=q("whenever"),
                      announcement_authority_class=q("root_wa")), "check"),
    Case("a stream-addressed key grant",
         contribution(1, "key_grant", key_grant_recipient_key_id=q("r"), key_grant_stream_id=q("s"),
                      key_grant_stream_epoch="3")),
    Case("a content-addressed key grant without a legal basis",
         contribution(1, "key_grant", key_grant_recipient_key_id=q("r"), media_content_sha256=q(HEX64))),
    Case("a key grant addressed both ways",
         contribution(1, "key_grant", key_grant_recipient_key_id=q("r"), media_content_sha256=q(HEX64),
                      key_grant_stream_id=q("s"), key_grant_stream_epoch="3"),
         {"pg": "check:contributions_key_grant_columns_match_subject_kind", "sqlite": "raise:" + KEY_GRANT_MSG}),
    Case("a stream key grant without its epoch",
         contribution(1, "key_grant", key_grant_recipient_key_id=q("r"), key_grant_stream_id=q("s")),
         {"pg": "check:contributions_key_grant_columns_match_subject_kind", "sqlite": "raise:" + KEY_GRANT_MSG}),
    Case("a key grant without a recipient",
         contribution(1, "key_grant", media_content_sha256=q(HEX64)),
         {"pg": "check:contributions_key_grant_columns_match_subject_kind", "sqlite": "raise:" + KEY_GRANT_MSG}),
    Case("another kind naming a stream", contribution(1, "note", key_grant_stream_id=q("s")),
         {"pg": "check:contributions_key_grant_columns_match_subject_kind", "sqlite": "raise:" + KEY_GRANT_MSG}),
    Case("a stream-addressed key grant before streams were admitted",
         contribution(1, "key_grant", key_grant_recipient_key_id=q("r")),
         {"pg": "check:contributions_key_grant_columns_match_subject_kind", "sqlite": "raise:" + KEY_GRANT_V54_MSG},
         upto=63),
    Case("a takedown notice without a legal basis",
         contribution(1, "takedown_notice", media_content_sha256=q(HEX64)),
         {"pg": "check:contributions_takedown_columns_match_subject_kind", "sqlite": "raise:" + TAKEDOWN_MSG}),
    Case("a takedown notice with its basis",
         contribution(1, "takedown_notice", media_content_sha256=q(HEX64), takedown_legal_basis=q("court_order"))),
    Case("an unknown legal basis",
         contribution(1, "takedown_notice", media_content_sha256=q(HEX64), takedown_legal_basis=q("whim")), "check"),
    Case("a content hash in upper case", contribution(1, "note", media_content_sha256=q("A" * 64)), "check"),
    Case("a content hash of 63 digits", contribution(1, "note", media_content_sha256=q("a" * 63)), "check"),
    Case("a content hash with a stray letter", contribution(1, "note", media_content_sha256=q("a" * 63 + "g")),
         "check"),
    Case("a consent record without a stance",
         contribution(1, "consent_record", consent_record_subject_key_id=q("s")),
         {"pg": "check:contributions_consent_record_columns_match_subject_kind",
          "sqlite": "raise:" + CONSENT_MISSING_MSG}),
    Case("a consent record's stance removed",
         "UPDATE {halvick.contributions} SET consent_record_stance = NULL",
         {"pg": "check:contributions_consent_record_columns_match_subject_kind",
          "sqlite": "raise:" + CONSENT_MISSING_MSG},
         setup=[contribution(1, "consent_record", consent_record_subject_key_id=q("s"),
                             consent_record_stance=q("granted"))]),
    Case("another kind carrying a stance", contribution(1, "note", consent_record_stance=q("granted")),
         {"pg": "check:contributions_consent_record_columns_match_subject_kind",
          "sqlite": "raise:" + CONSENT_STRAY_MSG}),
    Case("an unknown stance",
         contribution(1, "consent_record", consent_record_subject_key_id=q("s"), consent_record_stance=q("maybe")),
         "check"),
    Case("a delivery receipt with a 63-byte signature",
         row("halvick.federation_delivery_attestations", announcement_id=q(U(1)),
             announcement_canonical_hash="{bytes:32}", peer_key_id=q("p"), peer_pubkey_ed25519_base64=q("x"),
             received_at=q(T0), transport_id=q("telvane"), signature_classical="{bytes:63}", daskor_row_hash=q("h")),
         "check", setup=[contribution(1, "federation_announcement", announcement_priority=q("urgent"),
                                      announcement_authority_class=q("root_wa"))]),
    Case("two receipts of one peer for one announcement",
         [row("halvick.federation_delivery_attestations", announcement_id=q(U(1)),
              announcement_canonical_hash="{bytes:32}", peer_key_id=q("p"), peer_pubkey_ed25519_base64=q("x"),
              received_at=q(T0), transport_id=q("tcp_tls"), signature_classical="{bytes:64}",
              daskor_row_hash=q("h"))] * 2,
         "unique", setup=[contribution(1, "federation_announcement", announcement_priority=q("urgent"),
                                       announcement_authority_class=q("root_wa"))]),
    Case("an announcement with receipts cannot go", "DELETE FROM {halvick.contributions}", "fk",
         setup=[contribution(1, "federation_announcement", announcement_priority=q("urgent"),
                             announcement_authority_class=q("root_wa")),
                row("halvick.federation_delivery_attestations", announcement_id=q(U(1)),
                    announcement_canonical_hash="{bytes:32}", peer_key_id=q("p"), peer_pubkey_ed25519_base64=q("x"),
                    received_at=q(T0), transport_id=q("other"), signature_classical="{bytes:64}",
                    daskor_row_hash=q("h"))]),
    Case("a takedown with a scheduled eviction cannot go", "DELETE FROM {halvick.contributions}", "fk",
         setup=[contribution(1, "takedown_notice", media_content_sha256=q(HEX64), takedown_legal_basis=q("dmca_512")),
                row("halvick.scheduled_takedown_actions", notice_contribution_id=q(U(1)),
                    scheduled_eviction_at=q(T1), status=q("pending"))]),
    Case("an unknown eviction state",
         row("halvick.scheduled_takedown_actions", notice_contribution_id=q(U(1)), scheduled_eviction_at=q(T1),
             status=q("later")), "check", setup=[contribution(1)]),
    Case("deleting a contribution removes its watch rows", "DELETE FROM {halvick.contributions}",
         setup=[contribution(1),
                row("vistrel.halvick_consent_sla_watch", target_contribution_id=q(U(1)), subject_key_id=q("s"),
                    revocation_at=q(T0), deadline_at=q(T1), status=q("pending")),
                row("vistrel.halvick_revocation_promotion_watch", revocation_contribution_id=q(U(1)),
                    admitted_at=q(T0), promotion_deadline_at=q(T1), status=q("pending"))],
         value=("SELECT CAST((SELECT COUNT(*) FROM {vistrel.halvick_consent_sla_watch}) + "
                "(SELECT COUNT(*) FROM {vistrel.halvick_revocation_promotion_watch}) AS TEXT)", "0")),
    Case("an unknown watch state",
         row("vistrel.halvick_consent_sla_watch", target_contribution_id=q(U(1)), subject_key_id=q("s"),
             revocation_at=q(T0), deadline_at=q(T1), status=q("late")), "check", setup=[contribution(1)]),
]

GROUPS["operational records"] = [
    Case("a partner record's steward set and threshold",
         row("vistrel.federation_partner_records", attestation_id=q("a"), license_id=q("l"), partner_id=q("p"),
             org_id=q("o"), license_type=q("t"), max_autonomy_tier=q("m"), requires_supervisor="TRUE",
             deployment_limit="3", offline_grace_hours="24", status=q("active"), revision="1", issued_at=q(T0),
             expires_at=q(T1), asserted_at=q(T0), signed_envelope=q("{}"), daskor_row_hash=q("h")),
         value=("SELECT CAST(steward_signatures AS TEXT) || '/' || threshold FROM {vistrel.federation_partner_records}", "[]/0")),
    Case("one envelope stored twice",
         [row("vistrel.federation_organizations", attestation_id=q("a"), org_id=q("o"), name=q("n"),
              org_type=q("t"), status=q("s"), asserted_at=q(T0), attesting_key_id=q("k"), signed_envelope=q("{}"),
              ed25519_signature_base64=q("e"), daskor_row_hash=q("h"))] * 2, "unique"),
    Case("a membership without its role",
         row("vistrel.federation_org_memberships", attestation_id=q("a"), user_id=q("u"), org_id=q("o"),
             status=q("s"), asserted_at=q(T0), attesting_key_id=q("k"), signed_envelope=q("{}"),
             ed25519_signature_base64=q("e"), daskor_row_hash=q("h")), "notnull"),
]


@dataclass
class Carry:
    """Rows written just before migration `before`, read back after the whole
    series: what a reshaping or widening migration must keep."""
    name: str
    before: int
    setup: list
    checks: list  # (query, expected) or {"pg": (...), "sqlite": (...)}


CARRIED = [
    Carry("graph nodes take the basic tier", 19, [node("old")],
          [("SELECT consolidation_level FROM {brakkel.nodes} WHERE node_id = 'old'", "basic")]),
    Carry("incidents survive the forensic extension", 22,
          [incident(1, severity=q("critical"), state=q("closed"), description=q("kept"), occurrences="4",
                    correlation_keys=q('["a", "b"]'), created_at=q(T0))],
          [("SELECT severity || '/' || state || '/' || description || '/' || occurrences || '/' || "
            "CAST(correlation_keys AS TEXT) || '/' || COALESCE(filename, 'none') FROM {vistrel.incident_records}",
            'critical/closed/kept/4/["a", "b"]/none'),
           ("SELECT CAST(COUNT(*) AS TEXT) FROM {vistrel.incident_records} WHERE severity = 'critical' "
            "AND state = 'closed' AND created_at IS NOT NULL", "1")]),
    Carry("thoughts and every row naming them survive the cascade change", 35,
          TASKS + [task("t2"), thought("p"), thought("c1", parent="p"), thought("q", task_id="t2"),
                   scheduled("s", "p"),
                   row("vistrel.deferral_reports", message_id=q("m"), task_id=q("t1"), thought_id=q("c1")),
                   row("vistrel.feedback_mappings", feedback_id=q("f"), target_thought_id=q("c1"))],
          [("SELECT CAST(COUNT(*) AS TEXT) FROM {vistrel.thoughts}", "3"),
           ("SELECT parent_thought_id FROM {vistrel.thoughts} WHERE thought_id = 'c1'", "p"),
           {"sqlite": ("SELECT CAST(COUNT(*) AS TEXT) FROM pragma_foreign_key_check", "0"),
            "pg": ("SELECT CAST(COUNT(*) AS TEXT) FROM {vistrel.thoughts} h "
                   "LEFT JOIN {vistrel.tasks} t ON t.task_id = h.source_task_id WHERE t.task_id IS NULL", "0")},
           {"sqlite": ("SELECT on_delete FROM pragma_foreign_key_list('vistrel_thoughts') "
                       "WHERE \"table\" = 'vistrel_tasks'", "CASCADE"),
            "pg": ("SELECT CAST(confdeltype AS TEXT) || CAST(condeferred AS TEXT) FROM pg_constraint "
                   "WHERE conname = 'thoughts_task_fk'", "ctrue")}]),
    Carry("old trace events read as verified by the engine and federation-wide", 44, [trace_event()],
          [("SELECT verification_source || '/' || cohort_scope || '/' || COALESCE(cohort_target_id, 'none') "
            "FROM {vistrel.trace_events}", "daskor/federation/none")]),
    Carry("old blobs read as never accessed since their birth", 53, [blob(1)],
          [("SELECT CASE WHEN last_accessed_at = first_seen_at THEN 'since birth' END || '/' || access_count "
            "FROM {vistrel.federation_blobs} WHERE size_bytes = 4 AND storage_kind = 'inline'", "since birth/0")]),
    Carry("blobs keep their counters and times across the fourth kind", 61,
          [blob(2, kind="s3", bytes_inline="NULL", external_ref=q("s3://b/o"), first_seen_at=q(T0),
                last_accessed_at=q("2024-05-02T10:00:00+00:00"), access_count="7")],
          [("SELECT CAST(access_count AS TEXT) || '/' || external_ref FROM {vistrel.federation_blobs} "
            "WHERE storage_kind = 's3'", "7/s3://b/o"),
           {"sqlite": ("SELECT first_seen_at || '/' || last_accessed_at FROM {vistrel.federation_blobs} "
                       "WHERE storage_kind = 's3'", f"{T0}/2024-05-02T10:00:00+00:00"),
            "pg": ("SELECT CASE WHEN first_seen_at = '2024-05-01T10:00:00Z' AND last_accessed_at = "
                   "'2024-05-02T10:00:00Z' THEN 'kept' END FROM {vistrel.federation_blobs} "
                   "WHERE storage_kind = 's3'", "kept")}]),
    Carry("old attestations take the empty subject set, federation scope and tier", 55,
          [key("k1"), key("k2"), attestation(1)],
          [("SELECT CAST(subject_key_ids AS TEXT) || '/' || cohort_scope || '/' || tier || '/' || "
            "COALESCE(CAST(promoted_at AS TEXT), 'none') FROM {vistrel.federation_attestations}",
            "[]/federation/federation/none")]),
    Carry("old revocations read as observed in us", 58, [revocation(1)],
          [(f"SELECT observed_region FROM {{vistrel.federation_revocations}} WHERE revocation_id = '{U(1)}'", "us")]),
    Carry("content-addressed key grants stay valid under the widened rule", 64,
          [contribution(5, "key_grant", key_grant_recipient_key_id=q("r"), media_content_sha256=q(HEX64))],
          [("SELECT COALESCE(key_grant_stream_id, 'content') FROM {halvick.contributions} "
            "WHERE subject_kind = 'key_grant'", "content")]),
    Carry("old partner records read an empty steward set", 72,
          [row("vistrel.federation_partner_records", attestation_id=q("a"), license_id=q("l"), partner_id=q("p"),
               org_id=q("o"), license_type=q("t"), max_autonomy_tier=q("m"), requires_supervisor="FALSE",
               deployment_limit="3", offline_grace_hours="24", status=q("active"), revision="1",
               issued_at=q(T0), expires_at=q(T1), asserted_at=q(T0), signed_envelope=q("{}"),
               daskor_row_hash=q("h"))],
          [("SELECT CAST(steward_signatures AS TEXT) || '/' || threshold FROM {vistrel.federation_partner_records}",
            "[]/0")]),
    # SQLite's directory times move to the one microsecond text, each naming the instant it named: the
    # millisecond form, an offset, a finer UTC text, SQLite's own zone-less form.
    Carry("directory times take the fixed microsecond text", 105,
          [key("k105"), row("vistrel.blackhole_rules", identity_hash="{bytes:16:01}", until=q("2024-05-01T12:00:00+02:00"),
                            added_at=q("2024-05-01T10:00:00.123456789Z"), daskor_row_hash=q("h")),
           row("vistrel.blackhole_rules", identity_hash="{bytes:16:02}", until="NULL",
               added_at=q("2024-05-01 10:00:01"), daskor_row_hash=q("h"))],
          [{"sqlite": ("SELECT valid_from || '/' || scrub_timestamp FROM {vistrel.federation_keys} "
                       "WHERE key_id = 'k105'", "2024-05-01T10:00:00.000000Z/2024-05-01T10:00:00.000000Z")},
           {"sqlite": ("SELECT group_concat(COALESCE(until, 'none') || '/' || added_at, ' ') FROM "
                       "(SELECT * FROM {vistrel.blackhole_rules} ORDER BY added_at)",
                       "2024-05-01T10:00:00.000000Z/2024-05-01T10:00:00.123456Z "
                       "none/2024-05-01T10:00:01.000000Z")}]),
    # PostgreSQL's JSON members keep the text jsonb gave them; from then on they keep the text they are given.
    Carry("JSON members keep their stored text", 110, [key("k110", evidence="[1E+2, -0, 1.50]")],
          [{"pg": ("SELECT CAST(attestation_evidence AS TEXT) FROM {vistrel.federation_keys} WHERE key_id = 'k110'",
                   "[100, 0, 1.50]")}]),
    # The key rows earlier versions of add_peer_record wrote (either text of their envelope), with the peer's row
    # beside them, are marked as its; a row of that content with no peer row (put_public_key's), one already
    # complete and a signed one are not.
    Carry("add_peer_record's bare rows are marked as its", 111,
          [bare_peer_key("bare-a", '{"peer_added_by_operator": true}'),
           bare_peer_key("bare-b", '{"peer_added_by_operator":true}'),
           bare_peer_key("no-peer", '{"peer_added_by_operator":true}'),
           bare_peer_key("complete", '{"peer_added_by_operator":true}', pubkey_ml_dsa_65_base64=q("mk"),
                         scrub_signature_pqc=q("ps"), pqc_completed_at=q(T1)),
           key("signed")] +
          [row("vistrel.federation_peer_metadata", key_id=q(k), inserted_at=q(T0), updated_at=q(T0),
               daskor_row_hash=q("h"))
           for k in ("bare-a", "bare-b", "complete", "signed")],
          [{"pg": ("SELECT string_agg(key_id, ',' ORDER BY key_id) FROM {vistrel.federation_keys} WHERE bare_peer_row "
                   "AND key_id IN ('bare-a', 'bare-b', 'no-peer', 'complete', 'signed')", "bare-a,bare-b"),
            "sqlite": ("SELECT group_concat(key_id, ',') FROM (SELECT key_id FROM {vistrel.federation_keys} "
                       "WHERE bare_peer_row AND key_id IN ('bare-a', 'bare-b', 'no-peer', 'complete', 'signed') "
                       "ORDER BY key_id)", "bare-a,bare-b")}]),
    # Revocations stored before the directory judged them are not judged by the migration; the engine judges them
    # when it opens, and one that does not verify ('sig' is nobody's signature) counts for nothing from then on.
    Carry("old revocations are judged when the engine opens", 112,
          [key("k112-by"), key("k112-of"), revocation(112, revoked="k112-of", revoking="k112-by")],
          [{"sqlite": ("SELECT COALESCE(CAST(admitted AS TEXT), 'unjudged') FROM {vistrel.federation_revocations} "
                       "WHERE revoked_key_id = 'k112-of'", "0"),
            "pg": ("SELECT COALESCE(CAST(admitted AS TEXT), 'unjudged') FROM {vistrel.federation_revocations} "
                   "WHERE revoked_key_id = 'k112-of'", "false")}]),
    # A row marked as add_peer_record's stays so when its peer's row was written in the same instant as it, as
    # add_peer_record writes them; one whose peer came later (a record put unsigned, then its peer added) is a
    # record like any other.
    Carry("bare rows stay bare only beside the peer row written with them", 113,
          [bare_peer_key("added", '{"peer_added_by_operator":true}', bare_peer_row="TRUE"),
           bare_peer_key("put-then-added", '{"peer_added_by_operator":true}', bare_peer_row="TRUE"),
           row("vistrel.federation_peer_metadata", key_id=q("added"), inserted_at=q(T0), updated_at=q(T0),
               daskor_row_hash=q("h")),
           row("vistrel.federation_peer_metadata", key_id=q("put-then-added"), inserted_at=q(T1),
               updated_at=q(T1), daskor_row_hash=q("h"))],
          [{"pg": ("SELECT string_agg(key_id, ',' ORDER BY key_id) FROM {vistrel.federation_keys} WHERE bare_peer_row "
                   "AND key_id IN ('added', 'put-then-added')", "added"),
            "sqlite": ("SELECT group_concat(key_id, ',') FROM (SELECT key_id FROM {vistrel.federation_keys} "
                       "WHERE bare_peer_row AND key_id IN ('added', 'put-then-added') ORDER BY key_id)", "added")}]),
    # The ledger's rows recorded before it knew when their attempts were sent take the time they were handled.
    Carry("handled messages take their handled_at as when they were sent", 114,
          [row("vistrel.wendril_handled_messages", sender_key_id=q("s114"), message_id=q("m"), body_sha256="{bytes:32}",
               handled_at=q(T0), expires_at=q(T1))],
          [{"pg": ("SELECT CAST(sent_at = handled_at AS TEXT) FROM {vistrel.wendril_handled_messages} "
                   "WHERE sender_key_id = 's114'", "true"),
            "sqlite": ("SELECT CAST(sent_at = handled_at AS TEXT) FROM {vistrel.wendril_handled_messages} "
                       "WHERE sender_key_id = 's114'", "1")}]),
    # A ledger as a V124 engine left it (its rows and its count of them, an earlier case's row among them) keeps every
    # row, each as it was, when the count goes.
    Carry("the handled ledger keeps its rows when its count goes", 126,
          [row("vistrel.wendril_handled_messages", sender_key_id=q("s126"), message_id=q("m"), body_sha256="{bytes:32}",
               handled_at=q(T1), expires_at=q(T1), sent_at=q(T0)),
           "UPDATE {vistrel.wendril_handled_messages_size} SET held = held + 1"],
          [{dialect: ("SELECT CAST(COUNT(*) AS TEXT) FROM {vistrel.wendril_handled_messages} WHERE "
                      f"(sender_key_id = 's126' AND message_id = 'm' AND handled_at = {stamp(T1)} AND "
                      f"sent_at = {stamp(T0)} AND expires_at = {stamp(T1)}) OR sender_key_id = 's114'", "2")
            for dialect, stamp in (("pg", lambda t: q(t) + "::timestamptz"), ("sqlite", q))}]),
    # PostgreSQL's other JSON documents keep the text jsonb gave them, and the trace payloads stored before (an
    # earlier case's) their documents with no text of their own beside them.
    Carry("JSON documents keep their stored text", 115,
          [row("vistrel.maintenance_locks", lock_key=q("l115"), lock_timeout_seconds="60", metadata=q('{"n":1E+2}'))],
          [{"pg": ("SELECT CAST(metadata AS TEXT) FROM {vistrel.maintenance_locks} WHERE lock_key = 'l115'",
                   '{"n": 100}')},
           ("SELECT CAST(COUNT(*) AS TEXT) FROM {vistrel.trace_events} WHERE payload_text IS NOT NULL", "0")]),
]
