// Scrubbing traces for personal data without storing them. Everything runs
// on the calling thread under the interpreter lock; no engine is needed.

#include "scrub.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/display_text.hpp"
#include "common/json.hpp"
#include "daskor/scrub/patterns.hpp"
#include "daskor/scrub/trace_scrub.hpp"

namespace vistrel_core::ffi::python {

namespace {

namespace scrub = daskor::scrub;
using daskor::trace::TraceLevel;

// Turns the caller's level name into the enum, or leaves a ValueError that quotes the rejected
// text. Both scrub functions use it, so they accept the same names.
pyffi::PyResult<TraceLevel> parse_level(const std::string& level) {
  if (auto parsed = daskor::trace::trace_level_from_str(level)) return *parsed;
  return pyffi::raise(PyExc_ValueError,
                      fmt::format("invalid trace_level {}; expected one of: generic, detailed, full_traces",
                                  common::debug_quoted(level)));
}

// Copies the counters into a new dict under the names of their fields; these keys are what Python
// callers read, so renaming one breaks them.
pyffi::PyResult<pyffi::Ref> stats_dict(const scrub::ScrubStats& stats) {
  return pyffi::DictBuilder()
      .set("entities_redacted", stats.entities_redacted)
      .set("regex_redactions", stats.regex_redactions)
      .set("fields_modified", stats.fields_modified)
      .set("walker_max_depth", stats.walker_max_depth)
      .set("ner_ran", stats.ner_ran)
      .set("ner_cache_hits", stats.ner_cache_hits)
      .set("ner_cache_misses", stats.ner_cache_misses)
      .finish();
}

// Builds the dict that both scrub functions return for a trace. The level is the caller's own
// text, which parse_level has already accepted.
pyffi::PyResult<pyffi::Ref> result_dict(const scrub::ScrubResult& result, const std::string& level) {
  auto stats = stats_dict(result.stats);
  if (!stats) return pyffi::error_set();
  // Compact, members in byte order of their names, non-ASCII as UTF-8.
  return pyffi::DictBuilder()
      .set("trace", common::json::to_string(result.value))
      .set("level", level)
      .set("stats", *stats)
      .finish();
}

// The order of the names must match the variables passed to args.into in scrub_trace.
constexpr pyffi::Param kScrubTraceParams[] = {{"trace_json"}, {"level"}};
constexpr pyffi::Signature kScrubTrace{"", "scrub_trace", kScrubTraceParams};

// The JSON is parsed before the level is checked, so a call with both wrong reports the JSON
// error. Bad input raises ValueError, while a refusal or failure of the scrub itself raises
// RuntimeError.
pyffi::PyResult<pyffi::Ref> scrub_trace(PyObject*, const pyffi::Args& args) {
  std::string trace_json;
  std::string level_text;
  if (!args.into(trace_json, level_text)) return pyffi::error_set();
  auto trace = common::json::parse(trace_json);
  if (!trace) return pyffi::raise(PyExc_ValueError, fmt::format("invalid trace JSON: {}", trace.error().to_string()));
  auto level = parse_level(level_text);
  if (!level) return pyffi::error_set();
  // The parsed trace is moved into the scrub and must not be read afterwards; the result carries
  // the value to return.
  auto scrubbed = scrub::scrub_one(std::move(*trace), *level);
  if (!scrubbed) return pyffi::raise(PyExc_RuntimeError, fmt::format("scrub failed: {}", scrubbed.error().message()));
  return result_dict(*scrubbed, level_text);
}

constexpr pyffi::Param kScrubTracesBatchParams[] = {{"traces_json"}, {"level"}};
constexpr pyffi::Signature kScrubTracesBatch{"", "scrub_traces_batch", kScrubTracesBatchParams};

// All or nothing: one text that does not parse, a bad level or a failed scrub raises, and no
// partial list is returned.
pyffi::PyResult<pyffi::Ref> scrub_traces_batch(PyObject*, const pyffi::Args& args) {
  std::vector<std::string> texts;
  std::string level_text;
  if (!args.into(texts, level_text)) return pyffi::error_set();
  // Every text is parsed before the level is looked at.
  std::vector<common::json::Value> traces;
  traces.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The index in the message is the zero-based position in the caller's list: if the second of
    // three texts is malformed, the error names index 1 and the third is not parsed.
    auto trace = common::json::parse(texts[i]);
    if (!trace)
      return pyffi::raise(PyExc_ValueError,
                          fmt::format("invalid trace JSON at index {}: {}", i, trace.error().to_string()));
    traces.push_back(std::move(*trace));
  }
  // The source texts are no longer needed once parsed; dropping them here keeps them from sitting
  // in memory beside the parsed values during the scrub.
  texts.clear();
  auto level = parse_level(level_text);
  if (!level) return pyffi::error_set();
  // The traces go in as one batch, which is why the counters in each result cover the whole pass.
  // Adding them up over the results would count the same work repeatedly.
  auto scrubbed = scrub::scrub_batch(std::move(traces), *level);
  if (!scrubbed)
    return pyffi::raise(PyExc_RuntimeError, fmt::format("batch scrub failed: {}", scrubbed.error().message()));
  // PyList_New with a size leaves the slots null, so each must be filled before the list reaches
  // Python code. The size comes from the scrub's results, the same sequence the loop walks.
  auto list = pyffi::check(PyList_New(static_cast<Py_ssize_t>(scrubbed->size())));
  if (!list) return pyffi::error_set();
  Py_ssize_t index = 0;
  for (const auto& result : *scrubbed) {
    auto item = result_dict(result, level_text);
    // Returning early is fine for a half-filled list: Python skips null slots when it frees one.
    if (!item) return pyffi::error_set();
    // release gives up the item's reference because the list now owns it; keeping it as well would
    // drop it twice.
    PyList_SetItem(list->get(), index++, item->release());  // steals the item
  }
  return list;
}

// Takes no parameters, hence the empty list.
constexpr pyffi::Signature kNerIsConfigured{"", "ner_is_configured", {}};

// This build has no named-entity backend.
pyffi::PyResult<pyffi::Ref> ner_is_configured(PyObject*, const pyffi::Args&) { return pyffi::to_python(false); }

}  // namespace

