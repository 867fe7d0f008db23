// The one way the tests expect an exception of the runtime's kind.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "runtime/SysUtils.h"

namespace testsupport {

// Runs run and records a failure unless it raises E (or a class derived from
// it) with Message() equal to message and, when className is given,
// ClassName() equal to it. An empty message is not compared.
template <class E = rtl::Exception>
void ExpectRaises(const std::function<void()>& run, const std::string& message, const std::string& className = {}) {
  try {
    run();
    ADD_FAILURE() << "nothing raised; expected " << (className.empty() ? message : className + ": " + message);
  } catch (const E& e) {
    if (!className.empty()) {
      EXPECT_EQ(e.ClassName(), className);
    }
    if (!message.empty()) {
      EXPECT_EQ(e.Message(), message);
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "another exception: " << e.what();
  }
}

}  // namespace testsupport
