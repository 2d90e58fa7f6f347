// Attestations: one directory key's signed statement about another, the
// wrapper in which it travels, and the selection of the attestation list.
//
// Plain values that own their members; copyable. Safe from any thread like any
// value (the record descriptions are built once, on first use).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/record_codecs.hpp"
#include "common/record_float.hpp"
#include "common/record_sql.hpp"
#include "common/time.hpp"
#include "daskor/directory/exact_json_column.hpp"
#include "daskor/directory/local_attestation.hpp"
#include "daskor/directory/scrub_signature.hpp"

namespace daskor::directory {

// "federation": the default of an attestation's `tier` and `cohort_scope`.
std::string_view default_attestation_tier() noexcept;

namespace detail {

// An attestation weight: read from any JSON number; written as FloatCodec<double>
// writes it (2e+16, 1.5e-7, 1.0), the form the row hash covers; not finite as
// null.
struct WeightCodec {
  static common::json::Result<void> read(common::json::Reader& r, double& out) {
    return common::json::Codec<double>::read(r, out);
  }
  static common::json::Result<void> read(const common::json::Value& v, double& out) {
    return common::json::Codec<double>::read(v, out);
  }
  template <class W>
  static void write(W& w, double v) {
    if (!std::isfinite(v)) {
      w.null();
      return;
    }
    common::json::FloatCodec<double>::write(w, v);
  }
};

// The subject list column, the JSON array of key ids a row holds. A text
// that is no JSON, or JSON that is no array of strings, fails with the JSON
// reader's cause: as the list's own value on PostgreSQL
// (common::sql::RowReader::value_error: "subject_key_ids decode: {cause}"),
// as the mapping's conversion at position 0 on SQLite ("Conversion error
// from type Text at index: 0, {cause}").
struct SubjectKeyIdsColumn {
  using List = std::vector<std::string>;
  static common::sql::RowResult<void> bind(common::sql::RowBinder& b, std::string_view column, const List& v) {
    return common::sql::JsonColumn<List>::bind(b, column, v);
  }
  static common::sql::RowResult<void> read(common::sql::RowReader& r, std::string_view column, List& out) {
    auto text = r.read_json(column);
    if (!text) return tl::unexpected(std::move(text.error()));
    auto list = common::json::from_text<List>(*text);
    if (list) {
      out = std::move(*list);
      return {};
    }
    const std::string cause = list.error().to_string();
    // The row's mapping names this conversion at position 0.
    if (common::json::parse(*text)) return tl::unexpected(r.value_error(column, cause, 0));
    return tl::unexpected(r.mapped_conversion_error(column, cause, 0));
  }
};

}  // namespace detail

struct Attestation : ScrubSignature {
  std::string attestation_id;
  std::string attesting_key_id;
  std::string attested_key_id;
  std::string attestation_type;
  std::optional<double> weight;
  common::UtcTime asserted_at;
  std::optional<common::UtcTime> expires_at;
  common::json::Value attestation_envelope;
  // then the scrub signature (ScrubSignature)
  std::string daskor_row_hash;
  std::vector<std::string> subject_key_ids;
  std::optional<std::uint8_t> withdraws_admission_rule;
  std::string cohort_scope{default_attestation_tier()};
  std::string tier{default_attestation_tier()};
  std::optional<common::UtcTime> promoted_at;

  // The local-tier row for `input`: signature fields left empty (the
  // signature is deferred), asserted and scrub time both `now`, and an empty
  // row hash for the caller to fill.
  static Attestation from_local_input(LocalAttestationInput input, std::string attestation_id, common::UtcTime now);

  // The record as a JSON object value with exactly the members of its text form.
  common::json::Value to_row_value() const;

