#include "daskor/rules/record_texts.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace daskor::rules {

namespace {

// What a value's JSON text adds around its content.
constexpr std::size_t kQuotes = 2;
constexpr std::size_t kBrackets = 2;
constexpr std::size_t kColon = 1;

}  // namespace

RecordTextAdmission::Step RecordTextAdmission::member(std::string_view name) {
  path_.push_back(Segment{name, 0});
  return Step(*this);
}

RecordTextAdmission::Step RecordTextAdmission::element(std::size_t index) {
  path_.push_back(Segment{{}, index});
  return Step(*this);
}

std::string RecordTextAdmission::shown() const {
  std::string out;
  for (const Segment& s : path_) {
    if (s.name.empty()) {
      out += fmt::format("[{}]", s.index);
      continue;
    }
    if (!out.empty()) out += '.';
    out += s.name;
  }
  return out;
}

std::string_view RecordTextAdmission::innermost_member() const {
  for (auto it = path_.rbegin(); it != path_.rend(); ++it)
    if (!it->name.empty()) return it->name;
  return {};
}

bool RecordTextAdmission::counted(std::size_t bytes) {
  total_ += bytes;
  if (total_ <= kRecordTextMaxBytes) return true;
  refuse_whole();
  return false;
}

void RecordTextAdmission::refuse_whole() {
  refusal_ = fmt::format("{} holds more than the {} bytes of text a record may hold", record_, kRecordTextMaxBytes);
}

void RecordTextAdmission::text(std::string_view value) {
  if (refused()) return;
  if (auto fault = text_fault(value, member_text_kind(innermost_member())))
    refusal_ = describe_text_fault(shown(), value.size(), *fault);
  else
    counted(value.size() + kQuotes);
}

void RecordTextAdmission::text(std::string_view member_name, std::string_view value) {
  auto step = member(member_name);
  text(value);
}

void RecordTextAdmission::bytes(std::size_t size) {
  if (!refused()) counted(size);
}

void RecordTextAdmission::row_hash(const std::string& given) {
  if (refused()) return;
  const std::size_t stored = kRowHashDigits + kQuotes;
  const std::size_t written = common::json::to_text(given).size();
  if (written < stored)
    stored_more_ += stored - written;
  else
    stored_fewer_ += written - stored;
  counted(stored);
}

void RecordTextAdmission::whole(std::size_t size) {
  if (!refused() && size + stored_more_ - stored_fewer_ > kRecordTextMaxBytes) refuse_whole();
}

void RecordTextAdmission::document(const common::json::Value& value) { judge_document(value, false); }

void RecordTextAdmission::signed_document(const common::json::Value& value) { judge_document(value, true); }

void RecordTextAdmission::judge_document(const common::json::Value& value, bool signed_form) {
  if (refused()) return;
  // A signed text is kept as it was signed, so long as a text column can
  // hold it; any other is free text, its member names identifiers.
  auto judge = [&](std::string_view text, TextKind kind, std::string_view what, std::size_t punctuation) {
    std::optional<TextFault> fault;
    if (!signed_form)
      fault = text_fault(text, kind);
    else if (!common::utf8::is_valid(text))
      fault = TextFault{TextFault::Reason::not_utf8};
    if (!fault) return counted(text.size() + punctuation);
    if (fault->reason == TextFault::Reason::too_long)
      refusal_ = fmt::format("{} holds {} of {} bytes, above the {} bytes {} may hold", shown(), what, text.size(),
                             fault->bound, fault->holder);
    else
      refusal_ = describe_text_fault(shown(), text.size(), *fault);
    return false;
  };
  // Depth-first over an explicit stack: a document's nesting is bounded by
  // its reader, not by this walk. Each value counts what its compact JSON
  // text takes, escapes aside: a text its quotes, a member its name, quotes
  // and colon, a list or an object its brackets and the separators between
  // its values. So the count never passes what the document takes in the
  // record's text, whose escapes the whole record's size counts.
  auto separated = [](std::size_t values) { return kBrackets + (values > 0 ? values - 1 : 0); };
  std::vector<const common::json::Value*> pending{&value};
  while (!pending.empty()) {
    const common::json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      if (!judge(v->as_string(), TextKind::free_text, "a text", kQuotes)) return;
    } else if (v->is_number()) {
      if (!counted(v->number_text().size())) return;
    } else if (const auto* array = v->if_array()) {
      if (!counted(separated(array->size()))) return;
      // Pushed last to first, so that texts are met in document order.
      for (auto it = array->rbegin(); it != array->rend(); ++it) pending.push_back(&*it);
    } else if (const auto* object = v->if_object()) {
      if (!counted(separated(object->members().size()))) return;
      for (const auto& m : *object)
        if (!judge(m.name, TextKind::identifier, "a member name", kQuotes + kColon)) return;
      for (auto it = object->members().rbegin(); it != object->members().rend(); ++it) pending.push_back(&it->value);
    } else if (!counted(v->is_null() || *v->if_bool() ? 4 : 5)) {  // null, true, false
      return;
    }
  }
}

std::optional<std::string> envelope_identifier_refusal(const common::json::Value& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  RecordTextAdmission admission("attestation_envelope");
  auto in_envelope = admission.member("attestation_envelope");
  for (std::string_view name : {"dimension", "references_attestation_id"})
    if (const auto* v = envelope.as_object().find(name); v != nullptr && v->is_string())
      admission.text(name, v->as_string());
  return admission.refusal();
}

}  // namespace daskor::rules
