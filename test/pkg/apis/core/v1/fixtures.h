// Golden JSON documents under testdata/.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "test/support/test_paths.h"

namespace quarvel::apis::core::v1::testing {

// The text is read whole and then parsed. A fixture that cannot be opened records a test failure,
// but the empty text still reaches the parser, which throws.
inline nlohmann::json ReadFixture(const std::string& name) {
  std::ifstream in(std::string(QUARVEL_V1_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << "cannot open fixture " << name;
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

}  // namespace quarvel::apis::core::v1::testing
