// The text bounds of text_bounds.hpp applied to a whole record, every text
// inside it, before it is stored: the walk follows the record's declared
// member list (the list that drives its JSON form and its SQL row), into
// nested records, lists and variants, so a member added later is judged
// like the others, and a member of a type the walk does not know stops the
// build until someone says how its texts are judged. So a record one backend
// takes the other takes too, and every stored row reads back: no NUL (which
// PostgreSQL's text and jsonb cannot hold while SQLite keeps it), UTF-8
// throughout, no identifier a listing could not be asked for.
//
//   if (auto refusal = rules::record_text_refusal(goal)) ...
//   // *refusal: "meta_goal_alignment.rationale is 1000000 bytes, above the 65536 bytes free text may hold"
//
// Each text is judged by the name of the member that holds it
// (member_text_kind: identifiers up to kIdentifierMaxBytes, free text up to
// kFreeTextMaxBytes) and shown by its path ("members[2].key_id",
// "trust_domains[0]"). A JSON document member (a policy, hardware evidence,
// an unsigned envelope) is judged as free text throughout, its member names
// as identifiers, its faults shown by the member ("policy_blob holds a NUL
// byte"). A signed envelope (a member stored in directory::ExactJsonColumn)
// is kept as signed: its texts may hold anything its signature covers, an
// escaped NUL too (stored as the six characters of the escape on both
// backends), as long as it is UTF-8. A whole record may take
// kRecordTextMaxBytes of its compact JSON text as its row holds it, every
// member counted as its codec writes it: its name, texts and documents with
// their quotes and escapes, numbers, times and ids, bytes as their encoded
// text, and every bracket and separator of its lists and objects: "<Record>
// holds more than the 1048576 bytes of text a record may hold". A row hash
// member (daskor_row_hash) is the store's: it writes there the hash it
// computes over the row, kRowHashDigits hexadecimal digits, whatever the
// record carried, so the text a caller gave is neither judged nor counted
// and the digits are counted in its place.
//
// Keeps the first refusal of a text, in the record's member order; the
// whole record's size is judged once its texts pass. While the walk goes,
// what it has met (texts, documents, bytes) counts as a lower bound of that
// size, so a record far past it is refused without its text being written.
//
// Pure functions over the record; thread-safe. A RecordTextAdmission is one
// judgement's state: use it from one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "daskor/directory/exact_json_column.hpp"
#include "daskor/rules/text_bounds.hpp"

namespace daskor::rules {

inline constexpr std::size_t kRecordTextMaxBytes = 1'048'576;
// The member the store writes a row's hash in, and the hexadecimal digits
// of that hash (a SHA-256).
inline constexpr std::string_view kRowHashMember = "daskor_row_hash";
inline constexpr std::size_t kRowHashDigits = 64;

class RecordTextAdmission {
 public:
  // `record`: the name a whole-record refusal gives.
  explicit RecordTextAdmission(std::string_view record) : record_(record) {}

  // Where the walk stands while the step lives: inside a member, or an
  // element of the list it stands in.
  class [[nodiscard]] Step {
   public:
    explicit Step(RecordTextAdmission& a) : a_(&a) {}
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step() { a_->path_.pop_back(); }

   private:
    RecordTextAdmission* a_;
  };
  Step member(std::string_view name);
  Step element(std::size_t index);

  // A text of the member the walk stands in.
  void text(std::string_view value);
  // A text of the named member, outside any walk.
  void text(std::string_view member, std::string_view value);
  // A JSON document of the member the walk stands in.
  void document(const common::json::Value& value);
  // A signed envelope of the member the walk stands in, kept as signed.
  void signed_document(const common::json::Value& value);
  // A byte string of `size` bytes (no text to judge; at least as many bytes
  // of its encoded text).
  void bytes(std::size_t size);
  // The row hash member, which the record's text carries as `given` and its
  // row as the store's kRowHashDigits digits.
  void row_hash(const std::string& given);
  // The whole record's compact JSON text, as given, takes `size` bytes; its
  // row's, with the row hashes the store writes, is what is judged.
  void whole(std::size_t size);

  bool refused() const noexcept { return refusal_.has_value(); }
  // The first refusal's text, or none.
  const std::optional<std::string>& refusal() const noexcept { return refusal_; }

 private:
  struct Segment {
    std::string_view name;  // empty for an element
    std::size_t index = 0;
  };
  // The path the walk stands at, as a refusal shows it.
  std::string shown() const;
  // The member whose name gives the kind of the texts here.
  std::string_view innermost_member() const;
  // Adds `bytes` to the lower bound of the record's size; false (and the
  // refusal) once it passes the bound.
  bool counted(std::size_t bytes);
  void refuse_whole();
  void judge_document(const common::json::Value& value, bool signed_form);

