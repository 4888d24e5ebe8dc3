// A small reader of the Prometheus text format for tests: families with their help text, type and
// samples, so tests check what a scraper would see without comparing whole texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::utils::metrics::testing {

using Labels = std::map<std::string, std::string>;

struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

struct Family {
  std::string help;
  std::string type;
  std::vector<Sample> samples;

  // The value of the one sample with this name and exactly these labels.
  std::optional<double> Value(const std::string& name, const Labels& labels) const {
    std::optional<double> found;
    for (const Sample& s : samples) {
      if (s.name != name || s.labels != labels) continue;
      EXPECT_FALSE(found.has_value()) << "sample " << name << " appears twice";
      found = s.value;
    }
    return found;
  }
};

struct Exposition {
  std::map<std::string, Family> families;
  std::vector<std::string> order;  // family names as they appear
};

inline Labels ParseLabels(std::string_view& rest) {
  Labels labels;
  rest.remove_prefix(1);  // '{'
  while (!rest.empty() && rest.front() != '}') {
    const size_t eq = rest.find("=\"");
    std::string name(rest.substr(0, eq));
    rest.remove_prefix(eq + 2);
    std::string value;
    while (!rest.empty() && rest.front() != '"') {
      if (rest.front() == '\\' && rest.size() > 1) {
        rest.remove_prefix(1);
        value += rest.front() == 'n' ? '\n' : rest.front();
      } else {
        value += rest.front();
      }
      rest.remove_prefix(1);
    }
    rest.remove_prefix(1);  // closing quote
    if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
    labels[name] = value;
  }
  rest.remove_prefix(1);  // '}'
  return labels;
}

// Every sample must follow its family's "# TYPE" line; anything else malformed fails the test.
inline Exposition ParseExposition(const std::string& text) {
  Exposition out;
  std::istringstream in(text);
  std::string line;
  std::string current;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      const std::string_view body = std::string_view(line).substr(7);
      const size_t space = body.find(' ');
      std::string name(body.substr(0, space));
      std::string rest(space == std::string_view::npos ? "" : body.substr(space + 1));
      if (!out.families.contains(name)) out.order.push_back(name);
      (line[2] == 'H' ? out.families[name].help : out.families[name].type) = rest;
      current = name;
      continue;
    }
    std::string_view rest(line);
    Sample s;
    const size_t end = rest.find_first_of("{ ");
    s.name = std::string(rest.substr(0, end));
    rest.remove_prefix(end);
    if (rest.front() == '{') s.labels = ParseLabels(rest);
    const std::string value(rest.substr(1));
    char* parsed_end = nullptr;
    s.value = std::strtod(value.c_str(), &parsed_end);
    EXPECT_EQ(*parsed_end, '\0') << "bad sample line: " << line;
    EXPECT_TRUE(!current.empty() && s.name.rfind(current, 0) == 0) << "sample outside its family: " << line;
    if (!current.empty()) out.families[current].samples.push_back(std::move(s));
  }
  return out;
}

}  // namespace quarvel::utils::metrics::testing
