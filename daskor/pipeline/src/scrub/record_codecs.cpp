// The JSON codecs of the records below, compiled here once for every user
// of the headers (which declare them extern).
#include "daskor/scrub/classification.hpp"

template struct common::json::RecordCodec<daskor::scrub::LearningState>;
template struct common::json::RecordCodec<daskor::scrub::match_address::BatchComponent>;
template struct common::json::RecordCodec<daskor::scrub::match_address::InlineText>;
template struct common::json::RecordCodec<daskor::scrub::ContentClassMatch>;
