// Request heads of a given length and the ways their bytes can reach a
// server, shared by the reader's tests (which feed each part as one read)
// and the server's over loopback (which write each part once the server has
// read the one before). Plain strings only: the reader's unit compiles
// Beast on its own and takes nothing else.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace http_test {

// A request head of exactly `bytes` bytes (its request line and blank line
// included), of fields lines of `line` bytes (the last one longer), that
// declares a body of 2 bytes.
inline std::string head_of(std::size_t bytes, std::size_t line, const std::string& target = "/in") {
  std::string head = "POST " + target + " HTTP/1.1\r\nContent-Length: 2\r\n";
  for (std::size_t i = 0; head.size() + line + 2 <= bytes; ++i) {
    std::string field = fmt::format("X-F{}: ", i);
    head += field + std::string(line - field.size() - 2, 'v') + "\r\n";
  }
  // The last field's value takes up what is left.
  head.insert(head.size() - 2, std::string(bytes - 2 - head.size(), 'w'));
  return head + "\r\n";
}

inline std::vector<std::string> in_pieces(const std::string& request, std::size_t piece) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < request.size(); at += piece) parts.push_back(request.substr(at, piece));
  return parts;
}

// Each part ends one byte into a new line: a parser that consumes whole
// lines as they come then holds no more than a line at a time.
inline std::vector<std::string> one_byte_into_each_line(const std::string& request) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at = request.find("\r\n"); at != std::string::npos; at = request.find("\r\n", at + 2)) {
    const std::size_t end = std::min(at + 3, request.size());
    parts.push_back(request.substr(from, end - from));
    from = end;
  }
  if (from < request.size()) parts.push_back(request.substr(from));
  return parts;
}

// How a head's bytes arrive: a table of splits into parts.
struct HeadSplit {
  std::string name;
  std::function<std::vector<std::string>(const std::string& request, std::size_t line)> parts;
};

inline const std::vector<HeadSplit>& head_splits() {
  static const std::vector<HeadSplit> all{
      {"in one read", [](const std::string& r, std::size_t) { return std::vector<std::string>{r}; }},
      {"each read one byte into a new line",
       [](const std::string& r, std::size_t) { return one_byte_into_each_line(r); }},
      {"a line a read", [](const std::string& r, std::size_t line) { return in_pieces(r, line); }},
      {"512 bytes a read", [](const std::string& r, std::size_t) { return in_pieces(r, 512); }},
      {"a byte a read", [](const std::string& r, std::size_t) { return in_pieces(r, 1); }},
  };
  return all;
}

}  // namespace http_test
