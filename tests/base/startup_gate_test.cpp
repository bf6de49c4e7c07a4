#include <array>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Startup.h"

namespace ostrelda {
namespace {

std::vector<std::string> g_asOrder;  // written by the steps, which the gate runs one at a time

void stepA() { g_asOrder.push_back("a"); }
void stepB() {
  g_asOrder.push_back("b");
  throw std::runtime_error("boom");
}
void stepC() { g_asOrder.push_back("c"); }
void stepD() { g_asOrder.push_back("d"); }

TEST(StartupGate, runsEachStepOnceInOrderAndKeepsTheFirstFailure) {
  constexpr std::array<StartupStep, 4> kSteps = {{{"a", stepA}, {"b", stepB}, {"none", nullptr}, {"c", stepC}}};
  constexpr std::array<StartupStep, 1> kOther = {{{"d", stepD}}};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { runStartupOnce(kSteps); });
  for (auto& t : threads) t.join();
  runStartupOnce(kOther);  // the steps of a later call are ignored

  // The list ran once; a throwing step is reported and the later steps still ran.
  EXPECT_EQ(g_asOrder, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(startupFailure().text(), "Driver start-up failed: b: boom");
}

}  // namespace
}  // namespace ostrelda
