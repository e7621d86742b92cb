// One interpreter for the whole test process: a framework starts the interpreter through its
// context, and the frameworks the tests make one after the other share this one instead of
// each starting and ending their own.
#include <gtest/gtest.h>

#include <memory>

#include "lib_python_context.h"

namespace {

class InterpreterEnvironment : public ::testing::Environment {
public:
    void SetUp() override { context_ = std::make_unique<quor::core::fw::LibPythonContext>(); }
    void TearDown() override { context_.reset(); }

private:
    std::unique_ptr<quor::core::fw::LibPythonContext> context_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new InterpreterEnvironment);

}  // namespace
