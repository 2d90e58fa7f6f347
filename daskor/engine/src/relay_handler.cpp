#include "daskor/engine/relay_handler.hpp"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "daskor/engine/engine_cell.hpp"
#include "daskor/engine/in_process_ingest.hpp"

namespace daskor::engine {

namespace {

constexpr std::string_view kTarget = "vistrel_core::role::handler";

// The peer as a debug rendering shows a text: quoted, with escapes.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::uint32_t low_32_bits(std::uint64_t count) { return static_cast<std::uint32_t>(count & 0xFFFF'FFFFu); }

}  // namespace

std::string RelayBatchAck::to_json() const {
  return fmt::format(R"({{"trace_events_inserted":{},"trace_llm_calls_inserted":{},"deduplicated":{}}})",
                     trace_events_inserted, trace_llm_calls_inserted, deduplicated);
}

std::string HandlerError::message() const { return common::case_message(*this); }

common::Task<RelayHandlerResult> VistrelCoreHandler::handle(trace::BatchEnvelope batch,
                                                            RelayCallContext context) const {
  // The pipeline reads exactly what the typed batch holds, in the writer's
  // member order; the bytes that arrived are not kept.
  std::string body;
  try {
    body = batch.to_json_text();
  } catch (const std::exception& e) {
    co_return tl::unexpected(
        HandlerError(HandlerError::SchemaInvalid{fmt::format("re-serialize AccordEventsBatch: {}", e.what())}));
  }
  batch = trace::BatchEnvelope();  // the body carries it from here on

  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  // A peer's batch is scrubbed like a local one: a careless peer's personal
  // data must not be stored as it was sent.
  auto summary = co_await ingest_with_scrubber(engine_, bytes, engine_->scrubber());
  if (!summary) co_return tl::unexpected(HandlerError(HandlerError::Daskor{summary.error().message()}));

  VLOG_DEBUG(kTarget,
             {{"peer", debug_quoted(context.sender_key_id)},
              {"envelopes", summary->envelopes_processed},
              {"trace_events", summary->trace_events_inserted},
              {"llm_calls", summary->trace_llm_calls_inserted},
              {"deduplicated", summary->trace_events_conflicted}},
             "relay persisted AccordEventsBatch");
  co_return RelayBatchAck{low_32_bits(summary->trace_events_inserted), low_32_bits(summary->trace_llm_calls_inserted),
                          low_32_bits(summary->trace_events_conflicted)};
}

}  // namespace daskor::engine
