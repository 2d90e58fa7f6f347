// A testimonial witness: a small statement that an issuer attaches to an
// envelope (what kind of testimony, the testimony as free JSON, who issued it
// and when). It travels as the envelope's optional `testimonial_witness`
// member and is covered by the envelope's signatures like every other member.
//
// JSON form: {"kind":...,"payload":...,"issuer_key_id":...,"issued_at":...},
// compact, members in that order. Reading takes the members in any order,
// skips unknown ones, refuses a repeated one, and also takes an array of the
// four values. `payload` is kept as a JSON value: numbers keep their digits
// ("1.50" stays "1.50"), objects are held sorted by member name and written
// so. `issued_at` is read with any UTC offset and written in UTC with "Z".
//
// A plain value that owns its data; thread-safe as a value.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_error.hpp"
#include "common/time.hpp"

namespace wendril::model {

struct TestimonialWitness {
  std::string kind;
  common::json::Value payload;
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
