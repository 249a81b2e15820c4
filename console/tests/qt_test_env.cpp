// One QApplication for every console test, on the offscreen platform unless the environment
// names another. Registered from a static initialiser, so the shared GoogleTest main picks it up.
#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

namespace {

class AmbienteQt : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char nome[] = "console_tests";
        static char* argv[] = {nome, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const ambiente = ::testing::AddGlobalTestEnvironment(new AmbienteQt);

}  // namespace
