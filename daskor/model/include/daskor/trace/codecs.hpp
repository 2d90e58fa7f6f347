// JSON codecs of the small values a trace batch carries: the three
// enumerations, the schema version and the two kinds of timestamp. Records
// name them in their field lists (complete_trace.hpp, batch.hpp).
//
// Stateless codecs; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/export.hpp"
#include "common/record.hpp"
#include "daskor/trace/kinds.hpp"
#include "daskor/trace/schema_version.hpp"
#include "daskor/trace/timestamp.hpp"

namespace daskor::trace {

// How a reader in memory treats a level written as {"name": {}}: the members
// of a batch event are buffered before they are read, and a buffered unit
// value may also stand as an empty object; a document read as a whole tree
// has no such form.
enum class UnitForm : std::uint8_t { null_only, null_or_empty_object };

namespace codec_detail {

common::json::Result<void> resolve_trace_level(void* out, std::string_view name);

// A unit variant's name from memory; `unit` says whether {"name": {}} counts.
common::json::Result<void> read_variant_name(const common::json::Value& v, common::json::detail::NameResolver resolve,
                                             void* out, UnitForm unit);

}  // namespace codec_detail

// TraceLevel, strictly by name. `Unit` says how a one-member object form is
// read from memory (see UnitForm); from text a buffered reader decides.
template <UnitForm Unit>
struct TraceLevelCodecT {
  static common::json::Result<void> read(common::json::Reader& r, TraceLevel& out) {
    return common::json::detail::read_variant_name(r, &codec_detail::resolve_trace_level, &out);
  }
  static common::json::Result<void> read(const common::json::Value& v, TraceLevel& out) {
    return codec_detail::read_variant_name(v, &codec_detail::resolve_trace_level, &out, Unit);
  }
  template <class W>
  static void write(W& w, TraceLevel v) {
    w.string(as_str(v));
  }
};

// The envelope's own level (a whole document, never buffered).
using TraceLevelCodec = TraceLevelCodecT<UnitForm::null_only>;
// Levels inside a batch event: the event's and its trace's.
using BufferedTraceLevelCodec = TraceLevelCodecT<UnitForm::null_or_empty_object>;

// Step and event kinds: never refused for their name; a name outside the list
// is kept and written back as it came.
template <class E>
struct LenientKindCodec {
  static common::json::Result<void> read(common::json::Reader& r, Lenient<E>& out) {
    return common::json::detail::read_variant_name(r, &resolve, &out);
  }
  // Kinds stand only inside traces, which are read from an event's buffered members.
  static common::json::Result<void> read(const common::json::Value& v, Lenient<E>& out) {
    return codec_detail::read_variant_name(v, &resolve, &out, UnitForm::null_or_empty_object);
  }
  template <class W>
  static void write(W& w, const Lenient<E>& v) {
    w.string(v.wire_name());
  }

 private:
  static common::json::Result<void> resolve(void* out, std::string_view name) {
    *static_cast<Lenient<E>*>(out) = Lenient<E>::from_wire_name(name);
    return {};
  }
};

namespace codec_detail {
// Every text is a version, so this never fails.
inline common::json::Result<TraceSchemaVersion> decode_schema_version(std::string_view s) {
  return intern_trace_schema_version(s);
}
inline std::string_view encode_schema_version(const TraceSchemaVersion& v) { return v.text(); }
}  // namespace codec_detail

// Any text; null and every other kind are refused ("a string").
using SchemaVersionCodec = common::json::StringCodec<TraceSchemaVersion, &codec_detail::decode_schema_version,
                                                     &codec_detail::encode_schema_version>;

// Strict RFC 3339, kept with its text.
using TraceTimestampCodec = common::json::StringCodec<WireTimestamp, &read_trace_timestamp, &write_trace_timestamp>;

// Relaxed RFC 3339, held as the UTC instant.
using BatchTimeCodec = common::json::StringCodec<common::UtcTime, &read_batch_time, &write_batch_time>;

}  // namespace daskor::trace

template <>
struct common::json::Codec<daskor::trace::ComponentKind>
    : daskor::trace::LenientKindCodec<daskor::trace::ComponentType> {};
template <>
struct common::json::Codec<daskor::trace::EventKind>
    : daskor::trace::LenientKindCodec<daskor::trace::ReasoningEventType> {};
