// The tray application's tests run with one QApplication, made before the first test.

#include "Mirvalo/tests/AppTestSupport.h"

namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new mirvalo::apptest::QtEnvironment);

} // namespace
