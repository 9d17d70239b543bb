// GoogleTest main for widget tests: one QApplication on the offscreen platform.

#include <QApplication>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

// Fontconfig keeps a pattern of its own for the life of the process.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
#define PYXA_CHECK_LEAKS() __lsan_do_leak_check()
#else
#define PYXA_CHECK_LEAKS() ((void)0)
#endif

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Look for leaks while the application still holds its screens: the offscreen platform drops
    // them unfreed when it is torn down, which is none of the tests' doing. No check runs after
    // this one.
    PYXA_CHECK_LEAKS();
    return result;
}
