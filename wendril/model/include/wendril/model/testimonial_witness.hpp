// A testimonial witness: a small statement that an issuer attaches to an
// envelope (what kind of testimony, the testimony as free JSON, who issued it
// and when). It travels as the envelope's optional `testimonial_witness`
// member and is covered by the envelope's signatures like every other member.
//
// JSON form: {"kind":...,"payload":...,"issuer_key_id":...,"issued_at":...},
// compact, members in that order. Reading takes the members in any order,
// skips unknown ones, refuses a repeated one, and also takes an array of the
// four values. `payload` is a JSON value: numbers keep their digits ("1.50"
// stays "1.50"), objects are written sorted by member name. `issued_at` is
// read with any UTC offset and written in UTC with "Z".
//
// A plain value that owns its data; thread-safe as a value.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_error.hpp"
#include "common/time.hpp"

namespace wendril::model {

// The testimony, held as its JSON text and made a value only when one is
// asked for (value(), writing, an envelope's JSON value). An envelope read
// from a peer keeps its witness's payload as the text it came in, checked
// but not built, as it keeps its body: until its signer is known, it costs
// no more than its bytes. Two payloads are equal when they hold equal values.
class WitnessPayload {
 public:
  WitnessPayload() = default;  // null
  // The value's compact text. Implicit: a payload is any JSON value.
  WitnessPayload(const common::json::Value& value);  // NOLINT(google-explicit-constructor)
  // `text` must be one well-formed JSON value (blanks around it allowed)
  // that repeats no name in any object: the reader's check of it.
  static WitnessPayload from_checked_text(std::string text);

  const std::string& text() const noexcept { return text_; }
  // Fails only for a text nested deeper than 127 levels of its own, which no
  // envelope that read_envelope returned holds.
  common::json::Result<common::json::Value> value() const;

  friend bool operator==(const WitnessPayload& a, const WitnessPayload& b);

 private:
  std::string text_ = "null";
};

struct TestimonialWitness {
  std::string kind;
  WitnessPayload payload;
  std::string issuer_key_id;
  common::UtcTime issued_at;

  friend bool operator==(const TestimonialWitness&, const TestimonialWitness&) = default;
};

// One witness from JSON text: blanks may surround it, nothing else may
// follow. A name repeated inside `payload` keeps its last value here; inside
// an envelope, a signed document, it is refused (envelope.hpp).
common::json::Result<TestimonialWitness> read_testimonial_witness(std::string_view text);
std::string write_testimonial_witness(const TestimonialWitness& witness);
common::json::Value testimonial_witness_to_value(const TestimonialWitness& witness);

}  // namespace wendril::model
