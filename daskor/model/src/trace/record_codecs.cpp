// The JSON codecs of the records below, compiled here once for every user
// of the headers (which declare them extern).
#include "daskor/trace/batch.hpp"
#include "daskor/trace/complete_trace.hpp"
#include "daskor/trace/deployment.hpp"
#include "daskor/trace/scope.hpp"

// BatchEvent has no line here because its codec is written by hand in batch.cpp; the types below
// use the generic record codec.
template struct common::json::RecordCodec<daskor::trace::BatchEnvelope>;
template struct common::json::RecordCodec<daskor::trace::TraceComponent>;
template struct common::json::RecordCodec<daskor::trace::CompleteTrace>;
template struct common::json::RecordCodec<daskor::trace::DeploymentProfile>;
template struct common::json::RecordCodec<daskor::trace::DeclaredCohortAxes>;
template struct common::json::RecordCodec<daskor::trace::CorrelationMetadata>;
// This Cohort and the one in key_boundary_scope are different types that share a name, so each
// needs its own instantiation.
template struct common::json::RecordCodec<daskor::trace::cohort_scope::Cohort>;
template struct common::json::RecordCodec<daskor::trace::key_boundary_scope::Tenant>;
template struct common::json::RecordCodec<daskor::trace::key_boundary_scope::Channel>;
template struct common::json::RecordCodec<daskor::trace::key_boundary_scope::Cohort>;
template struct common::json::RecordCodec<daskor::trace::key_boundary_scope::DataClass>;
