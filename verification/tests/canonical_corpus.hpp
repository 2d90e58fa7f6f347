// Runs a corpus script of verification/tests/data with Python and splits its
// output: one case a line, the source text and the expected form split at
// the first tab.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

struct CorpusCase {
  std::string source;
  std::string expected;
};

// A failed run or a malformed line fails the test and ends the list early.
inline std::vector<CorpusCase> corpus_cases(std::string_view script_name, std::string_view arguments) {
  const std::string script = std::string(VISTREL_SOURCE_DIR) + "/verification/tests/data/" + std::string(script_name);
  const std::string command = "/usr/bin/python3 -B '" + script + "' " + std::string(arguments);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string corpus;
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;) corpus.append(buf, n);
  if (pclose(pipe.release()) != 0) {
    ADD_FAILURE() << "failed: " << command;
    return {};
  }

  std::vector<CorpusCase> cases;
  for (std::size_t pos = 0; pos < corpus.size();) {
    const std::size_t eol = corpus.find('\n', pos);
    const std::string_view line(corpus.data() + pos, (eol == std::string::npos ? corpus.size() : eol) - pos);
    pos = eol == std::string::npos ? corpus.size() : eol + 1;
    const std::size_t tab = line.find('\t');
    if (eol == std::string::npos || tab == std::string_view::npos) {
      ADD_FAILURE() << "malformed corpus line: " << line;
      break;
    }
    cases.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
  }
  return cases;
}
