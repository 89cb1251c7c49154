#pragma once
// Errors and always-on internal checks.
#include <stdexcept>
#include <string>

// Every failure of the program is an exception carrying the message shown to the user.
class ERVError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// "GameLauncher/src/Form_Main.cpp" -> "GameLauncher\src\Form_Main": the module name shown in check failures.
std::string RVModuleName(const char* aSourceFile);

// Raises ERVError with "<message> (<module>, line <line>)".
[[noreturn]] void RVAssertFail(const char* aMessage, const char* aSourceFile, int aLine);

// Checks stay active in every build.
#define RV_ASSERT_MSG(aCondition, aMessage)                     \
  do {                                                          \
    if (!(aCondition)) RVAssertFail((aMessage), __FILE__, __LINE__); \
  } while (0)
#define RV_ASSERT(aCondition) RV_ASSERT_MSG(aCondition, "Assertion failure")