  static const auto& json_record() {
    using namespace common::json;
    using A = Attestation;
    constexpr auto is_default_tier = [](const std::string& s) { return s == default_attestation_tier(); };
    static const auto r = record<A>(
        "Attestation", field("attestation_id", &A::attestation_id), field("attesting_key_id", &A::attesting_key_id),
        field("attested_key_id", &A::attested_key_id), field("attestation_type", &A::attestation_type),
        field<OptionalOf<detail::WeightCodec, double>>("weight", &A::weight), field("asserted_at", &A::asserted_at),
        field("expires_at", &A::expires_at),
        field("attestation_envelope", &A::attestation_envelope).column_codec<ExactJsonColumn>(),
        scrub_signature_members<A>(), field("daskor_row_hash", &A::daskor_row_hash),
        field("subject_key_ids", &A::subject_key_ids)
            .with_default({})
            .omit_if([](const std::vector<std::string>& v) { return v.empty(); })
            .column_codec<detail::SubjectKeyIdsColumn>(),
        field("withdraws_admission_rule", &A::withdraws_admission_rule),
        field("cohort_scope", &A::cohort_scope)
            .with_default(std::string(default_attestation_tier()))
            .omit_if(is_default_tier),
        field("tier", &A::tier).with_default(std::string(default_attestation_tier())).omit_if(is_default_tier),
        field("promoted_at", &A::promoted_at));
    return r;
  }
  friend bool operator==(const Attestation&, const Attestation&) = default;
};

// The attestation's daskor_row_hash (see row_hash_key).
std::string row_hash_attestation(const Attestation& attestation);

struct SignedAttestation {
  Attestation attestation;

  static const auto& json_record() {
    using namespace common::json;
    static const auto r =
        record<SignedAttestation>("SignedAttestation", field("attestation", &SignedAttestation::attestation));
    return r;
  }
  friend bool operator==(const SignedAttestation&, const SignedAttestation&) = default;
};

// The selection of the attestation list; read only. Every key may be left
// out of the object form, while the array form must hold at least the first
// four elements (each may be null).
struct AttestationFilter {
  std::optional<std::string> attesting_key_id;
  std::optional<std::string> attested_key_id;
  std::optional<std::string> attestation_type;
  std::optional<bool> pqc_completed;
  std::vector<std::string> dimension_prefixes;
  std::optional<common::UtcTime> valid_at;
  std::optional<double> confidence_floor;
  std::optional<std::string> subject_key_id;

  friend bool operator==(const AttestationFilter&, const AttestationFilter&) = default;
};

namespace detail {

// Reads null as none like OptionalOf, but is not optional to the record: in
// the array form the element may be null and may not be left off.
template <class M>
struct NullableElement {
  using Optional = common::json::OptionalOf<common::json::Codec<M>, M>;
  static common::json::Result<void> read(common::json::Reader& r, std::optional<M>& out) {
    return Optional::read(r, out);
  }
  static common::json::Result<void> read(const common::json::Value& v, std::optional<M>& out) {
    return Optional::read(v, out);
  }
  template <class W>
  static void write(W& w, const std::optional<M>& v) {
    Optional::write(w, v);
  }
};

// The filter's two descriptions: every field optional (object form), and
// the first four positions required (array form).
template <bool ArrayForm>
const auto& attestation_filter_record() {
  using namespace common::json;
  using F = AttestationFilter;
  auto leading = [](std::string_view name, auto member) {
    using M = typename std::decay_t<decltype(std::declval<F&>().*member)>::value_type;
    if constexpr (ArrayForm)
      return field<NullableElement<M>>(name, member);
    else
      return field(name, member);
  };
  static const auto r =
      record<F>("AttestationFilter", leading("attesting_key_id", &F::attesting_key_id),
                leading("attested_key_id", &F::attested_key_id), leading("attestation_type", &F::attestation_type),
                leading("pqc_completed", &F::pqc_completed),
                field("dimension_prefixes", &F::dimension_prefixes).with_default({}), field("valid_at", &F::valid_at),
                field("confidence_floor", &F::confidence_floor), field("subject_key_id", &F::subject_key_id));
  return r;
}

}  // namespace detail

}  // namespace daskor::directory

template <>
struct common::json::Codec<daskor::directory::AttestationFilter> {
  using F = daskor::directory::AttestationFilter;

  static Result<void> read(Reader& r, F& out) {
    auto t = r.peek();
    if (!t) return tl::unexpected(std::move(t.error()));
    if (*t == Token::array) return daskor::directory::detail::attestation_filter_record<true>().read(r, out);
    return daskor::directory::detail::attestation_filter_record<false>().read(r, out);
  }
  static Result<void> read(const Value& v, F& out) {
    if (v.is_array()) return daskor::directory::detail::attestation_filter_record<true>().read(v, out);
    return daskor::directory::detail::attestation_filter_record<false>().read(v, out);
  }
};

// The JSON codecs of these records are compiled once, in the library.
extern template struct common::json::RecordCodec<daskor::directory::Attestation>;
extern template struct common::json::RecordCodec<daskor::directory::SignedAttestation>;
// Their rows, likewise.
extern template struct common::sql::RowMapping<daskor::directory::Attestation>;
