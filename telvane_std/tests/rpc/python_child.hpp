#pragma once
// Runs Python's interpreter, an independent implementation of the formats
// and protocols the RPC speaks, as a child process: the script comes on the
// command line, its output is collected.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "common/encoding.hpp"

namespace telvane_std::rpc::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

struct ChildResult {
  int exit_code = -1;
  std::string output;
};

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// `script` run with `args` as sys.argv[1:]; stderr joins the output.
inline ChildResult run_python(const std::string& script, const std::vector<std::string>& args = {}) {
  std::string command = std::string(kPython) + " -c " + shell_quote(script);
  for (const std::string& arg : args) command += " " + shell_quote(arg);
  command += " 2>&1";
  ChildResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) { return common::hex_encode(bytes); }

inline std::vector<std::uint8_t> from_hex(std::string_view hex) { return common::hex_decode(hex).value(); }

}  // namespace telvane_std::rpc::testing
