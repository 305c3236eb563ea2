// The main of every test binary: GoogleTest's, after keeping OpenSSL's state for threads that a
// test leaves running when the binary exits.
#include <gmock/gmock.h>

#include "base/crypto.h"

int main(int argc, char** argv) {
  ombrix::base::KeepCryptoUntilExit();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
