#pragma once
// What the view-model tests share: the main run loop on the test's thread,
// scripted prompts that answer the first button, a local time zone set for
// the test, and a clock fixed at a local date and time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/prompts/prompts.h"
#include "platform/runloop/main_executor.h"

namespace quarn::disk::testing {

// Sets TZ for its lifetime.
class TimeZone {
public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

private:
  std::optional<std::string> old_;
};

// The instant of a local date and time in the current time zone.
inline std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&fields));
}

class PromptingTest : public ::testing::Test {
protected:
  void SetUp() override {
    runloop::RunLoop::currentShared()->makeCurrentMain();
    prompts::setPrompts(scripted_);
  }
  void TearDown() override {
    prompts::setPrompts(nullptr);
    runloop::RunLoop::clearMainForTesting();
  }
  void answerAlerts(int count, int button = 1000) {
    for (int i = 0; i < count; ++i) scripted_->script(button);
  }
  std::vector<prompts::AlertRequest> alerts() const {
    std::vector<prompts::AlertRequest> shown;
    for (const auto& request : scripted_->requests())
      if (auto* alert = std::get_if<prompts::AlertRequest>(&request)) shown.push_back(*alert);
    return shown;
  }
  std::vector<std::string> alertKeys() const {
    std::vector<std::string> keys;
    for (const auto& alert : alerts()) keys.push_back(alert.messageKey);
    return keys;
  }

  std::shared_ptr<prompts::ScriptedPrompts> scripted_ = std::make_shared<prompts::ScriptedPrompts>();
};

}  // namespace quarn::disk::testing
