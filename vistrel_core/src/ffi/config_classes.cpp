// The node-mode value classes: EgressFilter, UxConfig, ScoringConfig and
// PeerAcl. Validated at construction, immutable afterwards.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "classes.hpp"
#include "common/display_text.hpp"
#include "host_calls.hpp"

namespace vistrel_core::ffi::python {

namespace {

// The length is passed explicitly, so a NUL byte inside the text doesn't cut it short. The bytes
// are decoded as UTF-8; on failure the result is null with a Python exception pending, which is
// why the callers wrap it in pyffi::check.
PyObject* repr_text(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- EgressFilter -----------------------------------------------------------

struct EgressFilter {
  // Has no default: kEgressParams lists it without one, and egress_new refuses a name that
  // is_trace_level doesn't know.
  std::string trace_level;
  // nullopt is Python's None and means no severity gate; a present value has passed is_severity.
  std::optional<std::string> min_severity;
  // The four flag defaults are repeated as text in kEgressParams, so a change here needs the same
  // change there.
  bool include_detection_events = true;
  bool include_scores = true;
  bool redact_user_prompts = true;
  bool redact_completions = true;
};
using EgressClass = pyffi::NativeClass<EgressFilter>;

// The order is a contract: egress_new unpacks into its fields in this sequence, so swapping two
// flags in one place would silently exchange their values, both being bool. The second text is the
// default as Python source; trace_level has none.
constexpr pyffi::Param kEgressParams[] = {{"trace_level"},
                                          {"min_severity", "None"},
                                          {"include_detection_events", "True"},
                                          {"include_scores", "True"},
                                          {"redact_user_prompts", "True"},
                                          {"redact_completions", "True"}};
// Feeds both the docstring and the constructor in egress_filter_type, so the documented signature
// and the parsed one come from one table.
constexpr pyffi::Signature kEgressConstructor{"EgressFilter", "__new__", kEgressParams};

// Exact and case-sensitive: "warning" passes, "Warning" and "" don't. The error text in egress_new
// spells out the same three words and has to follow a change here.
bool is_severity(std::string_view text) { return text == "info" || text == "warning" || text == "critical"; }

// Unpacks the arguments, checks the two texts, then moves the finished struct into a new Python
// object. Since the checks come before wrap, a refused filter never exists as an object.
pyffi::PyResult<pyffi::Ref> egress_new(PyTypeObject* type, const pyffi::Args& args) {
  EgressFilter filter;
  // A false result means a Python exception is already pending; error_set passes it on without
  // raising a second one.
  if (!args.into(filter.trace_level, filter.min_severity, filter.include_detection_events, filter.include_scores,
                 filter.redact_user_prompts, filter.redact_completions))
    return pyffi::error_set();
  // Checked ahead of the severity, so with both texts wrong the caller sees the trace_level error.
  if (!is_trace_level(filter.trace_level)) return raise_invalid_trace_level(filter.trace_level);
  if (filter.min_severity && !is_severity(*filter.min_severity))
    return pyffi::raise(PyExc_ValueError, fmt::format("invalid severity {}; expected one of: info, warning, critical",
                                                      common::debug_quoted(*filter.min_severity)));
  // The type is the one Python is constructing, handed in by the constructor call, so no lookup
  // through egress_cell is needed here.
  return EgressClass::wrap(type, std::move(filter));
}

// One getter per field, chosen at compile time by the member pointer; egress_filter_type
// instantiates it six times. The field is converted when it is read, so Python code gets a value
// and not a way to write into the struct.
template <auto Member>
pyffi::PyResult<pyffi::Ref> egress_get(PyObject* self) {
  return pyffi::to_python(EgressClass::value(self).*Member);
}

// CPython calls this directly and it is noexcept, so an exception escaping from the formatting,
// such as a failed allocation, would end the process. The body therefore runs inside guard_entry.
PyObject* egress_repr(PyObject* self) noexcept {
  return pyffi::guard_entry([&]() -> pyffi::PyResult<pyffi::Ref> {
    const auto& f = EgressClass::value(self);
    // The texts go through debug_quoted, while fmt writes a bool in lower case: a set flag reads
    // include_scores=true.
    return pyffi::check(repr_text(
        fmt::format("EgressFilter(trace_level={}, min_severity={}, include_detection_events={}, include_scores={}, "
                    "redact_user_prompts={}, redact_completions={})",
                    common::debug_quoted(f.trace_level), common::debug_quoted_optional(f.min_severity), f.include_detection_events,
                    f.include_scores, f.redact_user_prompts, f.redact_completions)));
  });
}

pyffi::TypeCell egress_cell;

// ---- UxConfig -----------------------------------------------------------------

struct UxConfig {
  // The same path stands as the default text in kUxParams; the two must stay equal.
  std::string api_root = "/vistrel/api/v1";
  std::optional<std::string> web_root;
};
using UxClass = pyffi::NativeClass<UxConfig>;

// The inner single quotes belong to the default: it is Python source for a str, where None and the
// numbers in the other tables need no quotes.
constexpr pyffi::Param kUxParams[] = {{"api_root", "'/vistrel/api/v1'"}, {"web_root", "None"}};
constexpr pyffi::Signature kUxConstructor{"UxConfig", "__new__", kUxParams};

// The roots are stored as given; the refusals raised here are those of the argument conversion.
pyffi::PyResult<pyffi::Ref> ux_new(PyTypeObject* type, const pyffi::Args& args) {
  UxConfig config;
  if (!args.into(config.api_root, config.web_root)) return pyffi::error_set();
  return UxClass::wrap(type, std::move(config));
}

// Same scheme as egress_get; an absent web_root reaches Python as None.
template <auto Member>
pyffi::PyResult<pyffi::Ref> ux_get(PyObject* self) {
  return pyffi::to_python(UxClass::value(self).*Member);
}

PyObject* ux_repr(PyObject* self) noexcept {
  return pyffi::guard_entry([&]() -> pyffi::PyResult<pyffi::Ref> {
    const auto& c = UxClass::value(self);
    return pyffi::check(repr_text(
        fmt::format("UxConfig(api_root={}, web_root={})", common::debug_quoted(c.api_root), common::debug_quoted_optional(c.web_root))));
  });
}

pyffi::TypeCell ux_cell;

// ---- ScoringConfig ------------------------------------------------------------

struct ScoringConfig {
  // Unsigned 32-bit, so the representable range is 0 to 4294967295. The default is repeated as
  // text in kScoringParams.
  std::uint32_t sample_size_gate = 500;
  // Signed, unlike the gate, and handed on with that type by scoring_values.
  std::int32_t orvel_calibration_version = 0;
};
using ScoringClass = pyffi::NativeClass<ScoringConfig>;

constexpr pyffi::Param kScoringParams[] = {{"sample_size_gate", "500"}, {"orvel_calibration_version", "0"}};
constexpr pyffi::Signature kScoringConstructor{"ScoringConfig", "__new__", kScoringParams};

// The struct is two plain integers, so it is copied into the object where the other constructors
// move theirs.
pyffi::PyResult<pyffi::Ref> scoring_new(PyTypeObject* type, const pyffi::Args& args) {
  ScoringConfig config;
  if (!args.into(config.sample_size_gate, config.orvel_calibration_version)) return pyffi::error_set();
  return ScoringClass::wrap(type, config);
}

template <auto Member>
pyffi::PyResult<pyffi::Ref> scoring_get(PyObject* self) {
  return pyffi::to_python(ScoringClass::value(self).*Member);
}

PyObject* scoring_repr(PyObject* self) noexcept {
  return pyffi::guard_entry([&]() -> pyffi::PyResult<pyffi::Ref> {
    const auto& c = ScoringClass::value(self);
    return pyffi::check(repr_text(fmt::format("ScoringConfig(sample_size_gate={}, orvel_calibration_version={})",
                                              c.sample_size_gate, c.orvel_calibration_version)));
  });
}

pyffi::TypeCell scoring_cell;

// ---- PeerAcl ----------------------------------------------------------------------

// No list: the open forms, under which the read API admits nobody (a caller
// must prove a key that an allow list names).
struct PeerAcl {
  // Absent and empty are kept apart here, and acl_repr shows the difference, but peer_acl_keys
  // turns both into an empty list of keys.
  std::optional<std::vector<std::string>> allow_list;
};
using AclClass = pyffi::NativeClass<PeerAcl>;

constexpr pyffi::Param kAclParams[] = {{"allow_list", "None"}};
constexpr pyffi::Signature kAclConstructor{"PeerAcl", "__new__", kAclParams};

// The key ids are stored as given, duplicates and order included; this function doesn't look into
// them.
pyffi::PyResult<pyffi::Ref> acl_new(PyTypeObject* type, const pyffi::Args& args) {
  PeerAcl acl;
  if (!args.into(acl.allow_list)) return pyffi::error_set();
  return AclClass::wrap(type, std::move(acl));
}

// The argument must be passed, having no default, although acl_from_directory leaves it unread.
constexpr pyffi::Param kFromDirectoryParams[] = {{"_engine"}};
constexpr pyffi::Signature kFromDirectory{"PeerAcl", "from_directory", kFromDirectoryParams};

// The cast holds because peer_acl_type registers this as a class method, so the first argument is
// the class it was called on. As a static method it would receive null there.
pyffi::PyResult<pyffi::Ref> acl_from_directory(PyObject* cls, const pyffi::Args&) {
  return AclClass::wrap(reinterpret_cast<PyTypeObject*>(cls), PeerAcl{});
}

// Looks just at whether a list is present, so an empty list prints the same text as a list of ten
// keys.
PyObject* acl_repr(PyObject* self) noexcept {
  return pyffi::guard_entry([&]() -> pyffi::PyResult<pyffi::Ref> {
    // The keys themselves are never printed.
    const char* text = AclClass::value(self).allow_list ? "PeerAcl(AllowList(...))" : "PeerAcl(AllowAll)";
    return pyffi::check(PyUnicode_FromString(text));
  });
}

pyffi::TypeCell acl_cell;

}  // namespace

// Lets install_node read a PeerAcl argument without seeing the struct, which is private to this
// file. The index is the position in the caller's parameter table, 2 for install_node. On failure
// a Python exception is pending.
pyffi::PyResult<std::vector<std::string>> peer_acl_keys(const pyffi::Args& args, std::size_t index) {
  auto type = peer_acl_type();
  if (!type) return pyffi::error_set();
  auto acl = args.instance<AclClass>(index, *type);
  if (!acl) return pyffi::error_set();
  // Copies the list, so the caller may move from the result while the Python object stays
  // unchanged. PeerAcl(), PeerAcl(None) and PeerAcl([]) give an empty vector; PeerAcl(["a", "b"])
  // gives those two keys.
  return (*acl)->allow_list.value_or(std::vector<std::string>());
}

// Returns copies of both roots, which stay valid after the Python object is gone; install_node
// moves them into its own configuration.
pyffi::PyResult<UxRoots> ux_roots(const pyffi::Args& args, std::size_t index) {
  auto type = ux_config_type();
  if (!type) return pyffi::error_set();
  // The type object is fetched first because the instance check compares the argument against it.
  auto ux = args.instance<UxClass>(index, *type);
  if (!ux) return pyffi::error_set();
  return UxRoots{(*ux)->api_root, (*ux)->web_root};
}

// Copies the two numbers out in the field order of ScoringValues, after the same type check as
// ux_roots.
pyffi::PyResult<ScoringValues> scoring_values(const pyffi::Args& args, std::size_t index) {
  auto type = scoring_config_type();
  if (!type) return pyffi::error_set();
  auto scoring = args.instance<ScoringClass>(index, *type);
  if (!scoring) return pyffi::error_set();
  return ScoringValues{(*scoring)->sample_size_gate, (*scoring)->orvel_calibration_version};
}

// Hands the cell a builder for the type object. The module setup asks for the type through this
// function too, so the class that Python code sees and the one used here have one source.
pyffi::PyResult<PyTypeObject*> egress_filter_type() {
  return egress_cell.get([] {
    static const char* doc =
        pyffi::docstring(kEgressConstructor, "EgressFilter", false,
                         "Per-upstream forwarding policy of a client-mode node, applied per trace before\n"
                         "dispatch. The defaults are the privacy-conservative posture: every flag on, no\n"
                         "severity gate.");
    // Static because the attribute descriptors CPython makes keep pointers into this table, which
    // must therefore outlive the call. CPython reads entries until the empty one, so kEndOfGetSet
    // has to stay last.
    static PyGetSetDef getset[] = {
        pyffi::getter_def<&egress_get<&EgressFilter::trace_level>>("trace_level",
                                                                   "The trace_level ceiling for this filter."),
        pyffi::getter_def<&egress_get<&EgressFilter::min_severity>>("min_severity",
                                                                    "The minimum severity gate (None if no gate)."),
        pyffi::getter_def<&egress_get<&EgressFilter::include_detection_events>>(
            "include_detection_events", "Whether detection-event components are forwarded."),
        pyffi::getter_def<&egress_get<&EgressFilter::include_scores>>(
            "include_scores", "Whether score fields in component data are forwarded."),
        pyffi::getter_def<&egress_get<&EgressFilter::redact_user_prompts>>(
            "redact_user_prompts", "Whether `user_prompt` fields are redacted."),
        pyffi::getter_def<&egress_get<&EgressFilter::redact_completions>>(
            "redact_completions", "Whether `llm_completion` fields are redacted."),
        pyffi::kEndOfGetSet,
    };
    return EgressClass::create_type(
        pyffi::ClassSpec{.qualified_name = "vistrel_core.EgressFilter",
                         .doc = doc,
                         .constructor = pyffi::constructor<kEgressConstructor, egress_new>(),
                         .getset = getset,
                         .repr = &egress_repr});
  });
}

pyffi::PyResult<PyTypeObject*> ux_config_type() {
  return ux_cell.get([] {
    static const char* doc =
        pyffi::docstring(kUxConstructor, "UxConfig", false,
                         "UX configuration of node mode: the read API's root and the web shell's root\n"
                         "(None when the web shell is served elsewhere).");
    static PyGetSetDef getset[] = {
        pyffi::getter_def<&ux_get<&UxConfig::api_root>>("api_root", "Root path of the read API."),
        pyffi::getter_def<&ux_get<&UxConfig::web_root>>("web_root", "Root of the web shell, or None."),
        pyffi::kEndOfGetSet,
    };
    return UxClass::create_type(pyffi::ClassSpec{.qualified_name = "vistrel_core.UxConfig",
                                                 .doc = doc,
                                                 .constructor = pyffi::constructor<kUxConstructor, ux_new>(),
                                                 .getset = getset,
                                                 .repr = &ux_repr});
  });
}

pyffi::PyResult<PyTypeObject*> scoring_config_type() {
  return scoring_cell.get([] {
    static const char* doc = pyffi::docstring(kScoringConstructor, "ScoringConfig", false,
                                              "Scoring configuration of node mode: the sample-size gate and the\n"
                                              "calibration version.");
    static PyGetSetDef getset[] = {
        pyffi::getter_def<&scoring_get<&ScoringConfig::sample_size_gate>>("sample_size_gate",
                                                                          "Samples a cohort needs before scoring."),
        pyffi::getter_def<&scoring_get<&ScoringConfig::orvel_calibration_version>>(
            "orvel_calibration_version", "The calibration bundle version scores use."),
        pyffi::kEndOfGetSet,
    };
    return ScoringClass::create_type(
        pyffi::ClassSpec{.qualified_name = "vistrel_core.ScoringConfig",
                         .doc = doc,
                         .constructor = pyffi::constructor<kScoringConstructor, scoring_new>(),
                         .getset = getset,
                         .repr = &scoring_repr});
  });
}

// PeerAcl has no getset table: Python code can build one and print it, but gets no attribute for
// reading the key list back.
pyffi::PyResult<PyTypeObject*> peer_acl_type() {
  return acl_cell.get([] {
    static const char* doc =
        pyffi::docstring(kAclConstructor, "PeerAcl", false,
                         "Which federation keys may query the node-mode read API: only the listed key ids,\n"
                         "each proved by a bearer token the key signed. allow_list None admits nobody.");
    static PyMethodDef methods[] = {
        [] {
          // The helper builds a static-method entry, which is then adjusted inside an immediately
          // called lambda so that the table can be initialised in one expression.
          PyMethodDef def = pyffi::static_method_def<kFromDirectory, acl_from_directory>(
              "The same as PeerAcl(): the directory is NOT consulted and the argument is ignored,\n"
              "so the read API admits nobody until steward membership can be read from the engine.");
          // METH_STATIC has to be cleared, not merely joined by METH_CLASS: CPython refuses a
          // method carrying both flags when the type is created. The other flags, which describe
          // the calling convention, stay as the helper set them.
          def.ml_flags = (def.ml_flags & ~METH_STATIC) | METH_CLASS;
          return def;
        }(),
        pyffi::kEndOfMethods,
    };
    return AclClass::create_type(pyffi::ClassSpec{.qualified_name = "vistrel_core.PeerAcl",
                                                  .doc = doc,
                                                  .constructor = pyffi::constructor<kAclConstructor, acl_new>(),
                                                  .methods = methods,
                                                  .repr = &acl_repr});
  });
}

}  // namespace vistrel_core::ffi::python