  std::string_view record_;
  std::vector<Segment> path_;
  std::size_t total_ = 0;
  // The bytes the row's text takes beyond the record's as given, and those
  // it takes fewer (their row hashes' texts against the store's digits).
  std::size_t stored_more_ = 0;
  std::size_t stored_fewer_ = 0;
  std::optional<std::string> refusal_;
};

namespace record_text_walk {

template <class>
inline constexpr bool kUnknownMember = false;

template <class T>
struct Kinds {
  static constexpr bool optional = false, list = false, variant = false, bytes = false;
};
template <class T>
struct Kinds<std::optional<T>> {
  static constexpr bool optional = true, list = false, variant = false, bytes = false;
};
template <class T, class A>
struct Kinds<std::vector<T, A>> {
  static constexpr bool optional = false, list = !std::is_same_v<T, std::uint8_t>, variant = false,
                        bytes = std::is_same_v<T, std::uint8_t>;
};
template <std::size_t N>
struct Kinds<std::array<std::uint8_t, N>> {
  static constexpr bool optional = false, list = false, variant = false, bytes = true;
};
template <class... T>
struct Kinds<std::variant<T...>> {
  static constexpr bool optional = false, list = false, variant = true, bytes = false;
};

template <class M>
inline constexpr bool kHoldsNoText = std::is_arithmetic_v<M> || std::is_enum_v<M> ||
                                     std::is_same_v<M, common::UtcTime> || std::is_same_v<M, common::Uuid>;

template <class M>
void walk(RecordTextAdmission& a, const M& value);

template <class M>
void walk_signed(RecordTextAdmission& a, const M& value) {
  if constexpr (Kinds<M>::optional) {
    if (value) walk_signed(a, *value);
  } else {
    static_assert(std::is_same_v<M, common::json::Value>, "a signed envelope is a JSON value");
    a.signed_document(value);
  }
}

template <class F, class T>
void walk_field(RecordTextAdmission& a, const F& field, const T& record) {
  if (a.refused()) return;
  auto step = a.member(field.name());
  const auto& value = record.*(field.member());
  if constexpr (std::is_same_v<typename F::sql_column, directory::ExactJsonColumn>) {
    walk_signed(a, value);
  } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) {
    if (field.name() == kRowHashMember)
      a.row_hash(value);
    else
      a.text(value);
  } else {
    walk(a, value);
  }
}

template <class M>
void walk(RecordTextAdmission& a, const M& value) {
  if (a.refused()) return;
  if constexpr (std::is_same_v<M, std::string>) {
    a.text(value);
  } else if constexpr (Kinds<M>::bytes) {
    a.bytes(value.size());
  } else if constexpr (kHoldsNoText<M>) {
  } else if constexpr (Kinds<M>::optional) {
    if (value) walk(a, *value);
  } else if constexpr (Kinds<M>::list) {
    for (std::size_t i = 0; i < value.size() && !a.refused(); ++i) {
      auto step = a.element(i);
      walk(a, value[i]);
    }
  } else if constexpr (Kinds<M>::variant) {
    std::visit([&a](const auto& alternative) { walk(a, alternative); }, value);
  } else if constexpr (std::is_same_v<M, common::json::Value>) {
    a.document(value);
  } else if constexpr (common::json::IsRecord<M>) {
    std::apply([&](const auto&... field) { (walk_field(a, field, value), ...); },
               common::json::RecordOf<M>::get().fields());
  } else {
    static_assert(kUnknownMember<M>, "a member type whose texts the record text rule does not know how to judge");
  }
}

}  // namespace record_text_walk

// Why `record` may not be stored, or none.
template <class T>
std::optional<std::string> record_text_refusal(const T& record) {
  RecordTextAdmission admission(common::json::RecordOf<T>::get().name());
  record_text_walk::walk(admission, record);
  if (!admission.refused()) admission.whole(common::json::to_text(record).size());
  return admission.refusal();
}

// Why the identifiers an attestation's envelope names for the directory (its
// "dimension", the "references_attestation_id" of a structural composer),
// which the store compares in SQL, may not be stored, or none:
// "attestation_envelope.dimension holds a NUL byte". The rest of a signed
// envelope is kept as signed.
std::optional<std::string> envelope_identifier_refusal(const common::json::Value& envelope);

}  // namespace daskor::rules
