// The JSON codecs of the records below, compiled here once for every user
// of the headers (which declare them extern).
#include "daskor/read/analytics_filters.hpp"
#include "daskor/read/analytics_records.hpp"
#include "daskor/read/detection_query.hpp"
#include "daskor/read/directory_filters.hpp"
#include "daskor/read/llm_call_query.hpp"
#include "daskor/read/scoring.hpp"
#include "daskor/read/task_query.hpp"
#include "daskor/read/time_window.hpp"
#include "daskor/read/trace_query.hpp"

// Explicit instantiation needs the complete record type, hence the includes above. A record whose
// header declares its codec extern needs one matching definition in the program: without it, uses
// can fail to link, and a second one breaks the one-definition rule.
template struct common::json::RecordCodec<daskor::read::CorpusShapeFilter>;
template struct common::json::RecordCodec<daskor::read::RepositoryFilter>;
// This codec also reads a JSON array by position, as the tests show, so reordering the record's
// fields changes what such an array means.
template struct common::json::RecordCodec<daskor::read::EventFilterJson>;
template struct common::json::RecordCodec<daskor::read::WendrilEventFilterJson>;
template struct common::json::RecordCodec<daskor::read::ConformityAggregateQuery>;
template struct common::json::RecordCodec<daskor::read::DetectionEventsQuery>;
template struct common::json::RecordCodec<daskor::read::ScoresQuery>;
template struct common::json::RecordCodec<daskor::read::FederationKeyFilter>;
template struct common::json::RecordCodec<daskor::read::RevocationFilter>;
template struct common::json::RecordCodec<daskor::read::FederationDirectoryFilter>;
// The wire forms are decoded with their enumeration names still as text;
// TrustFilterWire::to_filter resolves those names afterwards, and so does its goals counterpart.
template struct common::json::RecordCodec<daskor::read::TrustFilterWire>;
template struct common::json::RecordCodec<daskor::read::GoalsFilterWire>;
template struct common::json::RecordCodec<daskor::read::LlmCallFilter>;
// The version and the Postgres index range are checked by LlmCallCursor::check, a separate step
// from decoding.
template struct common::json::RecordCodec<daskor::read::LlmCallCursor>;
template struct common::json::RecordCodec<daskor::read::TemporalDriftRow>;
template struct common::json::RecordCodec<daskor::read::OverrideRateRow>;
template struct common::json::RecordCodec<daskor::read::DivergenceRow>;
template struct common::json::RecordCodec<daskor::read::HashChainGap>;
template struct common::json::RecordCodec<daskor::read::TaskFilter>;
template struct common::json::RecordCodec<daskor::read::TimeWindow>;
template struct common::json::RecordCodec<daskor::read::TraceFilter>;
template struct common::json::RecordCodec<daskor::read::AuditChainAggregate>;
template struct common::json::RecordCodec<daskor::read::ScoringFactorAggregate>;
