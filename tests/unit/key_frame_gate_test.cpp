#include "camera/kept_group.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each step: 'K' a key frame, 'p' another packet, '!' a skip ahead; the packets that pass.
std::string passed(const std::string& steps) {
  KeyFrameGate gate;
  std::string out;
  for (char step : steps) {
    if (step == '!')
      gate.skipAhead();
    else if (gate.admits(step == 'K'))
      out += step;
  }
  return out;
}

TEST(KeyFrameGate, PacketsPassFromAKeyFrameOnAndAgainAfterASkipFromTheNext) {
  struct Case {
    std::string steps;
    std::string passed;
  } cases[] = {
      {"ppKpp", "Kpp"},          // a reader joins at a key frame
      {"Kp!ppKp", "KpKp"},       // dropped what waited: the rest up to the next key frame goes too
      {"Kp!Kp", "KpKp"},         // a key frame right after the skip passes
      {"Kp!!pK!KKp", "KpKKKp"},  // skips add up to one; each key frame passes
  };
  for (const Case& c : cases) EXPECT_EQ(passed(c.steps), c.passed) << c.steps;
}

TEST(KeyFrameGate, WaitingUntilAKeyFramePasses) {
  KeyFrameGate gate;
  EXPECT_TRUE(gate.waiting());
  gate.admits(false);
  EXPECT_TRUE(gate.waiting());
  gate.admits(true);
  EXPECT_FALSE(gate.waiting());
  gate.skipAhead();
  EXPECT_TRUE(gate.waiting());
}

}  // namespace
