"""EgressFilter, UxConfig, ScoringConfig and PeerAcl: validation, getters and printed forms."""

import pytest

import vistrel_core as vc


def test_egress_filter_defaults_and_repr():
    f = vc.EgressFilter("generic")
    assert (f.trace_level, f.min_severity) == ("generic", None)
    assert all([f.include_detection_events, f.include_scores, f.redact_user_prompts, f.redact_completions])
    assert repr(f) == ('EgressFilter(trace_level="generic", min_severity=None, include_detection_events=true, '
                       'include_scores=true, redact_user_prompts=true, redact_completions=true)')
    g = vc.EgressFilter(trace_level="detailed", min_severity="warning", include_scores=False)
    assert g.min_severity == "warning" and g.include_scores is False
    assert 'min_severity=Some("warning")' in repr(g) and "include_scores=false" in repr(g)


@pytest.mark.parametrize("make, error, text", [
    (lambda: vc.EgressFilter("Generic"), ValueError,
     'invalid trace_level "Generic"; expected one of: generic, detailed, full_traces'),
    (lambda: vc.EgressFilter("generic", "Warning"), ValueError,
     'invalid severity "Warning"; expected one of: info, warning, critical'),
    (lambda: vc.EgressFilter("Generic", "Warning"), ValueError, "invalid trace_level"),
    (lambda: vc.EgressFilter(), TypeError, ""),
    (lambda: vc.EgressFilter("generic", include_scores=1), TypeError, ""),
    (lambda: vc.UxConfig(api_root=None), TypeError, ""),
    (lambda: vc.ScoringConfig(4294967296), OverflowError, ""),
    (lambda: vc.ScoringConfig(-1), OverflowError, ""),
    (lambda: vc.ScoringConfig("5"), TypeError, ""),
    (lambda: vc.PeerAcl("steward"), TypeError, ""),
    (lambda: vc.PeerAcl(["a", 1]), TypeError, ""),
], ids=["level", "severity", "level-first", "missing", "flag-int", "api-root-none", "gate-high", "gate-negative",
        "gate-str", "acl-str", "acl-item"])
def test_refusals(make, error, text):
    with pytest.raises(error) as raised:
        make()
    assert str(raised.value).startswith(text)


def test_ux_and_scoring_defaults():
    assert (vc.UxConfig().api_root, vc.UxConfig().web_root) == ("/vistrel/api/v1", None)
    assert repr(vc.UxConfig("", "/web")) == 'UxConfig(api_root="", web_root=Some("/web"))'
    s = vc.ScoringConfig()
    assert (s.sample_size_gate, s.orvel_calibration_version) == (500, 0)
    assert repr(vc.ScoringConfig(0, -1)) == "ScoringConfig(sample_size_gate=0, orvel_calibration_version=-1)"


def test_peer_acl_forms():
    assert repr(vc.PeerAcl()) == "PeerAcl(AllowAll)"
    assert repr(vc.PeerAcl.from_directory(object())) == "PeerAcl(AllowAll)"
    assert repr(vc.PeerAcl(["k1", "k2"])) == "PeerAcl(AllowList(...))"
    assert repr(vc.PeerAcl([])) == "PeerAcl(AllowList(...))"
    assert "NOT consulted" in vc.PeerAcl.from_directory.__doc__
