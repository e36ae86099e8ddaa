// The test program of the Windows platform layer: one program, so that Wine starts once.
#include "platform_windows/win_fixture.hpp"

#include <gtest/gtest.h>

#include <windows.h>

int main(int argc, char** argv) {
  // Started again as a child helper by the process tests.
  if (int code = 0; wintest::child_main(code)) return code;
  // No error dialogs from the system (a missing disk, a crash box) in an unattended run.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
