// The application object outside a run: one per process, and no running context to hand out.
#include <gtest/gtest.h>

#include "application.h"
#include "quor_exception.h"

namespace quor::core {
namespace {

TEST(ApplicationTest, OneObjectPerProcessAndGettersFailWithoutARun) {
    EXPECT_FALSE(Application::getInstance());
    std::shared_ptr<Application>& first = Application::createInstance();
    // The object is the process's own: released at the end, however the test ends, so a
    // second run in the same process starts again without one.
    struct Release {
        std::shared_ptr<Application>& app;
        ~Release() { app.reset(); }
    } release{first};
    Application* object = first.get();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(Application::createInstance().get(), object);
    EXPECT_EQ(Application::getInstance().get(), object);
    EXPECT_TRUE(object->console);

    auto expectError3 = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const QuorException& e) {
            EXPECT_EQ(e.getErrorId(), ErrorId::CORE_UNKNOWN);
            EXPECT_EQ(e.getCode(), 0x1000004u);
        }
    };
    expectError3([&] { object->getCorvanta(); });
    expectError3([&] { object->getFramework(); });
    expectError3([&] { object->getAppExecStatusManager(); });
    expectError3([&] { object->getCoreControl(); });
    expectError3([&] { object->getCoreInterface(); });
}

}  // namespace
}  // namespace quor::core
