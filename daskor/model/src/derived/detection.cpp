/*
 * Writes a list of detection events, of either of two kinds, as the text of one JSON array through
 * a shared template; an empty list gives an empty array.
 */
#include "daskor/derived/detection.hpp"

namespace daskor::derived {

namespace {
template <class T>
std::string list_text(std::span<const T> items) {
  std::string out;
  common::json::Writer w(out);
  w.begin_array();
  for (const T& item : items) common::json::write(w, item);
  w.end_array();
  return out;
}
}  // namespace

std::string WendrilDetectionEvent::list_to_json_text(std::span<const WendrilDetectionEvent> events) {
  return list_text(events);
}

std::string DetectionEvent::list_to_json_text(std::span<const DetectionEvent> events) { return list_text(events); }

}  // namespace daskor::derived