pyffi::PyResult<void> add_scrub_functions(pyffi::Module& module) {
  // A pattern that does not compile fails the import, never a later scrub.
  daskor::scrub::regex::build_all();
  // The definitions are static since Python holds pointers to them for the life of the functions.
  static PyMethodDef scrub_trace_def = pyffi::function_def<kScrubTrace, scrub_trace>(
      "Scrubs one trace (JSON text) at a trace level: 'generic' returns it unchanged,\n"
      "'detailed' redacts personal identifiers from every string value and checks the\n"
      "result for historical years and operator leak probes, 'full_traces' is refused.\n"
      "Returns {'trace': compact JSON text, 'level': level, 'stats': counters}.");
  static PyMethodDef scrub_traces_batch_def = pyffi::function_def<kScrubTracesBatch, scrub_traces_batch>(
      "Scrubs a list of traces (JSON texts) in one pass; returns one result dict per\n"
      "trace, each carrying the counters of the whole pass. Any failure fails the batch.");
  static PyMethodDef ner_is_configured_def = pyffi::function_def<kNerIsConfigured, ner_is_configured>(
      "Whether a named-entity model is present for 'full_traces' scrubbing; always False.");
  // Stops at the first function that cannot be added and passes its pending Python error on.
  for (PyMethodDef* def : {&scrub_trace_def, &scrub_traces_batch_def, &ner_is_configured_def})
    if (!module.add_function(def)) return pyffi::error_set();
  return {};
}

}  // namespace vistrel_core::ffi::python
