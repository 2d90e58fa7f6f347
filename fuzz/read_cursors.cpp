// What the read side takes from callers: the listing cursors handed back
// between pages, the cursor argument, and the URL query strings of the
// detection and scoring routes. Cursors must survive the round trip of
// support.hpp (queries, read from strings and written with numbers, only
// agree between their text and tree readers); decoded pairs that are text
// make a JSON object, and a query never passes on bytes that are not text; a cursor's gate accepts exactly the current
// version and never fails on a cursor handed out by the listing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "daskor/read/detection_query.hpp"
#include "daskor/read/directory_filters.hpp"
#include "daskor/read/llm_call_query.hpp"
#include "daskor/read/paging.hpp"
#include "daskor/read/task_query.hpp"
#include "daskor/read/trace_query.hpp"
#include "support.hpp"

namespace {

using namespace daskor::read;

template <class Cursor>
void keyset_cursor(std::string_view text) {
  auto argument = read_cursor_argument<Cursor>(text);
  auto cursor = fuzz::read_record<Cursor>(text);
  fuzz::require(argument.has_value() == cursor.has_value(), "cursor argument and cursor reader disagree");
  if (!cursor) return;
  for (const Backend backend : {Backend::sqlite, Backend::postgres}) {
    fuzz::require(cursor->check_version(backend).has_value() == (cursor->version == kCursorVersion),
                  "cursor gate and version disagree", cursor->version);
    const auto handed_out = Cursor::after(cursor->last_at, cursor->last_id);
    fuzz::require(handed_out.check_version(backend).has_value(), "a cursor handed out fails its own gate");
  }
}

void llm_call_cursor(std::string_view text) {
  auto cursor = fuzz::read_record<LlmCallCursor>(text);
  if (!cursor) return;
  for (const Backend backend : {Backend::sqlite, Backend::postgres}) (void)cursor->check(backend);
}

template <class Query>
void query_string(std::string_view text) {
  const QueryPairs pairs = decode_query_string(text);
  const std::string json = query_pairs_to_json(pairs);
  bool all_text = true;
  for (const auto& [key, value] : pairs)
    all_text = all_text && common::utf8::is_valid(key) && common::utf8::is_valid(value);
  if (all_text) {
    auto parsed = common::json::parse(json);
    fuzz::require(parsed && parsed->is_object(), "query pairs do not make a JSON object", json);
  }
  auto query = read_query<Query>(pairs);
  if (!query) {
    (void)query_rejection_body(query.error());
    return;
  }
  // Undecodable bytes are refused, never passed on.
  fuzz::require(common::utf8::is_valid(common::json::to_text(*query)), "a query passes on bytes that are not text");
  fuzz::read_only_record<Query>(json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::select(data, size, 9);
  if (!input) return 0;
  switch (input->reader) {
    case 0: keyset_cursor<TaskCursor>(input->text); break;
    case 1: keyset_cursor<TraceCursor>(input->text); break;
    case 2: keyset_cursor<FederationKeyCursor>(input->text); break;
    case 3: keyset_cursor<AttestationCursor>(input->text); break;
    case 4: keyset_cursor<RevocationCursor>(input->text); break;
    case 5: llm_call_cursor(input->text); break;
    case 6: query_string<DetectionEventsQuery>(input->text); break;
    case 7: query_string<ScoresQuery>(input->text); break;
    default: query_string<ConformityAggregateQuery>(input->text); break;
  }
  return 0;
}
